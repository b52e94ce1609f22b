#pragma once

#include "base/error.hpp"
#include "exports/exports.hpp"
#include "main/options.hpp"
#include "main/papers.hpp"

#include <cstdint>

namespace quorlane::cli {

// The rows of the exports: every paper of the list with what the stage filed for it in the
// results file, or in the fallback file from byte `fallbackStart` on.
Result<exports::Table> exportTable(const PaperList& papers, std::uint64_t fallbackStart);

// Writes each -export file in turn and logs "Exported %d papers to %s" after it; the first
// that fails stops the others.
Status writeExports(const Options& options, const PaperList& papers, std::uint64_t fallbackStart);

}  // namespace quorlane::cli
