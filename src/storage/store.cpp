#include "storage/store.hpp"

#include "base/files.hpp"
#include "base/text.hpp"
#include "storage/results_file.hpp"

#include <fmt/format.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace quorlane::storage {
namespace {

std::shared_mutex criteriaMux;
std::string criteriaPath = "criteria.txt";  // guarded by criteriaMux
// Criteria travel in every request; a larger file is surely not meant as criteria.
constexpr std::size_t kMaxCriteria = std::size_t{1} << 20;

// The bytes of a document, written one after the other.
using Pieces = std::initializer_list<std::string_view>;

// The results document as this process last wrote it. A save that finds exactly these bytes
// on disk files its result by splicing one block into this text: the same bytes as decoding
// the file and encoding it again, without doing either. The bytes on disk are always compared
// first, so a file changed by anyone else takes the full path.
struct LastWritten {
  std::string path;
  ResultsText doc;
  // False when the text would not survive a read-back unchanged (it holds bytes that are not
  // UTF-8), so it must not stand in for decoding.
  bool usable = false;
  std::string chunk;  // read buffer for the comparison, allocated on first use
};
std::mutex lastWrittenMux;
LastWritten lastWritten;  // guarded by lastWrittenMux

struct FileRead {
  bool matchesExpected = false;
  std::string bytes;  // the whole file, unless it matched
};

Status readRest(const File& file, std::string& out, std::string& chunk) {
  for (;;) {
    TRY_ASSIGN(const std::size_t count, file.readSome(chunk.data(), chunk.size()));
    if (count == 0) {
      return {};
    }
    out.append(chunk.data(), count);
  }
}

// Reads the whole file. When it holds exactly `expected`, says so instead of returning bytes
// that the caller has already.
Result<FileRead> readComparing(const std::string& path, const std::string* expected,
                               std::string& chunk) {
  TRY_ASSIGN(const File file, File::open(path, O_RDONLY));
  TRY_ASSIGN(const std::uint64_t size, file.size());
  if (chunk.empty()) {
    chunk.resize(std::size_t{1} << 20);
  }
  FileRead read;
  if (expected != nullptr && size == expected->size()) {
    std::size_t offset = 0;
    for (;;) {
      TRY_ASSIGN(const std::size_t count, file.readSome(chunk.data(), chunk.size()));
      if (count == 0 && offset == expected->size()) {
        read.matchesExpected = true;
        return read;
      }
      if (count == 0 || count > expected->size() - offset ||
          std::memcmp(chunk.data(), expected->data() + offset, count) != 0) {
        // What was read so far equals the expected text up to `offset`.
        read.bytes.reserve(expected->size());
        read.bytes.assign(*expected, 0, offset);
        read.bytes.append(chunk.data(), count);
        break;
      }
      offset += count;
    }
  } else {
    read.bytes.reserve(static_cast<std::size_t>(size));
  }
  TRY(readRest(file, read.bytes, chunk));
  return read;
}

Result<models::OrganizedResults> parseResults(std::string_view text) {
  return wrap(decodeResults(text), "failed to parse results JSON");
}

// Replaces the results file as a whole, so that a failed write leaves the earlier document
// whole. No fsync: a sync on every save would cost more than the save, for a file that lives
// for one run.
Status replaceResultsFile(const std::string& path, Pieces pieces) {
  TRY_ASSIGN(AtomicFile file, wrap(AtomicFile::open(path, 0666), "failed to create file"));
  for (const std::string_view piece : pieces) {
    TRY(wrap(file.write(piece), "failed to encode JSON"));
  }
  return wrap(file.commit(), "failed to encode JSON");
}

std::optional<std::vector<models::Result>>& listOf(models::OrganizedResults& data, ListName list) {
  switch (list) {
    case ListName::accepted:
      return data.accepted;
    case ListName::rejected:
      return data.rejected;
    case ListName::errors:
      break;
  }
  return data.errors;
}

// Files the result into the document that is on disk exactly as last written.
Status spliceInto(LastWritten& last, const models::Result& result) {
  const Splice splice = appendSplice(last.doc, listFor(result.decision), result);
  const std::string_view text = last.doc.text;
  TRY(replaceResultsFile(last.path, {text.substr(0, splice.pos), splice.inserted,
                                     text.substr(splice.pos + splice.removed)}));
  applySplice(last.doc, splice);
  last.usable = readsBackUnchanged(result);
  return {};
}

// Files the result into a decoded document and writes all of it.
Status rewriteWith(LastWritten& last, const std::string& path, models::OrganizedResults data,
                   const models::Result& result) {
  auto& list = listOf(data, listFor(result.decision));
  if (!list) {
    list.emplace();
  }
  list->push_back(result);
  ResultsText doc = encodeResults(data);
  TRY(replaceResultsFile(path, {doc.text}));
  last.path = path;
  last.doc = std::move(doc);
  last.usable = readsBackUnchanged(result);
  return {};
}

}  // namespace

void setCriteriaPath(std::string path) {
  const std::unique_lock lock(criteriaMux);
  criteriaPath = std::move(path);
}

Result<std::string> loadCriteria() {
  std::string path;
  {
    const std::shared_lock lock(criteriaMux);
    path = criteriaPath;
  }
  TRY_ASSIGN(std::string criteria,
             wrap(readFile(path, kMaxCriteria + 1), "failed to read criteria file"));
  if (criteria.size() > kMaxCriteria) {
    return Error(fmt::format("criteria file {} is larger than 1 MiB", path));
  }
  if (trimSpace(criteria).empty()) {
    return Error(fmt::format("criteria file {} is empty", path));
  }
  return criteria;
}

Result<std::vector<models::Paper>> loadPapers(std::string_view filePath) {
  TRY_ASSIGN(const std::string path,
             wrap(absolutePath(filePath), "failed to resolve absolute path"));
  TRY_ASSIGN(const std::string text, wrap(readFile(path), "failed to read papers file"));
  return wrap(decodePapers(text), "failed to parse papers JSON");
}

Status initializeResultsFile(const std::string& filePath) {
  return detail::saveToFile(filePath, {.accepted = std::vector<models::Result>{},
                                       .rejected = std::vector<models::Result>{},
                                       .errors = std::vector<models::Result>{}});
}

Status saveResult(models::Result result, const std::string& filePath) {
  TRY(fileResult(std::move(result), filePath));
  return {};
}

Result<FiledIn> fileResult(models::Result result, const std::string& filePath) {
  const std::lock_guard lock(lastWrittenMux);
  LastWritten& last = lastWritten;
  const bool known = last.usable && last.path == filePath;
  TRY_ASSIGN(FileRead current,
             wrap(wrap(readComparing(filePath, known ? &last.doc.text : nullptr, last.chunk),
                       "failed to read results file"),
                  "failed to load results"));
  Status saved;
  if (current.matchesExpected) {
    saved = spliceInto(last, result);
  } else {
    TRY_ASSIGN(models::OrganizedResults data,
               wrap(parseResults(current.bytes), "failed to load results"));
    saved = rewriteWith(last, filePath, std::move(data), result);
  }
  if (saved.ok()) {
    return FiledIn::resultsFile;
  }
  auto fallback = detail::saveFallback(result, filePath);
  if (fallback.ok()) {
    return FiledIn::fallbackFile;
  }
  const std::string message = fmt::format("failed to save results: {} (fallback also failed: {})",
                                          saved.error().message(), fallback.error().message());
  return Error(message, std::move(saved).error());
}

Result<models::OrganizedResults> loadResults(const std::string& filePath) {
  return detail::loadResults(filePath);
}

Status rewriteResults(const std::string& filePath, const models::OrganizedResults& data) {
  return detail::saveToFile(filePath, data);
}

Result<std::vector<models::Result>> loadFallbackResults(const std::string& fallbackPath,
                                                        std::uint64_t offset) {
  auto text = readFile(fallbackPath);
  if (!text.ok()) {
    if (text.error().osErrorCode() == ENOENT) {
      return std::vector<models::Result>();
    }
    return Error::wrap("failed to read fallback file", std::move(text).error());
  }
  std::vector<models::Result> records;
  std::string_view rest =
      std::string_view(*text).substr(std::min<std::uint64_t>(offset, text->size()));
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    auto record = decodeResultLine(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (record.ok()) {
      records.push_back(std::move(*record));
    }
  }
  return records;
}

namespace detail {

Result<models::OrganizedResults> loadResults(const std::string& filePath) {
  // The documents the stage writes read a record at a time; any other is read whole, which
  // also gives the errors their texts.
  if (auto file = File::open(filePath, O_RDONLY); file.ok()) {
    auto streamed = readResultsStream(
        [&](char* buffer, std::size_t capacity) { return file->readSome(buffer, capacity); });
    if (streamed.ok()) {
      return streamed;
    }
  }
  TRY_ASSIGN(const std::string text, wrap(readFile(filePath), "failed to read results file"));
  return parseResults(text);
}

Status saveToFile(const std::string& filePath, const models::OrganizedResults& data) {
  return replaceResultsFile(filePath, {encodeResults(data).text});
}

Status saveFallback(const models::Result& result, const std::string& filePath) {
  TRY_ASSIGN(const File file,
             wrap(openForAppend(filePath + ".fallback", 0644), "failed to open fallback file"));
  return wrap(appendLine(file, encodeResultLine(result)),
              "failed to encode result to fallback file");
}

}  // namespace detail
}  // namespace quorlane::storage
