// BibTeX: one @misc entry per paper, every field value in braces with the characters special to
// TeX escaped, so that each entry parses whatever the paper's texts hold.
#include "base/text.hpp"
#include "exports/formats.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace quorlane::exports {
namespace {

// BibTeX counts braces whatever stands before them, so a brace is written as a command whose
// own braces pair up, never as \{ or \}.
std::string escapeTex(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '\\':
        out += "\\textbackslash{}";
        break;
      case '{':
        out += "\\textbraceleft{}";
        break;
      case '}':
        out += "\\textbraceright{}";
        break;
      case '^':
        out += "\\textasciicircum{}";
        break;
      case '~':
        out += "\\textasciitilde{}";
        break;
      case '$':
      case '&':
      case '%':
      case '#':
      case '_':
        out += '\\';
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The word "and" in any case at `at`, with a blank or an end of the name on either side.
bool isWordAnd(std::string_view name, std::size_t at) {
  if (at + 3 > name.size()) {
    return false;
  }
  const std::string_view word = name.substr(at, 3);
  return equalFold(word, "and") && (at == 0 || isBlank(name[at - 1])) &&
         (at + 3 == name.size() || isBlank(name[at + 3]));
}

// One name of the author list, braced whole where BibTeX would otherwise split it or drop it:
// a blank name, and one that holds the word "and" anywhere, at its ends included.
std::string authorName(std::string_view name) {
  std::string escaped = escapeTex(name);
  bool braced = std::all_of(name.begin(), name.end(), isBlank);
  for (std::size_t i = 0; i < name.size() && !braced; ++i) {
    braced = isWordAnd(name, i);
  }
  return braced ? "{" + escaped + "}" : escaped;
}

std::string authorList(const std::vector<std::string>& authors) {
  std::string out;
  for (const std::string& author : authors) {
    const std::string name = withoutControls(author);
    if (name.empty()) {
      continue;
    }
    if (!out.empty()) {
      out += " and ";
    }
    out += authorName(name);
  }
  return out;
}

// The identifier without its version, "/" written as "_"; any other character a key cannot
// hold also becomes "_". `paperN` without an identifier.
std::string baseKey(std::string_view id, std::size_t place) {
  std::string key;
  for (const char c : withoutVersion(id)) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == ':';
    key += plain ? c : '_';
  }
  return key.empty() ? fmt::format("paper{}", place) : key;
}

// The record's own id, when a key can be made only of it: letters, digits and -_:./.
bool isKeyText(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_:./").find(c) != std::string_view::npos;
  });
}

std::string uniqueKey(std::string key, std::set<std::string>& used) {
  if (used.insert(key).second) {
    return key;
  }
  for (int n = 2;; ++n) {
    std::string numbered = fmt::format("{}-{}", key, n);
    if (used.insert(numbered).second) {
      return numbered;
    }
  }
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out += fmt::format(",\n  {} = {{{}}}", name, withoutControls(value));
}

}  // namespace

std::string renderBibtex(const Table& table) {
  std::string out;
  std::set<std::string> used;
  for (std::size_t i = 0; i < table.rows.size(); ++i) {
    const Row& row = table.rows[i];
    const std::string_view id = lib::abstractPageId(row.paper.arxivId);
    if (i > 0) {
      out += '\n';
    }
    const std::string& own = row.paper.recordId;
    out += "@misc{" + uniqueKey(isKeyText(own) ? own : baseKey(id, i + 1), used);
    appendField(out, "title", escapeTex(row.paper.title));
    if (const std::string authors = authorList(models::authorsOf(row.paper)); !authors.empty()) {
      appendField(out, "author", authors);
    }
    if (const auto year = paperYear(row.paper)) {
      appendField(out, "year", std::to_string(*year));
    }
    if (!row.paper.doi.empty()) {
      appendField(out, "doi", escapeTex(row.paper.doi));
    }
    if (!id.empty()) {
      appendField(out, "eprint", escapeTex(id));
      appendField(out, "archivePrefix", "arXiv");
    }
    if (const std::string link = lib::paperLink(row.paper); !link.empty()) {
      appendField(out, "url", escapeTex(link));
    }
    appendField(out, "abstract", escapeTex(row.paper.abstract));
    appendField(out, "keywords", keyword(row.decision));
    const auto score = scoreNote(table, row);
    appendField(out, "note", escapeTex(score ? note(row) + "; " + *score : note(row)));
    out += "\n}\n";
  }
  return out;
}

}  // namespace quorlane::exports
