#pragma once

#include "base/error.hpp"
#include "exports/exports.hpp"
#include "main/options.hpp"
#include "main/papers.hpp"
#include "screening/labels.hpp"

#include <cstdint>

namespace quorlane::cli {

// Writes each -export file in turn and logs "Exported %d papers to %s" after it; the first
// that fails stops the others. The rows are every paper of the list with what the stage filed
// for it in the results file, or in the fallback file from byte `fallbackStart` on, and with its
// hand label when the run has `labels` (one per paper, in list order). The report page's header
// tells `run`.
Status writeExports(const Options& options, const PaperList& papers, std::uint64_t fallbackStart,
                    const screening::PaperLabels* labels, exports::RunFacts run = {});

}  // namespace quorlane::cli
