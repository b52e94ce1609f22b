/*
 * Turns the many spellings of DOIs, arXiv ids, years and name lists into one form for the readers.
 * The helpers at the top cut texts into views of their input without copying, and the public
 * functions copy what they return as strings. An input that does not fit gives an empty string or
 * no value, not an error, so callers can try one source after another. `complete` relies on this
 * as it fills a record's gaps, first the DOI and then the arXiv id.
 */
#include "intake/fields.hpp"

#include "base/text.hpp"

#include <fmt/format.h>

#include <array>

namespace quorlane::intake {
namespace {

// Keeps empty parts: "a,,b" gives "a", "" and "b", and an empty text gives one empty part. Callers
// drop what they do not want.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t end = text.find(separator); end != std::string_view::npos;
       end = text.find(separator, start)) {
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The text after `prefix` when it starts with it, in any letter case.
std::optional<std::string_view> after(std::string_view text, std::string_view prefix) {
  if (!startsWithIgnoringAsciiCase(text, prefix)) {
    return std::nullopt;
  }
  return text.substr(prefix.size());
}

// The host and path of an http or https URL; none for other texts.
std::optional<std::pair<std::string_view, std::string_view>> hostAndPath(std::string_view url) {
  url = trimSpace(url);
  auto rest = after(url, "https://");
  if (!rest) {
    rest = after(url, "http://");
  }
  if (!rest) {
    return std::nullopt;
  }
  const std::size_t slash = rest->find('/');
  if (slash == std::string_view::npos) {
    return std::pair{*rest, std::string_view()};
  }
  return std::pair{rest->substr(0, slash), rest->substr(slash)};
}

bool isArxivHost(std::string_view host) {
  for (const std::string_view name : {"arxiv.org", "www.arxiv.org", "export.arxiv.org"}) {
    if (equalsIgnoringAsciiCase(host, name)) {
      return true;
    }
  }
  return false;
}

void trimInPlace(std::string& text) {
  const std::string_view trimmed = trimSpace(text);
  // The trimmed view lies within `text`, so equal sizes mean nothing was cut. Otherwise a new
  // string is built first, because the view points into the one being replaced.
  if (trimmed.size() != text.size()) {
    text = std::string(trimmed);
  }
}

// A trailing " (57190000000)", as Scopus writes an author's id after the name.
std::string_view withoutAuthorId(std::string_view name) {
  name = trimSpace(name);
  if (!name.ends_with(')')) {
    return name;
  }
  const std::size_t open = name.rfind('(');
  // The second test leaves a name ending in "()" as it is, since there is no digit between the
  // brackets.
  if (open == std::string_view::npos || open + 2 >= name.size()) {
    return name;
  }
  // One character that is not a digit keeps the brackets: "Lee, A. (57190000000)" becomes "Lee,
  // A.", but "Lee (Jr)" stays.
  for (std::size_t i = open + 1; i + 1 < name.size(); ++i) {
    if (!isDigit(name[i])) {
      return name;
    }
  }
  return trimSpace(name.substr(0, open));
}

// `text` split at every occurrence of the word "and" between blanks, in any letter case.
std::vector<std::string_view> splitAtAnd(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // `i` is where the word would begin, so it starts at 1 to leave room for the blank before it. In
  // "A and B" it matches at 2, giving "A" and, from 6 on, "B".
  for (std::size_t i = 1; i + 4 < text.size(); ++i) {
    if (text[i - 1] == ' ' && equalsIgnoringAsciiCase(text.substr(i, 3), "and") &&
        text[i + 3] == ' ') {
      parts.push_back(text.substr(start, i - 1 - start));
      start = i + 4;
    }
  }
  parts.push_back(text.substr(start));
  return parts;
}

}  // namespace

Error lineError(std::size_t line, std::string_view what) {
  return Error(fmt::format("line {}: {}", line, what));
}

std::string_view withoutByteOrderMark(std::string_view text) {
  constexpr std::string_view kMark = "\xEF\xBB\xBF";
  return text.starts_with(kMark) ? text.substr(kMark.size()) : text;
}

std::optional<std::string_view> Lines::next() {
  // A line feed at the very end starts no further line: "a\n" is one line, while "a\n\nb" is
  // three, the second empty.
  if (rest_.empty()) {
    return std::nullopt;
  }
  const std::size_t end = rest_.find('\n');
  std::string_view line = rest_.substr(0, end);
  rest_ = end == std::string_view::npos ? std::string_view() : rest_.substr(end + 1);
  if (line.ends_with('\r')) {
    line.remove_suffix(1);
  }
  // Counted after the line is taken, so number() is that of the line just returned, and 0 before
  // the first call.
  ++number_;
  return line;
}

std::string bareDoi(std::string_view doi) {
  doi = trimSpace(doi);
  for (const std::string_view prefix :
       {"https://doi.org/", "http://doi.org/", "https://dx.doi.org/", "http://dx.doi.org/",
        "doi.org/", "dx.doi.org/", "doi:", "doi "}) {
    // At most one prefix is taken off, in any letter case, and blanks after it go too: "DOI:
    // 10.1/x" gives "10.1/x".
    if (auto rest = after(doi, prefix)) {
      return std::string(trimSpace(*rest));
    }
  }
  return std::string(doi);
}

std::string doiOfUrl(std::string_view url) {
  const auto parts = hostAndPath(url);
  // A path shorter than two characters is missing or only "/", with no DOI behind it.
  if (!parts || parts->second.size() < 2) {
    return {};
  }
  const auto [host, path] = *parts;
  if (!equalsIgnoringAsciiCase(host, "doi.org") && !equalsIgnoringAsciiCase(host, "dx.doi.org")) {
    return {};
  }
  return std::string(path.substr(1));
}

std::string arxivIdOfDoi(std::string_view doi) {
  const std::string bare = bareDoi(doi);
  if (auto id = after(bare, "10.48550/arxiv.")) {
    return std::string(*id);
  }
  return {};
}

std::string arxivIdOfUrl(std::string_view url) {
  const auto parts = hostAndPath(url);
  if (!parts || !isArxivHost(parts->first)) {
    return {};
  }
  std::string_view path = parts->second;
  // The query and fragment go first, or ".pdf" would not be at the end:
  // "/pdf/2401.00001v2.pdf?x=1" becomes "2401.00001v2", its version kept.
  path = path.substr(0, path.find_first_of("?#"));
  for (const std::string_view prefix : {"/abs/", "/pdf/"}) {
    if (auto id = after(path, prefix); id && !id->empty()) {
      std::string_view bare = *id;
      if (bare.ends_with(".pdf")) {
        bare.remove_suffix(4);
      }
      while (bare.ends_with('/')) {
        bare.remove_suffix(1);
      }
      return std::string(bare);
    }
  }
  return {};
}

std::string arxivIdOfText(std::string_view text) {
  text = trimSpace(text);
  if (auto id = after(text, "arxiv:")) {
    return std::string(trimSpace(*id));
  }
  if (std::string id = arxivIdOfUrl(text); !id.empty()) {
    return id;
  }
  // What is neither marked nor an arXiv URL counts as a bare id if it holds no blank or tab; its
  // form is not checked.
  return text.find_first_of(" \t") == std::string_view::npos ? std::string(text) : std::string();
}

std::optional<std::int64_t> yearOf(std::string_view date) {
  for (std::size_t i = 0; i + 4 <= date.size(); ++i) {
    // A run of exactly four digits is wanted, so "12/2024" gives 2024 but "20240501" gives none.
    const bool alone =
        (i == 0 || !isDigit(date[i - 1])) && (i + 4 == date.size() || !isDigit(date[i + 4]));
    if (alone && (date[i] == '1' || date[i] == '2') && isDigit(date[i + 1]) &&
        isDigit(date[i + 2]) && isDigit(date[i + 3])) {
      return (date[i] - '0') * 1000 + (date[i + 1] - '0') * 100 + (date[i + 2] - '0') * 10 +
             (date[i + 3] - '0');
    }
  }
  return std::nullopt;
}

std::vector<std::string> splitNames(std::string_view names) {
  std::vector<std::string> out;
  const auto add = [&](std::string_view name) {
    name = withoutAuthorId(name);
    if (!name.empty()) {
      out.emplace_back(name);
    }
  };
  // With a semicolon present, commas belong to the names: "Lee, A.; Kim, B." is two names, each
  // with its comma.
  if (names.find(';') != std::string_view::npos) {
    for (const std::string_view name : split(names, ';')) {
      add(name);
    }
    return out;
  }
  for (std::string_view piece : split(names, ',')) {
    piece = trimSpace(piece);
    if (auto rest = after(piece, "and "); rest) {
      piece = *rest;  // the "and" of ", and C"
    }
    // A piece between commas may still hold several names: "A, B and C" is cut into "A" and "B and
    // C", and the second is split here.
    for (const std::string_view name : splitAtAnd(piece)) {
      add(name);
    }
  }
  return out;
}

void complete(Record& record) {
  models::Paper& paper = record.paper;
  for (std::string* text : {&paper.title, &paper.abstract, &paper.arxivId, &paper.url,
                            &paper.recordId, &record.pubmedId}) {
    trimInPlace(*text);
  }
  paper.doi = bareDoi(paper.doi);
  if (paper.doi.empty()) {
    paper.doi = doiOfUrl(paper.url);
  }
  if (paper.arxivId.empty()) {
    paper.arxivId = arxivIdOfDoi(paper.doi);
  }
  if (paper.arxivId.empty()) {
    paper.arxivId = arxivIdOfUrl(paper.url);
  }
  if (paper.authors) {
    for (std::string& author : *paper.authors) {
      trimInPlace(author);
    }
    // Runs after the trimming, so names of nothing but white space go as well; the list may end up
    // empty but is still present.
    std::erase_if(*paper.authors, [](const std::string& author) { return author.empty(); });
  }
}

}  // namespace quorlane::intake
