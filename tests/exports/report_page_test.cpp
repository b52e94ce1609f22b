// The report page as a person's browser shows it: loaded by headless Chromium, which the test
// starts with a new empty profile, and read back from the DOM after the filter has been used.
#include "exports/exports.hpp"
#include "exports/formats.hpp"
#include "process.hpp"
#include "scoped.hpp"
#include "test_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <mutex>
#include <regex>
#include <string>
#include <vector>

namespace quorlane::exports {
namespace {

using testing::HasSubstr;
using testing::Not;

constexpr const char* kChromium = "/usr/bin/chromium";

Row row(std::string title, std::string decision, std::string explanation, std::string abstract,
        std::string arxivId, std::vector<std::string> authors) {
  Row r;
  r.paper.title = std::move(title);
  r.paper.abstract = std::move(abstract);
  r.paper.arxivId = std::move(arxivId);
  r.paper.authors = std::move(authors);
  r.decision = std::move(decision);
  r.explanation = std::move(explanation);
  return r;
}

// In list order: accepted, rejected and unjudged papers mixed, with text that HTML must escape.
Table dayTable() {
  Table table;
  table.rows = {
      row("Sparse Mixtures for Planning", "REJECT", "Architecture only.",
          "We study sparse mixtures.\n\nA second paragraph.", "http://arxiv.org/abs/2601.01234v1",
          {"Ada Lovelace", "Alan Turing"}),
      row("Calibrated <script>alert(1)</script> Abstention", "ACCEPT", "Meets criterion 1 & \"2\".",
          "Models that abstain <b>answer</b> fewer questions.", "2601.01240", {"Grace Hopper"}),
      row("Undecidable Thing", "ERROR", "Failed to evaluate paper after 3 attempts: boom", "", "",
          {}),
      row("Robust Reward Models", "ACCEPT", "Reliability of reward models.",
          "Reward models fail quietly under shift.", "http://arxiv.org/abs/2601.00987v1",
          {"Emmy Noether"}),
  };
  table.run = {.date = "2026-01-06",
               .models = {"openai/gpt-4o-mini", "nvidia/llama-3.1-nemotron-70b-instruct"},
               .criteria = "criteria <v2>.txt",
               .credits = 0.0123,
               .screening =
                   "# Screening against labels\n\nLabelled: 4 papers of this run; "
                   "recall 50.0% <here>\n"};
  table.rows[2].paper.url = "javascript:alert(1)";  // no web link: the title stands unlinked
  return table;
}

// Uses the filter box and the buttons as a person would, then writes what is shown after each
// step into <pre id="probe">: one digit per paper in page order, 1 shown and 0 hidden.
constexpr std::string_view kProbe = R"(<script>
(function () {
  var box = document.getElementById('filter');
  var steps = [];
  function shown() {
    return Array.prototype.map.call(document.querySelectorAll('article.paper'), function (p) {
      return p.hidden ? '0' : '1';
    }).join('');
  }
  function type(text) {
    box.value = text;
    box.dispatchEvent(new Event('input'));
    steps.push(text + '=' + shown());
  }
  function press(show) {
    document.querySelector('button[data-show="' + show + '"]').click();
    steps.push(show + '=' + shown());
  }
  steps.push('loaded=' + shown());
  type('reward');
  type('  REWARD   shift ');
  type('lovelace');
  type('criterion "2"');
  type('second paragraph');
  type('<script>');
  type('boom');
  type('nowhere');
  type('');
  press('ACCEPT');
  type('reward');
  press('REJECT');
  press('all');
  var probe = document.createElement('pre');
  probe.id = 'probe';
  probe.textContent = steps.join('\n');
  document.body.appendChild(probe);
})();
</script>
)";

// Serves one page and notes every path asked for, so that a page that loads anything shows.
class PageServer {
 public:
  explicit PageServer(std::string page) : page_(std::move(page)) {
    server_.routes().Get(R"(.*)", [this](const auto& request, auto& response) {
      std::lock_guard lock(mutex_);
      paths_.push_back(request.path);
      if (request.path == "/page.html") {
        response.set_content(page_, "text/html; charset=utf-8");
      } else {
        response.status = 404;
      }
    });
    server_.start();
  }
  std::string url() const { return server_.url("/page.html"); }
  std::vector<std::string> paths() const {
    std::lock_guard lock(mutex_);
    return paths_;
  }

 private:
  const std::string page_;
  testing_support::TestServer server_;
  mutable std::mutex mutex_;
  std::vector<std::string> paths_;
};

// The DOM after the page has loaded and its scripts have run, as headless Chromium dumps it.
// Everything Chromium keeps (profile, caches, temporary files) stays under `dir`.
std::string loadInChromium(const std::string& url, const testing_support::ScopedTempDir& dir) {
  std::vector<std::string> args = {"60",
                                   kChromium,
                                   "--headless",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + dir.file("profile"),
                                   "--dump-dom"};
  if (::geteuid() == 0) {
    args.insert(args.begin() + 2, "--no-sandbox");  // Chromium's sandbox refuses to run as root
  }
  args.push_back(url);
  testing_support::ProcessOptions options;
  options.environment = {{"HOME", dir.path()},
                         {"TMPDIR", dir.path()},
                         {"XDG_CONFIG_HOME", dir.file("config")},
                         {"XDG_CACHE_HOME", dir.file("cache")}};
  const auto result = testing_support::runProcess("/usr/bin/timeout", args, options);
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  return result.out;
}

std::string elementText(const std::string& dom, const std::string& id) {
  std::smatch match;
  const std::regex element("id=\"" + id + "\"[^>]*>([^<]*)<");
  return std::regex_search(dom, match, element) ? match[1].str() : "(no #" + id + ")";
}

class ReportPage : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing_support::fileExists(kChromium))
        << "headless Chromium is part of the test set-up: scripts/install-deps installs it";
  }
  testing_support::ScopedTempDir dir_{"report-page"};
};

TEST_F(ReportPage, ChromiumShowsTheCountsTheGroupsAndFiltersAsTyped) {
  const std::string page = renderHtml(dayTable());
  PageServer server(page + std::string(kProbe));
  const std::string dom = loadInChromium(server.url(), dir_);
  // The browser asks a web server for its icon by itself; the page asks for nothing.
  std::vector<std::string> asked = server.paths();
  std::erase(asked, "/favicon.ico");
  EXPECT_EQ(asked, std::vector<std::string>{"/page.html"}) << "the page loads nothing";

  EXPECT_EQ(elementText(dom, "judged"), "3");
  EXPECT_EQ(elementText(dom, "accepted"), "2");
  EXPECT_EQ(elementText(dom, "rejected"), "1");
  EXPECT_EQ(elementText(dom, "errors"), "1");
  EXPECT_THAT(dom, HasSubstr("0.012300"));
  EXPECT_THAT(dom, HasSubstr("openai/gpt-4o-mini, nvidia/llama-3.1-nemotron-70b-instruct"));
  EXPECT_THAT(dom, HasSubstr("criteria &lt;v2&gt;.txt"));

  // One article per paper, the accepted first, then the rejected, then those without a verdict,
  // each group under its heading and count; each title in the article's <h3>, linked.
  const std::regex article(
      "<article class=\"paper\" data-verdict=\"([A-Z]+)\"[^>]*>\\s*<h3[^>]*>(?:<a "
      "href=\"([^\"]*)\">)?([^<]*)(?:</a>)?</h3>");
  std::vector<std::string> verdicts, links, titles;
  for (auto it = std::sregex_iterator(dom.begin(), dom.end(), article);
       it != std::sregex_iterator(); ++it) {
    verdicts.push_back((*it)[1]);
    links.push_back((*it)[2]);
    titles.push_back((*it)[3]);
  }
  EXPECT_EQ(verdicts, (std::vector<std::string>{"ACCEPT", "ACCEPT", "REJECT", "ERROR"}));
  EXPECT_EQ(titles,
            (std::vector<std::string>{"Calibrated &lt;script&gt;alert(1)&lt;/script&gt; Abstention",
                                      "Robust Reward Models", "Sparse Mixtures for Planning",
                                      "Undecidable Thing"}));
  EXPECT_EQ(links, (std::vector<std::string>{"https://arxiv.org/abs/2601.01240",
                                             "https://arxiv.org/abs/2601.00987v1",
                                             "https://arxiv.org/abs/2601.01234v1", ""}));
  EXPECT_THAT(dom, HasSubstr("<h2>Accepted (2)</h2>"));
  EXPECT_THAT(dom, HasSubstr("<h2>Rejected (1)</h2>"));
  EXPECT_THAT(dom, HasSubstr("<h2>Without a verdict (1)</h2>"));
  EXPECT_THAT(dom, Not(HasSubstr("<script>alert"))) << "no text of a paper became markup";
  EXPECT_THAT(dom, Not(HasSubstr("<b>answer")));
  EXPECT_LT(dom.find("id=\"screening\""), dom.find("<main>")) << "the screening section on top";

  // Every typed word must occur, in any case, in the title, authors, abstract or reason.
  const std::string steps = elementText(dom, "probe");
  EXPECT_EQ(steps,
            "loaded=1111\n"
            "reward=0100\n"
            "  REWARD   shift =0100\n"
            "lovelace=0010\n"
            "criterion \"2\"=1000\n"
            "second paragraph=0010\n"
            "&lt;script&gt;=1000\n"
            "boom=0001\n"
            "nowhere=0000\n"
            "=1111\n"
            "ACCEPT=1100\n"
            "reward=0100\n"
            "REJECT=0000\n"
            "all=0100")
      << dom;
}

TEST(ReportPageText, LoadsNoResourceAndLinksOnlyThePapers) {
  const std::string page = renderHtml(dayTable());
  for (const char* loads : {" src=", "<link", "@import", "url(", "@font-face", "http-equiv"}) {
    EXPECT_THAT(page, Not(HasSubstr(loads))) << loads;
  }
  const std::regex href("href=\"([^\"]*)\"");
  std::size_t links = 0;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), href); it != std::sregex_iterator();
       ++it, ++links) {
    EXPECT_TRUE((*it)[1].str().starts_with("https://arxiv.org/abs/")) << (*it)[1];
  }
  EXPECT_EQ(links, 3u);
  EXPECT_THAT(page, Not(HasSubstr("javascript:")));
  EXPECT_THAT(page, HasSubstr("<input type=\"search\" id=\"filter\""));

  Table empty;
  empty.run.date = "2026-01-10";
  const std::string none = renderHtml(empty);
  EXPECT_THAT(none, HasSubstr("<span id=\"judged\">0</span>"));
  EXPECT_THAT(none, HasSubstr("<span id=\"credits\">not reported</span>"));
  EXPECT_THAT(none, Not(HasSubstr("id=\"screening\"")));
}

}  // namespace
}  // namespace quorlane::exports
