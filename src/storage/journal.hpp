#pragma once

#include "base/error.hpp"
#include "base/files.hpp"
#include "models/models.hpp"
#include "storage/store.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The results file of a stage under way, at the cost of one append per verdict.
namespace quorlane::storage {

// The journal beside the results file at `resultsPath`: `resultsPath` + ".journal".
std::string journalPathOf(std::string_view resultsPath);

// The results file of a stage under way: a snapshot (the results document) and beside it a
// journal of the records filed since, one compact record a line as in the fallback file. A
// filed record is one append to the journal; the snapshot is written anew (atomically, with the
// journal's records) only once the journal has grown as large as it, and the journal then starts
// again, so the bytes written stay within a small multiple of the final size. After a kill,
// every filed record is in the snapshot or in a whole line of the journal (a record can be in
// both). Its one owner serialises the calls.
class ResultsJournal {
 public:
  explicit ResultsJournal(std::string path);

  // A record the results file is to hold from the start, for the paper at `place` of the list.
  void keep(std::size_t place, const models::Result& result);
  // Writes the first snapshot, of the kept records, and removes a journal an earlier run left.
  Status begin();
  // Files `result` of the paper at `place`: appended to the journal or, when the results file
  // cannot take it, to the fallback file, as fileResult does.
  Result<FiledIn> file(std::size_t place, const models::Result& result);
  // Writes the whole results file, each list in list order, and removes the journal. On failure
  // the snapshot and the journal stay as they were, and hold every record the journal took.
  Status finish();

  const std::string& path() const { return path_; }
  // What the two files took so far, in bytes.
  std::uint64_t bytesWritten() const { return bytesWritten_; }

 private:
  struct Entry {
    std::size_t place = 0;
    std::string_view block;  // as appendResultBlock encodes it, kept in `blocks_`
  };

  // The blocks, one after the other in large pieces of memory of their own: no spare capacity
  // per block, and none of the holes that small allocations leave among the slots' others.
  class Blocks {
   public:
    std::string_view add(std::string_view block);

   private:
    std::vector<std::unique_ptr<char[]>> pieces_;
    std::size_t left_ = 0;  // free bytes at the end of the last piece
  };

  Status append(const models::Result& result);
  Status writeSnapshot();
  // Starts the journal again, empty.
  void clearJournal();

  const std::string path_;
  const std::string journalPath_;
  // What the results file holds, each list's records in filing order.
  Blocks blocks_;
  std::array<std::vector<Entry>, 3> lists_;
  File journal_;  // opened on the first append
  std::uint64_t snapshotBytes_ = 0;
  std::uint64_t journalBytes_ = 0;
  // The journal size at which the snapshot is written anew.
  std::uint64_t rewriteAt_ = 0;
  // True when the snapshot on disk holds every record, in list order.
  bool snapshotWhole_ = false;
  std::uint64_t bytesWritten_ = 0;
};

// A line of a journal or a fallback file that holds no record.
struct SkippedLine {
  std::size_t number = 0;  // counted from 1
  Error why;
};

// The records of a journal's text, in file order.
struct JournalRead {
  std::vector<models::Result> records;
  std::vector<SkippedLine> skipped;  // lines that hold no record; blank ones pass unnoted
  // The last line, when it has no line end: an append a kill cut short, left out.
  std::optional<std::size_t> tornLine;
};
JournalRead readJournal(std::string_view text);
// The journal beside the results file at `resultsPath`; none when there is no such file.
Result<JournalRead> loadJournal(const std::string& resultsPath);

// True when every record of `journal` is one `snapshot` holds too: the journal of a snapshot
// written anew, left by a kill before the journal started again, whose records count once.
bool heldBySnapshot(const std::vector<models::Result>& journal,
                    const models::OrganizedResults& snapshot);
// Appends the journal's records to the snapshot's lists by their decisions, unless the
// snapshot holds them already.
void addJournal(models::OrganizedResults& snapshot, std::vector<models::Result> journal);

// The results file as a reader sees it: the snapshot, with the records of a journal left
// beside it.
Result<models::OrganizedResults> loadResultsAndJournal(const std::string& resultsPath);

}  // namespace quorlane::storage
