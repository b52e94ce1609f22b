/*
 * Keeps a growing set of results on disk as a full document plus an append-only journal, and
 * merges the two again for a reader. On the writing side keep() comes before begin(), then file()
 * runs once per verdict and finish() ends the run. The encoded blocks stay in memory, so a new
 * snapshot is built from them without reading either file back. On the reading side loadJournal
 * parses the lines and addJournal files them after the snapshot's records, unless the snapshot
 * already holds the whole journal.
 */
#include "storage/journal.hpp"

#include "storage/results_file.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <unordered_set>

namespace quorlane::storage {
namespace {

// Subscripted by the numbers of ListName, as `lists_` is, so the order must match that enum.
constexpr std::array<std::string_view, 3> kListKeys = {"accepted", "rejected", "errors"};
// The snapshot goes out in pieces of about this size: few writes, and no second copy of it.
constexpr std::size_t kWriteChunk = std::size_t{1} << 20;
// The blocks are kept in pieces of this size (a larger block in a piece of its own).
constexpr std::size_t kBlockPiece = std::size_t{1} << 20;

// Gathers small pieces into large writes.
class ChunkedWriter {
 public:
  // The buffer is below kWriteChunk before each add, so a piece of up to 1 MiB fits without a
  // reallocation.
  explicit ChunkedWriter(AtomicFile& file) : file_(file) { buffer_.reserve(kWriteChunk * 2); }

  Status add(std::string_view piece) {
    buffer_ += piece;
    return buffer_.size() >= kWriteChunk ? flush() : Status{};
  }
  Status flush() {
    written_ += buffer_.size();
    Status done = file_.write(buffer_);
    buffer_.clear();
    return done;
  }
  std::uint64_t written() const { return written_; }

 private:
  AtomicFile& file_;
  std::string buffer_;
  std::uint64_t written_ = 0;
};

// The fallback file's line of a record that reads back as a record, for comparing records.
std::size_t hashOf(const models::Result& record) {
  return std::hash<std::string>{}(encodeResultLine(record));
}

}  // namespace

// Views handed out stay valid when `pieces_` grows, because that moves the pointers and not the
// arrays. A first block of 600 bytes lands at offset 0 and leaves left_ at 1048576 - 600 =
// 1047976; the next lands at 1048576 - 1047976 = 600. A block over 1 MiB fills its own piece and
// leaves left_ at 0, so the block after it opens a new piece.
std::string_view ResultsJournal::Blocks::add(std::string_view block) {
  if (block.size() > left_) {
    const std::size_t size = std::max(kBlockPiece, block.size());
    pieces_.push_back(std::make_unique_for_overwrite<char[]>(size));
    left_ = size;
  }
  char* at = pieces_.back().get() + (block.size() > kBlockPiece ? 0 : kBlockPiece - left_);
  std::copy(block.begin(), block.end(), at);
  left_ -= block.size();
  return {at, block.size()};
}

std::string journalPathOf(std::string_view resultsPath) {
  return std::string(resultsPath) + ".journal";
}

ResultsJournal::ResultsJournal(std::string path)
    : path_(std::move(path)), journalPath_(journalPathOf(path_)) {}

void ResultsJournal::keep(std::size_t place, const models::Result& result) {
  std::string block;
  appendResultBlock(block, result);
  lists_[static_cast<std::size_t>(listFor(result.decision))].push_back({place, blocks_.add(block)});
}

// The snapshot is committed before the old journal goes, so a failed write leaves the earlier
// run's journal in place.
Status ResultsJournal::begin() {
  TRY(writeSnapshot());
  if (::unlink(journalPath_.c_str()) != 0 && errno != ENOENT) {
    return osError("remove", journalPath_, errno);
  }
  return {};
}

// The append decides the outcome; a snapshot that fails afterwards is not reported. After a
// snapshot of 10000 bytes the next is due once the journal reaches 10000; if that attempt fails at
// 10200, the following one waits for 20400. A record sent to the fallback file is not kept, so
// later snapshots do not contain it.
Result<FiledIn> ResultsJournal::file(std::size_t place, const models::Result& result) {
  Status appended = append(result);
  if (appended.ok()) {
    keep(place, result);
    snapshotWhole_ = false;
    if (journalBytes_ >= rewriteAt_) {
      if (writeSnapshot().ok()) {
        clearJournal();
      } else {
        // The record is safe in the journal; the next try waits until it has doubled.
        rewriteAt_ = journalBytes_ * 2;
      }
    }
    return FiledIn::resultsFile;
  }
  auto fallback = detail::saveFallback(result, path_);
  if (fallback.ok()) {
    return FiledIn::fallbackFile;
  }
  const std::string message = fmt::format("failed to save results: {} (fallback also failed: {})",
                                          appended.error().message(), fallback.error().message());
  return Error(message, std::move(appended).error());
}

Status ResultsJournal::finish() {
  if (!snapshotWhole_ || journalBytes_ > 0) {
    TRY(writeSnapshot());
  }
  journal_.reset();
  journalBytes_ = 0;
  if (::unlink(journalPath_.c_str()) != 0 && errno != ENOENT) {
    return osError("remove", journalPath_, errno);
  }
  return {};
}

// The journal is a separate file that could still be opened when the results file is read-only,
// hence the check on `path_` first. The byte counts rise only after the line is written.
Status ResultsJournal::append(const models::Result& result) {
  // A results file made read-only takes no more records, as when it was rewritten whole.
  if (::access(path_.c_str(), W_OK) != 0 && errno == EACCES) {
    return Error::wrap("failed to create file", osError("open", path_, EACCES));
  }
  if (!journal_) {
    TRY_ASSIGN(journal_, wrap(openForAppend(journalPath_, 0666), "failed to create file"));
  }
  const std::string line = encodeResultLine(result);
  TRY(wrap(appendLine(journal_, line), "failed to encode JSON"));
  journalBytes_ += line.size();
  bytesWritten_ += line.size();
  return {};
}

// Lays out the same bytes as encodeResults does for lists that are present, so the two must change
// together. The stable sort keeps filing order among records of equal place.
Status ResultsJournal::writeSnapshot() {
  for (auto& list : lists_) {
    std::stable_sort(list.begin(), list.end(),
                     [](const Entry& a, const Entry& b) { return a.place < b.place; });
  }
  TRY_ASSIGN(AtomicFile file, wrap(AtomicFile::open(path_, 0666), "failed to create file"));
  ChunkedWriter out(file);
  TRY(wrap(out.add("{\n"), "failed to encode JSON"));
  for (std::size_t i = 0; i < lists_.size(); ++i) {
    TRY(wrap(out.add(fmt::format("  \"{}\": ", kListKeys[i])), "failed to encode JSON"));
    const auto& list = lists_[i];
    if (list.empty()) {
      TRY(wrap(out.add("[]"), "failed to encode JSON"));
    } else {
      TRY(wrap(out.add("[\n"), "failed to encode JSON"));
      for (std::size_t k = 0; k < list.size(); ++k) {
        TRY(wrap(out.add(k > 0 ? ",\n" : ""), "failed to encode JSON"));
        TRY(wrap(out.add(list[k].block), "failed to encode JSON"));
      }
      TRY(wrap(out.add("\n  ]"), "failed to encode JSON"));
    }
    TRY(wrap(out.add(i + 1 < lists_.size() ? ",\n" : "\n"), "failed to encode JSON"));
  }
  TRY(wrap(out.add("}\n"), "failed to encode JSON"));
  // The last piece, usually under 1 MiB, is still in the buffer here and would be missing from the
  // committed file without this flush.
  TRY(wrap(out.flush(), "failed to encode JSON"));
  TRY(wrap(file.commit(), "failed to encode JSON"));
  snapshotBytes_ = out.written();
  bytesWritten_ += out.written();
  rewriteAt_ = snapshotBytes_;
  snapshotWhole_ = true;
  return {};
}

void ResultsJournal::clearJournal() {
  // A journal that cannot be emptied keeps lines the snapshot holds too: a reader counts them
  // once, as after a kill between the two steps.
  if (journal_ && ::ftruncate(journal_.fd(), 0) == 0) {
    journalBytes_ = 0;
  }
}

JournalRead readJournal(std::string_view text) {
  JournalRead read;
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      read.tornLine = number;  // a kill in the middle of the last append
      break;
    }
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) {
      continue;
    }
    auto record = decodeResultLine(line);
    if (record.ok()) {
      read.records.push_back(std::move(*record));
    } else {
      read.skipped.push_back({number, std::move(record).error()});
    }
  }
  return read;
}

bool heldBySnapshot(const std::vector<models::Result>& journal,
                    const models::OrganizedResults& snapshot) {
  if (journal.empty()) {
    return false;
  }
  // A multiset, so that repeats count: a record twice in the journal must be twice in the
  // snapshot.
  std::unordered_multiset<std::size_t> held;
  for (const auto* list : {&snapshot.accepted, &snapshot.rejected, &snapshot.errors}) {
    if (*list) {
      for (const models::Result& record : **list) {
        held.insert(hashOf(record));
      }
    }
  }
  return std::all_of(journal.begin(), journal.end(), [&](const models::Result& record) {
    const auto found = held.find(hashOf(record));
    if (found == held.end()) {
      return false;
    }
    // Erasing by iterator uses up one copy; erasing by value would drop its duplicates as well.
    held.erase(found);
    return true;
  });
}

Result<JournalRead> loadJournal(const std::string& resultsPath) {
  auto text = readFile(journalPathOf(resultsPath));
  if (!text.ok()) {
    if (text.error().osErrorCode() == ENOENT) {
      return JournalRead{};
    }
    return Error::wrap("failed to read journal", std::move(text).error());
  }
  return readJournal(*text);
}

// The journal is taken whole or not at all: one record the snapshot lacks makes all of them go in.
// They land at the list ends in journal order, since a journal line carries no place.
void addJournal(models::OrganizedResults& snapshot, std::vector<models::Result> journal) {
  if (heldBySnapshot(journal, snapshot)) {
    return;
  }
  for (models::Result& record : journal) {
    auto& list = listFor(record.decision) == ListName::accepted   ? snapshot.accepted
                 : listFor(record.decision) == ListName::rejected ? snapshot.rejected
                                                                  : snapshot.errors;
    if (!list) {
      list.emplace();
    }
    list->push_back(std::move(record));
  }
}

Result<models::OrganizedResults> loadResultsAndJournal(const std::string& resultsPath) {
  TRY_ASSIGN(models::OrganizedResults data, loadResults(resultsPath));
  TRY_ASSIGN(JournalRead journal, loadJournal(resultsPath));
  addJournal(data, std::move(journal.records));
  return data;
}

}  // namespace quorlane::storage
