// The report page of a 2000-paper day: how long it takes to write, and how long headless
// Chromium takes to reach its load event and to filter it once.
//
//   report_page_bench [--directory=DIR] [--repetitions=N]
//
// The page is written from 2000 papers of arXiv size (half of them rejected, a tenth without a
// verdict) into DIR (default: a new directory under $TMPDIR or /tmp), with a small script added
// at its end that records, once the page has loaded, the navigation's loadEventStart and the
// time one typed word takes to filter the papers. Chromium (/usr/bin/chromium, from
// scripts/install-deps) opens it from the file with a new empty profile there; everything it
// made is removed afterwards. Figures are the median over N loads (default 3).

#include "bench_support.hpp"
#include "exports/exports.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace quorlane;
using namespace quorlane::bench;
using WallClock = std::chrono::steady_clock;

constexpr int kPapers = 2000;
constexpr const char* kChromium = "/usr/bin/chromium";

// Written into <pre id="probe"> by the page's load handler, which runs before Chromium dumps.
constexpr std::string_view kProbe = R"(<script>
window.addEventListener('load', function () {
  var box = document.getElementById('filter');
  var start = performance.now();
  box.value = 'sparse';
  box.dispatchEvent(new Event('input'));
  var filtered = performance.now() - start;
  box.value = '';
  box.dispatchEvent(new Event('input'));
  var probe = document.createElement('pre');
  probe.id = 'probe';
  probe.textContent = performance.getEntriesByType('navigation')[0].loadEventStart + ' ' +
    filtered + ' ' + document.querySelectorAll('article.paper').length;
  document.body.appendChild(probe);
});
</script>
)";

exports::Table dayTable() {
  static constexpr std::string_view kDecisions[] = {"REJECT", "ACCEPT", "REJECT", "ACCEPT",
                                                    "REJECT", "REJECT", "ACCEPT", "REJECT",
                                                    "ACCEPT", "ERROR"};
  exports::Table table;
  for (int i = 0; i < kPapers; ++i) {
    exports::Row row;
    row.paper = realisticPaper(i);
    row.paper.authors = std::vector<std::string>{"Ada Lovelace", "Alan Turing", "Grace Hopper"};
    row.decision = std::string(kDecisions[i % 10]);
    row.explanation = realisticExplanation(i);
    table.rows.push_back(std::move(row));
  }
  table.run = {.date = "2026-01-06",
               .models = {"nvidia/llama-3.1-nemotron-70b-instruct"},
               .criteria = "criteria.txt",
               .credits = 0.48,
               .screening = {}};
  return table;
}

struct Load {
  double wallMs = 0;       // the whole Chromium process
  double loadEventMs = 0;  // from the start of the navigation
  double filterMs = 0;
  int papers = 0;
};

Load loadInChromium(const std::string& page, const std::string& dir) {
  const std::string out = dir + "/dom.html";
  const std::string profile = "--user-data-dir=" + dir + "/profile";
  const std::string url = "file://" + page;
  const auto start = WallClock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDOUT_FILENO);
    ::dup2(::open("/dev/null", O_WRONLY), STDERR_FILENO);
    for (const char* name : {"HOME", "TMPDIR", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
      ::setenv(name, dir.c_str(), 1);
    }
    std::vector<const char*> args = {kChromium,
                                     "--headless",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     profile.c_str(),
                                     "--dump-dom"};
    if (::geteuid() == 0) {
      args.push_back("--no-sandbox");
    }
    args.push_back(url.c_str());
    args.push_back(nullptr);
    ::execv(kChromium, const_cast<char* const*>(args.data()));
    ::_exit(127);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    fail(fmt::format("{} did not load the page (is it installed?)", kChromium));
  }
  Load load;
  load.wallMs = millis(WallClock::now() - start);
  std::ifstream dom(out);
  const std::string text((std::istreambuf_iterator<char>(dom)), std::istreambuf_iterator<char>());
  std::smatch probe;
  if (!std::regex_search(text, probe, std::regex("<pre id=\"probe\">([0-9.]+) ([0-9.]+) (\\d+)"))) {
    fail("the page's load handler did not run");
  }
  load.loadEventMs = std::stod(probe[1]);
  load.filterMs = std::stod(probe[2]);
  load.papers = std::stoi(probe[3]);
  return load;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);
  WorkDirectory dir(options.directory);
  const exports::Table table = dayTable();
  const auto renderStart = WallClock::now();
  const std::string page = exports::render(exports::Format::html, table);
  const double renderMs = millis(WallClock::now() - renderStart);
  const std::string pagePath = dir.file("day.html");
  std::ofstream(pagePath) << page << kProbe;
  const std::string scratch = std::filesystem::path(pagePath).parent_path() / "chromium";
  std::filesystem::create_directory(scratch);

  std::vector<double> wall;
  std::vector<double> loadEvent;
  std::vector<double> filter;
  int papers = 0;
  for (int i = 0; i < options.repetitions; ++i) {
    std::filesystem::remove_all(scratch + "/profile");  // a new empty profile each time
    const Load load = loadInChromium(pagePath, scratch);
    wall.push_back(load.wallMs);
    loadEvent.push_back(load.loadEventMs);
    filter.push_back(load.filterMs);
    papers = load.papers;
  }
  std::filesystem::remove_all(scratch);
  fmt::print("report page of {} papers: {:.2f} MB, written in {:.1f} ms\n", papers,
             static_cast<double>(page.size()) / 1e6, renderMs);
  fmt::print(
      "headless Chromium, median of {}: load event at {:.0f} ms, one filter {:.1f} ms, "
      "whole process {:.0f} ms\n",
      options.repetitions, median(loadEvent), median(filter), median(wall));
  return 0;
}
