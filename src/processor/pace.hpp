#pragma once

#include "base/clock.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace quorlane::processor {

// Once `filed` of `total` papers took `elapsed` with `concurrency` slots: the warning that the
// time limit will end the stage before its last paper, naming the smallest -concurrency that
// would finish in time, or saying that not even 64 would; none while the pace fits.
std::optional<std::string> paceWarning(std::size_t filed, Duration elapsed, std::size_t total,
                                       int concurrency, Duration limit);

}  // namespace quorlane::processor
