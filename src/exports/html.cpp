// The report page: one self-contained HTML file (its style and script inline, no resource
// loaded, no link but the papers' own) with the run's counts, the papers grouped by verdict and
// a filter. Scripts and user style sheets may rely on its shape: each paper is an
// <article class="paper" data-verdict="ACCEPT|REJECT|ERROR"> whose <h3> holds the title, the
// filter box is <input type="search" id="filter">, a paper filtered out has the `hidden`
// attribute, and the counts stand in the elements #judged, #accepted, #rejected and #errors.
#include "base/text.hpp"
#include "exports/formats.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

namespace quorlane::exports {
namespace {

constexpr std::string_view kStyle = R"(
:root { color-scheme: light dark; --muted: #666; --line: #ccc; --accept: #1a7f37; --reject: #b42318; --error: #9a6700; }
body { font: 16px/1.5 system-ui, sans-serif; max-width: 60rem; margin: 0 auto; padding: 0 1rem 4rem; }
header { position: sticky; top: 0; background: Canvas; border-bottom: 1px solid var(--line); padding: 0.5rem 0; }
h1 { font-size: 1.4rem; margin: 0.3rem 0; }
.run, .authors, .identifier { color: var(--muted); margin: 0.2rem 0; }
.counts { margin: 0.3rem 0; }
.counts span { font-weight: bold; }
.controls { display: flex; flex-wrap: wrap; gap: 0.5rem; align-items: center; }
#filter { flex: 1 1 18rem; font: inherit; padding: 0.3rem 0.5rem; }
button { font: inherit; padding: 0.3rem 0.8rem; }
button[aria-pressed="true"] { font-weight: bold; }
h2 { font-size: 1.2rem; margin-top: 2rem; border-bottom: 1px solid var(--line); }
.paper { border-bottom: 1px solid var(--line); padding: 0.6rem 0; content-visibility: auto; contain-intrinsic-size: auto 8rem; }
.paper h3 { font-size: 1.05rem; margin: 0 0 0.2rem; }
.verdict { margin: 0.3rem 0; white-space: pre-line; }
.verdict strong { margin-right: 0.4rem; }
.paper[data-verdict="ACCEPT"] .verdict strong { color: var(--accept); }
.paper[data-verdict="REJECT"] .verdict strong { color: var(--reject); }
.paper[data-verdict="ERROR"] .verdict strong { color: var(--error); }
details p { margin: 0.4rem 0; }
#screening pre { white-space: pre-wrap; font-size: 0.9rem; }
)";

// Filters on every change of the box: a paper stays when each typed word occurs, in any case,
// in its title, authors, abstract or reason, and its verdict is the one the buttons show.
constexpr std::string_view kScript = R"(
(function () {
  var box = document.getElementById('filter');
  var buttons = Array.prototype.slice.call(document.querySelectorAll('button[data-show]'));
  var papers = Array.prototype.slice.call(document.querySelectorAll('article.paper'));
  var texts = papers.map(function (paper) {
    return Array.prototype.map.call(paper.querySelectorAll('.searched'), function (part) {
      return part.textContent;
    }).join('\n').toLowerCase();
  });
  var verdict = 'all';
  function apply() {
    var words = box.value.toLowerCase().split(/\s+/).filter(function (word) { return word; });
    papers.forEach(function (paper, i) {
      var shown = (verdict === 'all' || paper.getAttribute('data-verdict') === verdict) &&
        words.every(function (word) { return texts[i].indexOf(word) !== -1; });
      paper.hidden = !shown;
    });
  }
  box.addEventListener('input', apply);
  buttons.forEach(function (button) {
    button.addEventListener('click', function () {
      verdict = button.getAttribute('data-show');
      buttons.forEach(function (other) {
        other.setAttribute('aria-pressed', String(other === button));
      });
      apply();
    });
  });
  apply();
})();
)";

// Text as HTML shows it literally, in element content and in quoted attribute values alike.
std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The abstract's paragraphs (split at empty lines), each its own <p>.
std::string abstractParagraphs(std::string_view abstract) {
  std::string out;
  std::string_view rest = trimSpace(abstract);
  while (!rest.empty()) {
    const std::size_t gap = rest.find("\n\n");
    const std::string_view paragraph = trimSpace(rest.substr(0, gap));
    if (!paragraph.empty()) {
      out += fmt::format("<p class=\"searched\">{}</p>", escapeHtml(paragraph));
    }
    rest = gap == std::string_view::npos ? std::string_view() : trimSpace(rest.substr(gap));
  }
  return out;
}

void writePaper(std::string& out, const Row& row) {
  const models::Paper& paper = row.paper;
  out += fmt::format("<article class=\"paper\" data-verdict=\"{}\">\n", escapeHtml(row.decision));
  // The link the Markdown report gives the paper; a paper without one has a plain title.
  if (const std::string link = lib::paperLink(paper); !link.empty()) {
    out += fmt::format("<h3 class=\"searched\"><a href=\"{}\">{}</a></h3>\n", escapeHtml(link),
                       escapeHtml(joinLines(paper.title)));
  } else {
    out += fmt::format("<h3 class=\"searched\">{}</h3>\n", escapeHtml(joinLines(paper.title)));
  }
  if (const auto& authors = models::authorsOf(paper); !authors.empty()) {
    out += fmt::format("<p class=\"authors searched\">{}</p>\n",
                       escapeHtml(fmt::format("{}", fmt::join(authors, ", "))));
  }
  if (!paper.arxivId.empty()) {
    out += fmt::format("<p class=\"identifier\">arXiv ID: {}</p>\n", escapeHtml(paper.arxivId));
  } else if (!paper.doi.empty()) {
    out += fmt::format("<p class=\"identifier\">DOI: {}</p>\n", escapeHtml(paper.doi));
  } else if (!paper.recordId.empty()) {
    out += fmt::format("<p class=\"identifier\">Record: {}</p>\n", escapeHtml(paper.recordId));
  }
  if (row.score) {
    out += fmt::format("<p class=\"score\">Score: {:.3f}</p>\n", *row.score);
  }
  out += fmt::format(
      "<p class=\"verdict\"><strong>{}</strong><span class=\"searched\">{}</span></p>\n",
      escapeHtml(row.decision), escapeHtml(trimSpace(row.explanation)));
  if (!trimSpace(paper.abstract).empty()) {
    out += fmt::format("<details><summary>Abstract</summary>{}</details>\n",
                       abstractParagraphs(paper.abstract));
  }
  out += "</article>\n";
}

struct Group {
  std::string_view decision;
  std::string_view heading;
};
constexpr std::array<Group, 3> kGroups = {{
    {"ACCEPT", "Accepted"},
    {"REJECT", "Rejected"},
    {"ERROR", "Without a verdict"},
}};

// The rows of one verdict as the Markdown report orders them: by score, highest first, ties
// and rows without a score in list order.
std::vector<const Row*> rankedRows(const Table& table, std::string_view decision) {
  std::vector<const Row*> rows;
  for (const Row& row : table.rows) {
    if (row.decision == decision) {
      rows.push_back(&row);
    }
  }
  if (table.withScores) {
    std::stable_sort(rows.begin(), rows.end(), [](const Row* left, const Row* right) {
      return left->score.value_or(-1) > right->score.value_or(-1);
    });
  }
  return rows;
}

std::size_t countOf(const Table& table, std::string_view decision) {
  std::size_t count = 0;
  for (const Row& row : table.rows) {
    count += row.decision == decision;
  }
  return count;
}

void writeHeader(std::string& out, const Table& table) {
  const RunFacts& run = table.run;
  const std::size_t accepted = countOf(table, "ACCEPT");
  const std::size_t rejected = countOf(table, "REJECT");
  const std::size_t errors = table.rows.size() - accepted - rejected;
  out += "<header>\n<h1>Screening report</h1>\n";
  out += fmt::format("<p class=\"run\">{} · {} {} · criteria {}</p>\n", escapeHtml(run.date),
                     run.models.size() == 1 ? "model" : "models",
                     escapeHtml(fmt::format("{}", fmt::join(run.models, ", "))),
                     escapeHtml(run.criteria));
  out += fmt::format(
      "<p class=\"counts\"><span id=\"judged\">{}</span> judged: <span id=\"accepted\">{}</span> "
      "accepted, <span id=\"rejected\">{}</span> rejected · <span id=\"errors\">{}</span> "
      "errors · credits <span id=\"credits\">{}</span></p>\n",
      accepted + rejected, accepted, rejected, errors,
      run.credits ? fmt::format("{:.6f}", *run.credits) : std::string("not reported"));
  out +=
      "<div class=\"controls\"><input type=\"search\" id=\"filter\" placeholder=\"Filter by words "
      "in the title, authors, abstract or reason\" aria-label=\"Filter\">\n"
      "<button type=\"button\" data-show=\"ACCEPT\" aria-pressed=\"false\">Accepted</button>\n"
      "<button type=\"button\" data-show=\"REJECT\" aria-pressed=\"false\">Rejected</button>\n"
      "<button type=\"button\" data-show=\"all\" aria-pressed=\"true\">All</button></div>\n"
      "</header>\n";
}

// The Markdown section under its own heading, as preformatted text: its tables and lists read
// as they stand.
void writeScreening(std::string& out, std::string_view section) {
  std::string_view heading = "Screening against labels";
  if (section.starts_with("# ")) {
    const std::size_t end = section.find('\n');
    heading = section.substr(2, end == std::string_view::npos ? end : end - 2);
    section = end == std::string_view::npos ? std::string_view() : section.substr(end + 1);
  }
  out += fmt::format("<section id=\"screening\">\n<h2>{}</h2>\n<pre>{}</pre>\n</section>\n",
                     escapeHtml(heading), escapeHtml(trimSpace(section)));
}

}  // namespace

std::string renderHtml(const Table& table) {
  std::string out;
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out += fmt::format("<title>Screening report {}</title>\n", escapeHtml(table.run.date));
  out += fmt::format("<style>{}</style>\n</head>\n<body>\n", kStyle);
  writeHeader(out, table);
  if (!table.run.screening.empty()) {
    writeScreening(out, table.run.screening);
  }
  out += "<main>\n";
  for (const Group& group : kGroups) {
    out += fmt::format("<section class=\"group\">\n<h2>{} ({})</h2>\n", group.heading,
                       countOf(table, group.decision));
    for (const Row* row : rankedRows(table, group.decision)) {
      writePaper(out, *row);
    }
    out += "</section>\n";
  }
  out += fmt::format("</main>\n<script>{}</script>\n</body>\n</html>\n", kScript);
  return out;
}

}  // namespace quorlane::exports
