/*
 * Drives HttpClient over real loopback connections, through send, which collects the reply, and
 * stream, which hands it to a sink. FakeServer runs httplib handlers for ordinary exchanges;
 * RawServer plays fixed bytes, or stays silent, for odd heads and broken connections. Where a
 * failure falls decides how it is reported: before the head the whole result is an error, while in
 * the body send still returns the status and partial body, with bodyError set. The fixture clears
 * the proxy variables first, so the machine's own environment has no influence.
 */
#include "base/http.hpp"

#include "raw_server.hpp"
#include "scoped.hpp"
#include "test_server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

namespace quorlane {
namespace {

using namespace std::chrono_literals;

std::string localUrl(int port, std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

using testing_support::RawServer;
using FakeServer = testing_support::TestServer;

// The socket is bound but never listens, and it is closed before the return, so a connection to
// this port is refused.
int unusedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and the system picks a free one; getsockname then reads back which,
  // in network byte order.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// Clears the proxy variables for one test and puts the old values back afterwards.
class ProxyVariables {
 public:
  ProxyVariables() {
    for (const char* name :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      // nullopt stands for a variable that is not set at all, as opposed to one set to an empty
      // value.
      cleared_.emplace_back(name, std::nullopt);
    }
  }

 private:
  // A list builds its elements in place and does not move them when it grows, so the guards need
  // be neither copyable nor movable.
  std::list<testing_support::ScopedEnv> cleared_;
};

class HttpClientTest : public ::testing::Test {
 protected:
  // Every test is bounded, so a fault shows as a failure and not as a hang.
  static HttpSettings quick() {
    // Tests that need a shorter limit change a copy of these settings, which leaves the other
    // bounds in force.
    HttpSettings settings;
    settings.totalTimeout = 10s;
    settings.connectTimeout = 5s;
    return settings;
  }

  // Each call makes a separate client, so a test about kept connections has to hold on to one.
  static std::shared_ptr<HttpClient> client(HttpSettings settings = quick()) {
    auto made = HttpClient::create(settings);
    EXPECT_TRUE(made.ok());
    return *made;
  }

  static HttpRequest get(std::string url) { return HttpRequest{"GET", std::move(url), {}, {}}; }

  // Set up before the test body runs, so a ScopedEnv in a body works on cleared variables and is
  // undone before the old values return.
  ProxyVariables proxyVariables_;
  Context::Ptr background_ = Context::background();
};

TEST_F(HttpClientTest, PostDeliversBodyBytesAndHeadersExactly) {
  // A server thread fills this in. It is read after send has returned, when the handler has long
  // finished.
  httplib::Request seen;
  FakeServer server([&](httplib::Server& s) {
    s.Post("/chat", [&](const httplib::Request& req, httplib::Response& res) {
      seen = req;
      res.set_content("reply", "application/json");
    });
  });
  std::string body;
  // Every byte value, and more than the 1 MiB past which libcurl would wait for 100-continue.
  for (int i = 0; i < (1 << 20) + 3000; ++i) {
    // The first byte is zero, so measuring the body as a C string would send nothing.
    body += static_cast<char>(i % 256);
  }
  HttpRequest request{"POST",
                      server.url("/chat"),
                      {{"Authorization", "Bearer sk-test"},
                       {"Content-Type", "application/json"},
                       {"HTTP-Referer", "https://example.org/home"},
                       {"X-Title", "Vantorel"}},
                      body};

  auto response = client()->send(*background_, request);

  ASSERT_TRUE(response.ok()) << response.error().message();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->statusLine, "200 OK");
  EXPECT_EQ(response->body, "reply");
  EXPECT_FALSE(response->bodyError.has_value());
  EXPECT_EQ(seen.method, "POST");
  // Compared as a bool so that a mismatch does not print a megabyte of binary data.
  EXPECT_TRUE(seen.body == body);
  EXPECT_EQ(seen.get_header_value("Authorization"), "Bearer sk-test");
  EXPECT_EQ(seen.get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(seen.get_header_value("HTTP-Referer"), "https://example.org/home");
  EXPECT_EQ(seen.get_header_value("X-Title"), "Vantorel");
  EXPECT_EQ(seen.get_header_value("Content-Length"), std::to_string(body.size()));
  // "Expect: 100-continue" would hold the body back until the server sends an interim reply.
  EXPECT_FALSE(seen.has_header("Expect"));
}

TEST_F(HttpClientTest, PostAddsNoContentTypeOfItsOwn) {
  httplib::Request seen;
  FakeServer server([&](httplib::Server& s) {
    s.Post("/", [&](const httplib::Request& req, httplib::Response&) { seen = req; });
  });
  auto response = client()->send(*background_, {"POST", server.url("/"), {}, "a=b"});
  ASSERT_TRUE(response.ok()) << response.error().message();
  EXPECT_EQ(seen.body, "a=b");
  // Left alone, libcurl labels a POST body as application/x-www-form-urlencoded, so the client has
  // to suppress that header when the request names none.
  EXPECT_FALSE(seen.has_header("Content-Type"));
}

TEST_F(HttpClientTest, ReusesItsConnectionForTheNextRequest) {
  FakeServer server([](httplib::Server& s) {
    s.Get("/", [](const httplib::Request& req, httplib::Response& res) {
      // The reply is the client's own port number, so two equal bodies mean that both requests
      // used one connection.
      res.set_content(std::to_string(req.remote_port), "text/plain");
    });
  });
  auto http = client();
  auto first = http->send(*background_, get(server.url("/")));
  auto second = http->send(*background_, get(server.url("/")));
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->body, second->body);
}

TEST_F(HttpClientTest, StatusLineKeepsTheReasonPhraseAsReceived) {
  struct Case {
    std::string line;
    long status;
    std::string statusLine;
  };
  // The expected text is the code, one blank and the phrase exactly as sent. A missing phrase
  // leaves "429 " with the blank, and additional blanks count as part of the phrase, as in "503
  // Slow  ".
  const Case cases[] = {
      {"HTTP/1.1 429 Too Many Requests", 429, "429 Too Many Requests"},
      {"HTTP/1.1 200 Fine By Me", 200, "200 Fine By Me"},
      {"HTTP/1.1 429", 429, "429 "},  // no phrase: none is made up
      {"HTTP/1.1 599 ", 599, "599 "},
      {"HTTP/1.1 503  Slow  ", 503, "503  Slow  "},
      // Blanks after the version are skipped; the phrase starts after the one blank that
      // follows the code.
      {"HTTP/1.1  401 Unauthorized", 401, "401 Unauthorized"},
      {"HTTP/1.1   402 Payment Required", 402, "402 Payment Required"},
      {"HTTP/1.1 401\tUnauthorized", 401, "401 "},  // a tab is no separator
  };
  for (const auto& c : cases) {
    // The length lets the client finish after two bytes without waiting for the connection to
    // close.
    RawServer server(c.line + "\r\nContent-Length: 2\r\n\r\nhi");
    auto response = client()->send(*background_, get(server.url()));
    ASSERT_TRUE(response.ok()) << c.line << ": " << response.error().message();
    EXPECT_EQ(response->status, c.status) << c.line;
    EXPECT_EQ(response->statusLine, c.statusLine) << c.line;
    EXPECT_EQ(response->body, "hi") << c.line;
  }
  // After the code a tab merely costs the phrase, but directly after the version it makes the
  // whole exchange fail.
  RawServer tabbed("HTTP/1.1\t401 Unauthorized\r\nContent-Length: 2\r\n\r\nhi");
  EXPECT_FALSE(client()->send(*background_, get(tabbed.url())).ok());
}

TEST_F(HttpClientTest, HeadersAreThoseOfTheFinalHead) {
  // The interim 100 head comes first and has headers of its own, which must be gone by the time
  // the 503 head is reported.
  RawServer server(
      "HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\n"
      "HTTP/1.1 503 Service Unavailable\r\nretry-after:   7 \r\nX-Twice: a\r\nX-Twice: b\r\n"
      "Content-Length: 0\r\n\r\n");
  auto response = client()->send(*background_, get(server.url()));
  ASSERT_TRUE(response.ok()) << response.error().message();
  // Names match whatever their case, and the blanks around the value are trimmed, so "   7 " gives
  // "7".
  EXPECT_EQ(findHeader(response->headers, "Retry-After"), "7");
  // Of two headers with the same name the first one wins.
  EXPECT_EQ(findHeader(response->headers, "x-twice"), "a");
  EXPECT_FALSE(findHeader(response->headers, "X-Interim"));

  std::optional<std::string> seen;
  HttpBodySink sink;
  sink.onHeaders = [&](const HttpHeaders& headers) {
    // "none" tells a callback that ran without finding the header from one that did not run, which
    // leaves seen empty.
    seen = std::string(findHeader(headers, "Retry-After").value_or("none"));
  };
  ASSERT_TRUE(client()->stream(*background_, get(server.url()), sink).ok());
  EXPECT_EQ(seen, "7");
}

TEST(RetryAfterTest, ReadsSecondsAndHttpDates) {
  // Sun, 06 Nov 1994 08:49:37 GMT
  const WallTime now = std::chrono::system_clock::from_time_t(784111777);
  struct Case {
    std::string value;
    std::optional<Duration> wait;
  };
  // The dates cover the three forms HTTP allows, each 30 seconds after now: 08:50:07 less
  // 08:49:37. A date in the past gives a wait of zero, not a negative one. Signs, fractions and
  // trailing words give no value, which is different from a wait of zero.
  const Case cases[] = {
      {"120", 120s},
      {" 0 ", 0s},
      {"007", 7s},
      {"99999999999999999999999", 86400s},  // a day stands for anything longer
      {"Sun, 06 Nov 1994 08:50:07 GMT", 30s},
      {"Sunday, 06-Nov-94 08:50:07 GMT", 30s},
      {"Sun Nov  6 08:50:07 1994", 30s},
      {"Sun, 06 Nov 1994 08:00:00 GMT", 0s},  // already past
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"12 apples", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseRetryAfter(c.value, now), c.wait) << c.value;
  }
}

TEST_F(HttpClientTest, FollowsAtMostTenRedirects) {
  FakeServer server([](httplib::Server& s) {
    // Each hop redirects to the next lower number, so /hop/N takes N redirects to arrive.
    s.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const int left = std::stoi(req.matches[1]);
      if (left == 0) {
        res.set_content("arrived", "text/plain");
      } else {
        res.set_redirect("/hop/" + std::to_string(left - 1));  // relative, 302
      }
    });
  });
  struct Case {
    int redirects;
    bool arrives;
  };
  // Ten is the last count that arrives, and eleven the first that fails.
  for (const Case c : {Case{2, true}, Case{10, true}, Case{11, false}}) {
    auto response =
        client()->send(*background_, get(server.url("/hop/" + std::to_string(c.redirects))));
    if (c.arrives) {
      ASSERT_TRUE(response.ok()) << c.redirects << ": " << response.error().message();
      EXPECT_EQ(response->status, 200);
      EXPECT_EQ(response->body, "arrived");
    } else {
      ASSERT_FALSE(response.ok()) << c.redirects;
      // From /hop/11 the tenth redirect leads to /hop/1. The eleventh, to /hop/0, is refused, and
      // the error names that address although it was not fetched.
      EXPECT_EQ(response.error().message(),
                "Get \"" + server.url("/hop/0") + "\": stopped after 10 redirects");
      EXPECT_EQ(response.error().kind(), ErrorKind::other);
    }
  }
}

TEST_F(HttpClientTest, RedirectedPostKeepsItsBodyOnlyFor307And308) {
  std::vector<std::string> seen;
  FakeServer server([&](httplib::Server& s) {
    s.Post(R"(/moved/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      // The status code is taken from the path, so one handler serves all five cases.
      res.set_redirect("/target", std::stoi(req.matches[1]));
    });
    auto record = [&](const httplib::Request& req, httplib::Response&) {
      // The blank is written even without a body, so "GET " shows that the payload was dropped
      // along with the method.
      seen.push_back(req.method + " " + req.body);
    };
    s.Get("/target", record);
    s.Post("/target", record);
  });
  auto http = client();
  for (int code : {301, 302, 303, 307, 308}) {
    auto response = http->send(
        *background_, {"POST", server.url("/moved/" + std::to_string(code)), {}, "payload"});
    ASSERT_TRUE(response.ok()) << code << ": " << response.error().message();
  }
  // In the order of the loop: 301, 302 and 303 turn the POST into a GET without a body, while 307
  // and 308 repeat it unchanged.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"GET ", "GET ", "GET ", "POST payload", "POST payload"}));
}

TEST_F(HttpClientTest, CredentialsStayWithTheOriginOfTheRequest) {
  // Each vector is declared before the server that fills it, so it outlives the handlers. Server b
  // comes before a, because a's redirect needs b's address.
  std::vector<httplib::Request> atB;
  FakeServer b([&](httplib::Server& s) {
    s.Get("/landing", [&](const httplib::Request& req, httplib::Response&) { atB.push_back(req); });
  });
  std::vector<httplib::Request> atA;
  FakeServer a([&](httplib::Server& s) {
    s.Get("/away", [&](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(b.url("/landing"));
    });
    s.Get("/stay",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/landing"); });
    s.Get("/landing", [&](const httplib::Request& req, httplib::Response&) { atA.push_back(req); });
  });
  const std::vector<std::pair<std::string, std::string>> headers{
      {"Authorization", "Bearer sk-secret"}, {"X-Title", "Vantorel"}};
  auto http = client();

  // This request leaves for b, the next one is redirected within a. Both send the same headers, so
  // a difference on arrival comes from the redirect.
  ASSERT_TRUE(http->send(*background_, {"GET", a.url("/away"), headers, {}}).ok());
  ASSERT_TRUE(http->send(*background_, {"GET", a.url("/stay"), headers, {}}).ok());

  ASSERT_EQ(atB.size(), 1u);
  EXPECT_FALSE(atB[0].has_header("Authorization"));  // another port is another server
  // Ordinary headers do follow to the other server; just the credentials are held back.
  EXPECT_EQ(atB[0].get_header_value("X-Title"), "Vantorel");
  ASSERT_EQ(atA.size(), 1u);
  EXPECT_EQ(atA[0].get_header_value("Authorization"), "Bearer sk-secret");
}

TEST_F(HttpClientTest, ServerThatNeverAnswersEndsAtTheContextDeadline) {
  RawServer silent;
  // This clock is not advanced, so its context does not expire by itself. The exchange has to end
  // after 200ms of real time and still be reported as the context's deadline.
  FakeClock fake;
  // A real and a fake clock: the time the context has left caps the exchange either way.
  const Context::Ptr contexts[] = {Context::withTimeout(background_, 200ms),
                                   Context::withTimeout(Context::background(fake), 200ms)};
  for (const auto& ctx : contexts) {
    auto response = client()->send(*ctx, get(silent.url()));
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().message(),
              "Get \"" + silent.url() + "\": context deadline exceeded");
    EXPECT_TRUE(response.error().isDeadline());
  }
  // The request did go out, so the failure came while waiting for an answer and not while
  // connecting.
  EXPECT_NE(silent.received().find("GET / HTTP/1.1"), std::string::npos);
}

TEST_F(HttpClientTest, TotalTimeoutIsADeadlineFailure) {
  RawServer silent;
  HttpSettings settings = quick();
  settings.totalTimeout = 200ms;
  auto response = client(settings)->send(*background_, get(silent.url()));
  ASSERT_FALSE(response.ok());
  EXPECT_TRUE(response.error().isDeadline());
  EXPECT_TRUE(response.error().message().starts_with("Get \"" + silent.url() + "\": "))
      << response.error().message();
  // The client's own limit ran out here, not the context's. Both count as a deadline, but the text
  // must not blame the context.
  EXPECT_EQ(response.error().message().find("context"), std::string::npos);
}

TEST_F(HttpClientTest, ContextThatHasEndedFailsWithoutConnecting) {
  // This server would answer with success, so a request that slipped through would make the call
  // succeed.
  RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  FakeClock fake;
  auto expired = Context::withTimeout(Context::background(fake), 1s);
  fake.advance(2s);
  auto canceled = Context::withCancel(background_);
  canceled->cancel();
  struct Case {
    Context::Ptr ctx;
    ErrorKind kind;
    std::string cause;
  };
  for (const auto& c : {Case{expired, ErrorKind::deadline, "context deadline exceeded"},
                        Case{canceled, ErrorKind::canceled, "context canceled"}}) {
    auto response = client()->send(*c.ctx, {"POST", server.url(), {}, "x"});
    ASSERT_FALSE(response.ok());
    // The method is written as "Post" in front of the quoted address, followed by the reason the
    // context ended.
    EXPECT_EQ(response.error().message(), "Post \"" + server.url() + "\": " + c.cause);
    EXPECT_TRUE(response.error().is(c.kind));
  }
  // The context is checked before the client connects, so the server has seen nobody.
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(HttpClientTest, CancelDuringTheExchangeAbortsIt) {
  RawServer silent;
  auto ctx = Context::withCancel(background_);
  std::thread canceller([&] {
    // Waiting for the request makes the cancel fall in the middle of the exchange; sooner, it
    // would test the check before connecting.
    silent.waitForRequest();
    ctx->cancel();
  });
  auto response = client()->send(*ctx, get(silent.url()));
  // Joined before the first assertion that can leave the test, because destroying a running
  // std::thread ends the program.
  canceller.join();
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().message(), "Get \"" + silent.url() + "\": context canceled");
  EXPECT_TRUE(response.error().is(ErrorKind::canceled));
  EXPECT_FALSE(response.error().isDeadline());
}

TEST_F(HttpClientTest, StalledTlsHandshakeIsATimeoutButNoDeadline) {
  RawServer silent;  // accepts the connection, never answers the ClientHello
  HttpSettings settings = quick();
  // Far below the 10s total, so the handshake limit is the one that runs out.
  settings.tlsHandshakeTimeout = 300ms;
  auto response = client(settings)->send(*background_, {"POST", silent.httpsUrl(), {}, "{}"});
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().message(),
            "Post \"" + silent.httpsUrl() + "\": TLS handshake timeout");
  // A kind of its own: the context still has time left, so isDeadline must stay false.
  EXPECT_TRUE(response.error().is(ErrorKind::timeout));
  EXPECT_FALSE(response.error().isDeadline());
}

TEST_F(HttpClientTest, RefusedConnectionIsAConnectionFailure) {
  const std::string url = localUrl(unusedPort(), "/");
  auto response = client()->send(*background_, get(url));
  ASSERT_FALSE(response.ok());
  EXPECT_TRUE(response.error().message().starts_with("Get \"" + url + "\": "));
  // kind() speaks for the outer error, which adds the method and address. The connection kind sits
  // on its cause.
  EXPECT_EQ(response.error().kind(), ErrorKind::other);
  ASSERT_NE(response.error().cause(), nullptr);
  EXPECT_EQ(response.error().cause()->kind(), ErrorKind::connection);
  EXPECT_FALSE(response.error().isDeadline());
}

TEST_F(HttpClientTest, ServerThatHangsUpWithoutAReplyIsAConnectionFailure) {
  RawServer server("");
  auto response = client()->send(*background_, get(server.url()));
  ASSERT_FALSE(response.ok());
  // Losing the connection before a head arrives is the same kind of failure as being refused one.
  EXPECT_TRUE(response.error().is(ErrorKind::connection)) << response.error().message();
}

TEST_F(HttpClientTest, HeaderValueThatWouldSplitTheRequestIsRefused) {
  RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  auto response = client()->send(
      *background_, {"GET", server.url(), {{"Authorization", "Bearer k\r\nX-Evil: 1"}}, {}});
  ASSERT_FALSE(response.ok());
  // The message gives the header's name but leaves out its value, which here holds a credential.
  EXPECT_EQ(response.error().message(),
            "Get \"" + server.url() + "\": invalid header field value for \"Authorization\"");
  // Refused before connecting, so no part of the request was sent.
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(HttpClientTest, StreamsChunksAsTheyArriveAfterTheStatus) {
  const std::vector<std::string> pieces{"<feed>", "<entry/>", "</feed>"};
  // Guards deliveredCount, which the client's callback raises and the server's thread waits on.
  std::mutex mutex;
  std::condition_variable delivered;
  std::size_t deliveredCount = 0;
  bool serverWaitedInVain = false;
  FakeServer server([&](httplib::Server& s) {
    s.Get("/feed", [&](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(
          "application/atom+xml", [&](size_t, httplib::DataSink& sink) {
            for (std::size_t i = 0; i < pieces.size(); ++i) {
              sink.write(pieces[i].data(), pieces[i].size());
              // The next piece goes out only once the client has handed this one on.
              std::unique_lock lock(mutex);
              // After piece i the server waits until more than i chunks have arrived: after piece
              // 0 for a count of 1. A client that collected the whole body first would leave it
              // waiting the full 5s and set the flag.
              if (!delivered.wait_for(lock, 5s, [&] { return deliveredCount > i; })) {
                serverWaitedInVain = true;
              }
            }
            sink.done();
            return true;
          });
    });
  });
  std::vector<std::string> events;
  HttpBodySink sink{[&](long status) {
                      events.push_back("status " + std::to_string(status));
                      // Returning true asks for the body to follow.
                      return true;
                    },
                    [&](std::string_view chunk) -> Status {
                      events.push_back(std::string(chunk));
                      std::lock_guard lock(mutex);
                      ++deliveredCount;
                      delivered.notify_all();
                      return {};
                    }};

  auto status = client()->stream(*background_, get(server.url("/feed")), sink);

  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(*status, 200);
  EXPECT_FALSE(serverWaitedInVain);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), "status 200");
  std::string body;
  // The pieces are joined before comparing, since chunks need not be cut where the server cut its
  // writes.
  for (std::size_t i = 1; i < events.size(); ++i) {
    body += events[i];
  }
  EXPECT_EQ(body, "<feed><entry/></feed>");
}

TEST_F(HttpClientTest, StatusRefusedByTheSinkLeavesTheBodyUnread) {
  FakeServer server([](httplib::Server& s) {
    s.Get("/busy", [](const httplib::Request&, httplib::Response& res) {
      res.status = 503;
      res.set_content(std::string(200000, 'x'), "text/plain");
    });
    s.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("fine", "text/plain");
    });
  });
  auto http = client();
  long seenStatus = 0;
  bool dataArrived = false;
  HttpBodySink sink{[&](long status) {
                      seenStatus = status;
                      // Returning false declines the body. That is a choice and not a failure, so
                      // stream still succeeds and returns the 503.
                      return false;
                    },
                    [&](std::string_view) -> Status {
                      dataArrived = true;
                      return {};
                    }};

  auto status = http->stream(*background_, get(server.url("/busy")), sink);

  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(*status, 503);
  EXPECT_EQ(seenStatus, 503);
  EXPECT_FALSE(dataArrived);
  auto next = http->send(*background_, get(server.url("/ok")));  // the client is still usable
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->body, "fine");
}

TEST_F(HttpClientTest, EmptyBodyStillReportsItsStatus) {
  FakeServer server([](httplib::Server& s) {
    // A 204 has no body, so the status has to be reported from the head and cannot wait for the
    // first chunk.
    s.Get("/", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  });
  std::vector<long> statuses;
  int chunks = 0;
  HttpBodySink sink{[&](long status) {
                      statuses.push_back(status);
                      return true;
                    },
                    [&](std::string_view) -> Status {
                      ++chunks;
                      return {};
                    }};
  auto status = client()->stream(*background_, get(server.url("/")), sink);
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(*status, 204);
  // Exactly one entry: the status is reported once, even though no data follows it.
  EXPECT_EQ(statuses, std::vector<long>{204});
  EXPECT_EQ(chunks, 0);
}

TEST_F(HttpClientTest, SinkErrorIsReturnedUnchanged) {
  FakeServer server([](httplib::Server& s) {
    s.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<not-xml", "text/xml");
    });
  });
  // Without a status callback the body is delivered as if it had been accepted.
  HttpBodySink sink{nullptr, [](std::string_view) -> Status {
                      return Error("XML syntax error on line 1", ErrorKind::other);
                    }};
  auto status = client()->stream(*background_, get(server.url("/")), sink);
  ASSERT_FALSE(status.ok());
  // No method or address is put in front and there is no cause, so a caller can tell its own
  // sink's error from a failure of the transfer.
  EXPECT_EQ(status.error().message(), "XML syntax error on line 1");
  EXPECT_EQ(status.error().cause(), nullptr);
}

TEST_F(HttpClientTest, BodyCutShortIsABodyErrorAfterTheHead) {
  struct Case {
    RawServer::After after;
    ErrorKind kind;
  };
  // Closed mid-body, and stalled mid-body until the context's deadline.
  for (const Case c : {Case{RawServer::After::close, ErrorKind::other},
                       Case{RawServer::After::hold, ErrorKind::deadline}}) {
    // The head promises 100 bytes and 3 arrive. Whether the server then closes or holds the
    // connection decides the kind of the error.
    RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", c.after);
    auto ctx = Context::withTimeout(background_, 300ms);

    auto response = client()->send(*ctx, get(server.url()));
    // The head had arrived, so send succeeds and keeps "abc"; the failure is found in bodyError
    // alone.
    ASSERT_TRUE(response.ok()) << response.error().message();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "abc");
    ASSERT_TRUE(response->bodyError.has_value());
    EXPECT_TRUE(response->bodyError->message().starts_with("Get \"" + server.url() + "\": "));
    EXPECT_TRUE(response->bodyError->is(c.kind)) << response->bodyError->message();

    // A fresh context, because the stalled case has used up the first one's 300ms.
    auto streamCtx = Context::withTimeout(background_, 300ms);
    std::string streamed;
    HttpBodySink sink{nullptr, [&](std::string_view chunk) -> Status {
                        streamed += chunk;
                        return {};
                      }};
    auto status = client()->stream(*streamCtx, get(server.url()), sink);
    // Unlike send, stream has no response to attach the failure to, so it becomes the result. What
    // the sink has already received is not taken back.
    ASSERT_FALSE(status.ok());
    EXPECT_TRUE(status.error().is(c.kind)) << status.error().message();
    EXPECT_EQ(streamed, "abc");
  }
}

// The proxy gives one fixed reply to whatever it is asked, so the body "proxied" shows which way a
// request went. Names under .invalid do not resolve, so a request for one that goes direct must
// fail.
class HttpProxyTest : public HttpClientTest {
 protected:
  static HttpSettings fromEnvironment() {
    HttpSettings settings = quick();
    settings.proxyFromEnvironment = true;
    return settings;
  }
  RawServer proxy_{"HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nproxied"};
  // Name resolution of a made-up host fails, or would wait for an unreachable resolver.
  Context::Ptr shortCtx_ = Context::withTimeout(background_, 1s);
};

TEST_F(HttpProxyTest, ProxyFromTheEnvironmentGetsTheAbsoluteUrl) {
  for (const char* variable : {"HTTP_PROXY", "http_proxy"}) {
    // Set for one round of the loop, so each spelling is tried without the other.
    const testing_support::ScopedEnv proxy(variable, proxy_.url());
    auto response =
        client(fromEnvironment())->send(*shortCtx_, get("http://example.invalid/api/query"));
    ASSERT_TRUE(response.ok()) << variable << ": " << response.error().message();
    EXPECT_EQ(response->body, "proxied");
  }
  const std::string seen = proxy_.received();
  // A proxy is given the full address in the request line, while Host still names the server
  // behind it.
  EXPECT_TRUE(seen.starts_with("GET http://example.invalid/api/query HTTP/1.1\r\n")) << seen;
  EXPECT_NE(seen.find("Host: example.invalid\r\n"), std::string::npos);
  // Each round makes its own client, so there is one connection per variable.
  EXPECT_EQ(proxy_.connections(), 2);
}

TEST_F(HttpProxyTest, UppercaseVariableComesFirst) {
  RawServer other{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nother"};
  const testing_support::ScopedEnv upper("HTTP_PROXY", proxy_.url());
  // Both variables are set, each to a proxy with its own reply, so the body tells which was used.
  const testing_support::ScopedEnv lower("http_proxy", other.url());
  auto response = client(fromEnvironment())->send(*shortCtx_, get("http://example.invalid/"));
  ASSERT_TRUE(response.ok()) << response.error().message();
  EXPECT_EQ(response->body, "proxied");
  EXPECT_EQ(other.connections(), 0);
}

TEST_F(HttpProxyTest, HostsThatBypassTheProxyGoDirect) {
  FakeServer local([](httplib::Server& s) {
    s.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("direct", "text/plain");
    });
  });
  const testing_support::ScopedEnv proxy("HTTP_PROXY", proxy_.url());
  const testing_support::ScopedEnv bypass("NO_PROXY", "example.invalid");
  auto http = client(fromEnvironment());

  // Failure is the expected outcome: the bypassed name is looked up directly and does not resolve.
  EXPECT_FALSE(http->send(*shortCtx_, get("http://example.invalid/")).ok());
  auto loopback = http->send(*background_, get(local.url("/")));  // never through a proxy
  ASSERT_TRUE(loopback.ok()) << loopback.error().message();
  EXPECT_EQ(loopback->body, "direct");
  EXPECT_EQ(proxy_.connections(), 0);
}

TEST_F(HttpProxyTest, ProxyVariablesAreIgnoredUnlessAskedFor) {
  const testing_support::ScopedEnv upper("HTTP_PROXY", proxy_.url());
  const testing_support::ScopedEnv lower("http_proxy", proxy_.url());
  // libcurl reads http_proxy on its own, so a client with default settings has to switch that off
  // for this request to miss the proxy.
  EXPECT_FALSE(client()->send(*shortCtx_, get("http://example.invalid/")).ok());
  EXPECT_EQ(proxy_.connections(), 0);
}

}  // namespace
}  // namespace quorlane
