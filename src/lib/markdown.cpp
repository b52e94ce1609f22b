#include "lib/markdown.hpp"

#include "base/files.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"

#include <fmt/format.h>

#include <fcntl.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace quorlane::lib {
namespace {

// The open report. Every write is checked; after the first failure nothing more is written
// and `finish` reports it.
class ReportFile {
 public:
  explicit ReportFile(File file) : file_(std::move(file)) {}

  // Does nothing once an error is held, so callers can write section after section without
  // checking each one.
  void write(std::string_view text) {
    if (error_) {
      return;
    }
    auto written = file_.writeAll(text);
    if (!written.ok()) {
      error_ = std::move(written).error();
    }
  }

  // Closes the file even after a failed write, but keeps the earlier error, as that is the cause.
  // Closing can itself report a failure, so success is known only here. The error is moved out, so
  // call this once, last.
  Status finish() {
    auto closed = file_.close();
    if (!error_ && !closed.ok()) {
      error_ = std::move(closed).error();
    }
    if (error_) {
      return Error::wrap("error writing output file", std::move(*error_));
    }
    return {};
  }

 private:
  File file_;
  std::optional<Error> error_;
};

// A bare bracket could end the link text early; "[a] b" becomes "\[a\] b".
std::string escapeBrackets(std::string_view title) {
  std::string out;
  out.reserve(title.size());
  for (const char c : title) {
    if (c == '[' || c == ']') {
      out += '\\';
    }
    out += c;
  }
  return out;
}

// A DOI or URL as a link target: every byte that could end the link or is not plain URL text
// (blanks, brackets, parentheses, quotes, non-ASCII) percent-encoded.
std::string linkTarget(std::string_view text, std::string_view keep) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("-._~/:").find(c) != std::string_view::npos ||
                       keep.find(c) != std::string_view::npos;
    if (plain) {
      out += c;
    } else {
      constexpr std::string_view kHex = "0123456789ABCDEF";
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

bool isWebUrl(std::string_view url) {
  return startsWithIgnoringAsciiCase(url, "https://") ||
         startsWithIgnoringAsciiCase(url, "http://");
}

// The pieces of `text` between occurrences of `separator`, found left to right without overlap.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  // An empty text gives one empty piece, and "a\n\n\nb" split at "\n\n" gives "a" and "\nb". The
  // separator must not be empty, or the loop would never advance. The pieces are views into
  // `text`.
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t at = text.find(separator);
    if (at == std::string_view::npos) {
      pieces.push_back(text);
      return pieces;
    }
    pieces.push_back(text.substr(0, at));
    text.remove_prefix(at + separator.size());
  }
}

// One section, formatted whole and written in one piece, so that a report cut short ends at
// the end of a section.
void writePaperSection(ReportFile& out, const models::Result& decision) {
  out.write(formatPaperSection(decision));
}

}  // namespace

std::string_view abstractPageId(std::string_view arxivId) {
  const std::size_t schemeEnd = arxivId.find("://");
  if (schemeEnd == std::string_view::npos) {
    return arxivId;
  }
  const std::string_view scheme = arxivId.substr(0, schemeEnd);
  if (!equalsIgnoringAsciiCase(scheme, "http") && !equalsIgnoringAsciiCase(scheme, "https")) {
    return arxivId;
  }
  const std::string_view rest = arxivId.substr(schemeEnd + 3);
  const std::size_t hostEnd = rest.find_first_of("/?#");
  if (hostEnd == 0 || hostEnd == std::string_view::npos || rest[hostEnd] != '/') {
    return arxivId;
  }
  constexpr std::string_view kAbsPath = "/abs/";
  const std::string_view path = rest.substr(hostEnd);
  if (!path.starts_with(kAbsPath) || path.size() == kAbsPath.size()) {
    return arxivId;
  }
  return path.substr(kAbsPath.size());
}

std::string paperLink(const models::Paper& paper) {
  if (!paper.arxivId.empty()) {
    std::string link(settings::arxivWebBase());
    link += "/abs/";
    link += abstractPageId(paper.arxivId);
    return link;
  }
  if (!paper.doi.empty()) {
    return "https://doi.org/" + linkTarget(paper.doi, ";");
  }
  // Only a web link is followed: a record's other schemes (javascript:, file:) are no link.
  if (isWebUrl(trimSpace(paper.url))) {
    return linkTarget(trimSpace(paper.url), "?#&=+;,!$*'@%");
  }
  return {};
}

namespace detail {

std::string quoteAbstract(std::string_view abstract) {
  std::string out;
  const std::vector<std::string_view> paragraphs = split(trimSpace(abstract), "\n\n");
  for (std::size_t i = 0; i < paragraphs.size(); ++i) {
    // Trimming each paragraph again removes the line feed left over from three in a row:
    // "a\n\n\nb" gives "> a", ">" and "> b".
    for (const std::string_view line : split(trimSpace(paragraphs[i]), "\n")) {
      out += "> ";
      out += trimSpace(line);
      out += '\n';
    }
    if (i + 1 < paragraphs.size()) {
      out += ">\n";
    }
  }
  return out;
}

}  // namespace detail

std::string formatPaperSection(const models::Result& decision, SectionForm form) {
  const models::Paper& paper = decision.paper;
  // A line break would end the heading, and the link with it; the rest keeps the text as stored.
  const std::string link = paperLink(paper);
  std::string heading = form == SectionForm::full ? "## " : "### ";
  if (link.empty()) {
    heading += escapeBrackets(paper.title);
  } else {
    heading += '[';
    heading += escapeBrackets(paper.title);
    heading += "](";
    heading += link;
    heading += ")";
  }
  std::string section = joinLines(heading);
  section += '\n';
  if (!paper.arxivId.empty()) {
    section += "**arXiv ID:** " + paper.arxivId + "\n\n";
  } else if (!paper.doi.empty()) {
    section += "**DOI:** " + paper.doi + "\n\n";
  } else {
    section += '\n';  // the empty line after the heading
  }
  if (form == SectionForm::full) {
    if (decision.score) {
      section += fmt::format("**Score:** {:.3f}\n\n", *decision.score);
    }
    section += "**Abstract:**\n";
    section += detail::quoteAbstract(paper.abstract);
    section += "\n";
  }
  section += "**Decision Explanation:**\n";
  section += trimSpace(decision.explanation);
  section += "\n\n---\n\n";
  return section;
}

Status generateMarkdown(const DecisionData& data, const std::string& outputPath) {
  TRY_ASSIGN(File file, wrap(File::open(outputPath, O_WRONLY | O_CREAT | O_TRUNC, 0666),
                             "error creating output file"));
  ReportFile out(std::move(file));
  out.write("# Accepted Papers\n\n");
  for (const models::Result& decision : data.accepted) {
    writePaperSection(out, decision);
  }
  out.write("# Rejected Papers\n\n");
  for (const models::Result& decision : data.rejected) {
    writePaperSection(out, decision);
  }
  return out.finish();
}

}  // namespace quorlane::lib
