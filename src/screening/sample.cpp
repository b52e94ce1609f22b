#include "screening/sample.hpp"

#include <csv.h>

#include <algorithm>
#include <initializer_list>
#include <numeric>
#include <string_view>

namespace quorlane::screening {
namespace {

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

void hashBytes(std::uint64_t& hash, std::string_view bytes) {
  for (const char c : bytes) {
    hash = (hash ^ static_cast<unsigned char>(c)) * kFnvPrime;
  }
}

// SplitMix64: small, fast and fully specified, so that a sample never depends on the standard
// library's distributions, which differ between implementations.
class SplitMix {
 public:
  explicit SplitMix(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }

  // Uniform in 0 to `bound` - 1: draws below the largest multiple of `bound` are kept.
  std::uint64_t below(std::uint64_t bound) {
    const std::uint64_t threshold = (0 - bound) % bound;
    for (;;) {
      if (const std::uint64_t draw = next(); draw >= threshold) {
        return draw % bound;
      }
    }
  }

 private:
  std::uint64_t state_;
};

// A field as written, or a text that a spreadsheet would run as a formula, which gets a quote
// mark in front, as the file is meant to be opened in one. Titles and abstracts come from
// outside; the labels reader matches titles by their letters and digits, so the mark changes no
// match. Identifiers are written as they are, so that they match back exactly.
struct Field {
  std::string_view text;
  bool freeText = false;
};

// RFC 4180 as the CSV export writes it: quotes only where a field needs them.
void appendField(std::string& out, Field field) {
  std::string guarded;
  std::string_view text = field.text;
  if (field.freeText && !text.empty() &&
      std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) {
    guarded = "'";
    guarded += text;
    text = guarded;
  }
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  const bool quoted = text.find_first_of(",\"\r\n") != std::string_view::npos ||
                      (!text.empty() && (blank(text.front()) || blank(text.back())));
  if (!quoted) {
    out += text;
    return;
  }
  const std::size_t start = out.size();
  out.resize(start + 2 * text.size() + 2);
  out.resize(start + csv_write(out.data() + start, out.size() - start, text.data(), text.size()));
}

// The fields separated by commas, then CRLF; the first only when `withFirst`.
void appendRecord(std::string& out, bool withFirst, std::initializer_list<Field> fields) {
  const char* separator = "";
  bool first = true;
  for (const Field& field : fields) {
    if (first && !withFirst) {
      first = false;
      continue;
    }
    first = false;
    out += separator;
    appendField(out, field);
    separator = ",";
  }
  out += "\r\n";
}

}  // namespace

std::uint64_t seedFromTitles(std::span<const models::Paper> papers) {
  std::uint64_t hash = kFnvOffset;
  for (const models::Paper& paper : papers) {
    // Each title's length goes first, so that no two lists of titles run into the same bytes.
    const std::uint64_t length = paper.title.size();
    for (int shift = 0; shift < 64; shift += 8) {
      hash = (hash ^ ((length >> shift) & 0xff)) * kFnvPrime;
    }
    hashBytes(hash, paper.title);
  }
  return hash;
}

std::vector<std::size_t> drawSample(std::size_t population, std::size_t wanted,
                                    std::uint64_t seed) {
  std::vector<std::size_t> positions(population);
  std::iota(positions.begin(), positions.end(), std::size_t{0});
  const std::size_t drawn = std::min(wanted, population);
  SplitMix random(seed);
  // The first steps of a Fisher–Yates shuffle: each draw takes one of the positions left.
  for (std::size_t i = 0; i < drawn; ++i) {
    const auto j = i + static_cast<std::size_t>(random.below(population - i));
    std::swap(positions[i], positions[j]);
  }
  positions.resize(drawn);
  std::sort(positions.begin(), positions.end());
  return positions;
}

std::string renderSample(std::span<const models::Paper> papers) {
  const bool withRecordId =
      std::any_of(papers.begin(), papers.end(),
                  [](const models::Paper& paper) { return !paper.recordId.empty(); });
  std::string out;
  appendRecord(
      out, withRecordId,
      {{"record_id"}, {"title"}, {"arxiv_id"}, {"abstract"}, {"label_included"}, {"sample"}});
  for (const models::Paper& paper : papers) {
    appendRecord(out, withRecordId,
                 {{paper.recordId},
                  {paper.title, true},
                  {paper.arxivId},
                  {paper.abstract, true},
                  {""},
                  {"1"}});
  }
  return out;
}

}  // namespace quorlane::screening
