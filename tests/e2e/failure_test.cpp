// Runs of the real binary against services that fail: what is retried, what stops the run, and
// how the process ends.
#include "process.hpp"
#include "scoped.hpp"
#include "test_server.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace quorlane {
namespace {

using namespace std::chrono_literals;
using testing_support::fileExists;
using testing_support::readTextFile;
using testing_support::writeTextFile;

constexpr const char* kKey = "sk-or-test-KEY-that-must-never-show";
constexpr const char* kUserAgent = "quorlane/" QUORLANE_VERSION " (+" QUORLANE_HOMEPAGE_URL ")";

struct Reply {
  int status = 200;
  std::string body;
  std::string retryAfter;  // sent as Retry-After unless empty
};

// A reply that judges the paper ACCEPT.
Reply accept() {
  boost::json::object message{{"role", "assistant"},
                              {"content", R"({"decision": "ACCEPT", "explanation": "Fits."})"}};
  boost::json::object reply{
      {"choices", boost::json::array{boost::json::object{{"message", message}}}}};
  return {200, boost::json::serialize(reply), ""};
}

// One request as the fake services saw it.
struct Seen {
  std::string title;  // of the paper in the prompt; empty for arXiv
  std::string userAgent;
  std::chrono::steady_clock::time_point at;
};

// A fake service whose replies come from a handler given the request number (from 0) and the
// paper title in the prompt.
class FakeService {
 public:
  using Handler = std::function<Reply(std::size_t number, const std::string& title)>;

  FakeService() {
    server_.routes().Post("/api/v1/chat/completions", [this](const auto& request, auto& response) {
      const auto body = boost::json::parse(request.body);
      const std::string prompt(body.at("messages").at(1).at("content").as_string());
      const auto from = prompt.find("Paper Title: ") + 13;
      answer(prompt.substr(from, prompt.find('\n', from) - from), request, response);
    });
    server_.routes().Get("/api/query", [this](const auto& request, auto& response) {
      answer("", request, response);
    });
    server_.start();
  }

  void handle(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  std::string url(const std::string& path) const { return server_.url(path); }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void answer(const std::string& title, const httplib::Request& request,
              httplib::Response& response) {
    std::lock_guard lock(mutex_);
    const std::size_t number = seen_.size();
    seen_.push_back(
        {title, request.get_header_value("User-Agent"), std::chrono::steady_clock::now()});
    const Reply reply = handler_(number, title);
    response.status = reply.status;
    if (!reply.retryAfter.empty()) {
      response.set_header("Retry-After", reply.retryAfter);
    }
    response.set_content(reply.body, "application/json");
  }

  testing_support::TestServer server_;
  mutable std::mutex mutex_;
  Handler handler_ = [](std::size_t, const std::string&) { return accept(); };
  std::vector<Seen> seen_;
};

std::string atomFeed(int entries) {
  std::string feed = "<feed xmlns=\"http://www.w3.org/2005/Atom\">";
  for (int i = 1; i <= entries; ++i) {
    feed += "<entry><id>http://arxiv.org/abs/2401.0000" + std::to_string(i) +
            "v1</id><title>Paper " + std::to_string(i) + "</title><summary>S.</summary></entry>";
  }
  return feed + "</feed>";
}

class FailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeTextFile(path("criteria.txt"), "Accept papers on reliability.\n");
    arxiv_.handle([](std::size_t, const std::string&) { return Reply{200, atomFeed(2), ""}; });
  }

  testing_support::ProcessResult quorlane(const std::vector<std::string>& args) {
    testing_support::ProcessOptions options;
    options.workingDirectory = dir_.path();
    options.environment = {{"OPENROUTER_API_KEY", kKey},
                           {"QUORLANE_OPENROUTER_URL", openrouter_.url("/api/v1/chat/completions")},
                           {"QUORLANE_ARXIV_API_URL", arxiv_.url("/api/query")}};
    options.unset = {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"};
    auto result = testing_support::runProcess(QUORLANE_BINARY, args, options);
    EXPECT_EQ(result.out.find(kKey), std::string::npos);
    EXPECT_EQ(result.err.find(kKey), std::string::npos);
    return result;
  }

  testing_support::ProcessResult arxivRun() {
    return quorlane({"-search", "cs.AI", "-start", "20240101", "-end", "20240131", "-criteria",
                     "criteria.txt"});
  }

  std::string path(const std::string& name) const { return dir_.file(name); }

  FakeService openrouter_;
  FakeService arxiv_;
  testing_support::ScopedTempDir dir_{"failure"};
};

// The arXiv service answers `failures` with `status` first, then a feed of two papers.
FakeService::Handler arxivFailing(int failures, int status, const std::string& retryAfter) {
  return [=](std::size_t number, const std::string&) {
    if (number < static_cast<std::size_t>(failures)) {
      return Reply{status, "busy", retryAfter};
    }
    return Reply{200, atomFeed(2), ""};
  };
}

TEST_F(FailureTest, BriefArxivTroubleIsWaitedOut) {
  arxiv_.handle(arxivFailing(2, 503, "1"));
  const auto result = arxivRun();
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  const std::string line = "[quorlane] arXiv request failed (status 503); retrying in 1s\n";
  const auto first = result.err.find(line);
  ASSERT_NE(first, std::string::npos) << result.err;
  EXPECT_NE(result.err.find(line, first + line.size()), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("[quorlane] Retrieved 2 papers from arXiv\n"), std::string::npos);
  const auto requests = arxiv_.seen();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_GE(requests[1].at - requests[0].at, 1s);
  EXPECT_GE(requests[2].at - requests[1].at, 1s);
  EXPECT_EQ(openrouter_.seen().size(), 2u);
}

TEST_F(FailureTest, ArxivTroubleThatLastsEndsTheRunAsBefore) {
  arxiv_.handle(arxivFailing(4, 503, "0"));
  const auto result = arxivRun();
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(arxiv_.seen().size(), 4u);
  EXPECT_TRUE(result.err.ends_with("[quorlane] arXiv fetch failed: unexpected status code: 503\n"))
      << result.err;
  EXPECT_FALSE(fileExists(path("papers.json")));
}

TEST_F(FailureTest, ArxivRefusingTheQueryIsNotRetried) {
  arxiv_.handle(arxivFailing(1, 400, "1"));
  const auto result = arxivRun();
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(arxiv_.seen().size(), 1u);
  EXPECT_EQ(result.err.find("retrying"), std::string::npos);
  EXPECT_TRUE(result.err.ends_with("[quorlane] arXiv fetch failed: unexpected status code: 400\n"))
      << result.err;
}

TEST_F(FailureTest, BothServicesAreToldWhoIsAsking) {
  const auto result = arxivRun();
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  const auto asked = arxiv_.seen();
  const auto judged = openrouter_.seen();
  ASSERT_EQ(asked.size(), 1u);
  ASSERT_EQ(judged.size(), 2u);
  EXPECT_EQ(asked[0].userAgent, kUserAgent);
  EXPECT_EQ(judged[0].userAgent, kUserAgent);
}

}  // namespace
}  // namespace quorlane
