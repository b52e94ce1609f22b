/*
 * Generates repeatable benchmark inputs, manages the files a benchmark leaves, and times plain
 * file I/O as a baseline. Texts come from a fixed pattern and a number, so the same number gives
 * the same paper in every run. Errors end the process through fail() instead of being returned.
 * For the baseline, append() changes a document in memory and the next timeReadWrite() carries
 * that change to disk, so the two are meant to alternate.
 */
#include "bench_support.hpp"

#include "base/json_writer.hpp"

#include <fmt/format.h>

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace quorlane::bench {
namespace {

// Text of exactly `size` bytes cut from `pattern` repeated, not splitting a UTF-8 character.
std::string textOf(std::string_view pattern, std::size_t size, int seed) {
  // The number goes first so that texts cut from the same pattern still differ.
  std::string out = fmt::format("#{} ", seed);
  while (out.size() < size) {
    out += pattern;
  }
  std::size_t cut = size;
  // A byte of the form 10xxxxxx continues a character, so the cut moves back to that character's
  // first byte and drops it whole. If the cut lands on the last byte of E2 80 94, it moves back
  // two, and the text ends up two bytes short of `size`.
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  out.resize(cut);
  return out;
}

void rawRead(const std::string& path, std::string& buffer) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::size_t size = 0;
  // The buffer is never grown here: once it is full, read() is asked for 0 bytes and the loop
  // ends. The caller must therefore size it for the whole file.
  for (ssize_t n; (n = ::read(fd, buffer.data() + size, buffer.size() - size)) > 0;) {
    size += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void rawWrite(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  // One write() must take the whole text; a short count is treated as a failure, not continued.
  // There is no fsync, so the time excludes waiting for the disk.
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    fail("raw write of " + path);
  }
  ::close(fd);
}

}  // namespace

void fail(std::string_view what) {
  fmt::print(stderr, "{}: {}\n", program_invocation_short_name, what);
  std::exit(1);
}

void check(const Status& status, std::string_view what) {
  if (!status.ok()) {
    fail(fmt::format("{}: {}", what, status.error().message()));
  }
}

double millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Takes a copy because it sorts, and needs at least one value. An even count gives the upper
// middle one: {1, 2, 3, 4} yields 3.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double sum(const std::vector<double>& values) {
  double total = 0;
  for (const double v : values) {
    total += v;
  }
  return total;
}

models::Paper realisticPaper(int i) {
  static constexpr std::string_view kTitle =
      "Sparse \"Mixture\" <Models> & C:\\paths \xE2\x80\x94 na\xC3\xAFve \xCE\xB1-Fl\xC3\xBCsse; ";
  static constexpr std::string_view kAbstract =
      "We study sparse mixtures of experts under \"load\" constraints and prove that\n"
      "routing with k < n & m > 2 experts achieves O(\\log n) regret \xE2\x80\x94 "
      "\xC3\xA9tude des r\xC3\xA9seaux, \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.\n\n";
  return {.title = textOf(kTitle, 100, i),
          .abstract = textOf(kAbstract, 1500, i),
          .arxivId = fmt::format("2401.{:05d}", i)};
}

std::string paperList(int count) {
  std::string list = "[";
  for (int i = 0; i < count; ++i) {
    const models::Paper paper = realisticPaper(i);
    std::string element = R"({"title":)";
    // appendString also supplies the surrounding quotes; the id below holds only digits and a dot,
    // so it needs no escaping.
    json::appendString(element, paper.title);
    element += R"(,"abstract":)";
    json::appendString(element, paper.abstract);
    element += fmt::format(R"(,"arxiv_id":"{}"}})", paper.arxivId);
    list += (i > 0 ? "," : "") + element;
  }
  return list + "]";
}

std::string realisticExplanation(int i) {
  static constexpr std::string_view kExplanation =
      "Meets criterion 2: the paper \\*proposes\\* a \"new\" method (<50% cost & faster).\n";
  return textOf(kExplanation, 300, i);
}

Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--directory=")) {
      options.directory = arg.substr(std::string_view("--directory=").size());
    } else if (arg.starts_with("--repetitions=")) {
      // atoi gives 0 for text that is no number, which max raises to 1, so there is at least one
      // round to take a median of.
      options.repetitions = std::max(1, std::atoi(argv[i] + std::strlen("--repetitions=")));
    } else if (arg.starts_with("--papers=")) {
      options.papers = std::max(1, std::atoi(argv[i] + std::strlen("--papers=")));
    } else if (!arg.starts_with("--benchmark_")) {
      fail(fmt::format(
          "unknown option {}; usage: {} [--directory=DIR] [--repetitions=N] [--papers=N]", arg,
          program_invocation_short_name));
    }
  }
  return options;
}

WorkDirectory::WorkDirectory(const std::string& wanted) : path_(wanted) {
  if (!wanted.empty()) {
    std::error_code error;
    std::filesystem::create_directories(wanted, error);
    if (error) {
      fail(fmt::format("cannot create {}: {}", wanted, error.message()));
    }
    // made_ stays false, so a directory named by the caller outlives this object.
    return;
  }
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp replaces the six X's in place, so path_ then holds the real name.
  path_ = fmt::format("{}/{}_XXXXXX", tmp != nullptr ? tmp : "/tmp", program_invocation_short_name);
  if (::mkdtemp(path_.data()) == nullptr) {
    fail("cannot create a directory under " + path_);
  }
  made_ = true;
}

WorkDirectory::~WorkDirectory() {
  std::error_code ignored;
  for (const std::string& file : files_) {
    std::filesystem::remove(file, ignored);
  }
  if (made_) {
    // remove() deletes only an empty directory, so a file never named through file() keeps it in
    // place.
    std::filesystem::remove(path_, ignored);
  }
}

// Only registers the path and creates nothing, so callers can also name files that other code will
// write.
std::string WorkDirectory::file(std::string_view name) {
  std::string path = fmt::format("{}/{}", path_, name);
  if (std::find(files_.begin(), files_.end(), path) == files_.end()) {
    files_.push_back(path);
  }
  return path;
}

RawResultsFile::RawResultsFile(std::string path)
    : path_(std::move(path)), buffer_(std::size_t{8} << 20, '\0') {
  doc_ = storage::encodeResults({.accepted = std::vector<models::Result>{},
                                 .rejected = std::vector<models::Result>{},
                                 .errors = std::vector<models::Result>{}});
  rawWrite(path_, doc_.text);
}

void RawResultsFile::append(const models::Result& result) {
  storage::applySplice(doc_,
                       storage::appendSplice(doc_, storage::listFor(result.decision), result));
  // Keeps the buffer at least as long as the text, so rawRead can take in the whole file, and does
  // the allocation outside the timed section.
  if (doc_.text.size() > buffer_.size()) {
    buffer_.resize(doc_.text.size() * 2);
  }
}

double RawResultsFile::timeReadWrite() {
  const auto start = std::chrono::steady_clock::now();
  // The read must come first, since rawWrite truncates the file and replaces the previous state.
  rawRead(path_, buffer_);
  rawWrite(path_, doc_.text);
  return millis(std::chrono::steady_clock::now() - start);
}

}  // namespace quorlane::bench
