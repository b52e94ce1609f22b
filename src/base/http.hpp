#pragma once

#include "base/context.hpp"
#include "base/error.hpp"

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorlane {

// How one HTTP client (one connection pool) behaves. A zero leaves the limit off (total,
// TLS handshake, keep-alive) or keeps libcurl's default (connect 300 s, idle age 118 s).
struct HttpSettings {
  std::chrono::milliseconds totalTimeout{0};  // a whole exchange: connect, send, head and body
  std::chrono::milliseconds connectTimeout{0};
  std::chrono::seconds keepaliveInterval{0};  // TCP keep-alive probes; zero leaves them off
  std::chrono::milliseconds tlsHandshakeTimeout{0};
  std::chrono::seconds idleConnectionTimeout{0};
  long maxIdleConnections{0};  // zero keeps libcurl's default
  long maxRedirects{10};       // one more redirect than this fails the request
  bool http1Only{true};
  // Take a proxy from HTTP_PROXY/http_proxy (HTTPS_PROXY/https_proxy for https URLs), read when
  // the client is created, instead of using none. NO_PROXY/no_proxy hosts and loopback bypass it.
  bool proxyFromEnvironment{false};
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The value of the first header named `name` (any letter case), if there is one.
std::optional<std::string_view> findHeader(const HttpHeaders& headers, std::string_view name);

// How long a Retry-After value asks to wait: delta-seconds, or an HTTP date measured from `now`
// (zero once it has passed). Nothing for a value that is neither, a negative number included.
std::optional<Duration> parseRetryAfter(std::string_view value, WallTime now);

struct HttpRequest {
  std::string method{"GET"};
  std::string url;
  HttpHeaders headers;
  std::string body;
};

struct HttpResponse {
  long status{0};
  std::string statusLine;  // "429 Too Many Requests": the code, a blank and the reason phrase
  HttpHeaders headers;     // of the final head, in the order received, values trimmed
  std::string body;
  std::size_t bodySize{0};  // bytes received, also those that were not kept in `body`
  // Set when the head arrived but reading the body failed (for example a time-out mid-body).
  std::optional<Error> bodyError;
};

// How much of a reply's body `send` keeps.
struct BodyPolicy {
  std::size_t keep{std::numeric_limits<std::size_t>::max()};
  // When set, a longer body cuts the transfer there and becomes `bodyError` with this text;
  // when empty, the rest is read and only counted.
  std::string overflowError;
};

// Receives a streamed reply: the status first, then the body as it arrives.
struct HttpBodySink {
  // Called once with the final status code; returning false stops the transfer unread.
  std::function<bool(long status)> onStatus;
  // Called for each piece of body; an error stops the transfer and is returned as is.
  std::function<Status(std::string_view chunk)> onData;
  // Called once with the headers of the final head, just before `onStatus`.
  std::function<void(const HttpHeaders& headers)> onHeaders = nullptr;
};

// One libcurl easy handle in its own multi handle, which holds the connection pool, with fixed
// settings; one request at a time. Every request is bound to a context: the time left until its
// deadline caps the exchange and a cancelled context aborts it. Failures read `Post "URL": cause`
// and keep the cause; deadline expiries (the context's deadline, the total time-out, the connect
// time-out) have kind `deadline`, a cancelled context kind `canceled`, and the TLS handshake
// limit kind `timeout` with a message containing "timeout". A failure that never had a
// connection to the service (refused, no such host, no route, a failed TLS handshake, the
// connect time-out) is also of kind `unreachable`. Redirects are followed; credential
// headers (Authorization, Cookie) go only to the scheme, host and port of the first request.
class HttpClient {
 public:
  static Result<std::shared_ptr<HttpClient>> create(HttpSettings settings);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole body. An error means no response head arrived.
  // `policyFor`, when given, chooses by the final status how much of the body is kept.
  Result<HttpResponse> send(const Context& ctx, const HttpRequest& request,
                            const std::function<BodyPolicy(long status)>& policyFor = {});

  // Sends the request and streams the reply into `sink`. Returns the final status code, or
  // the failure; an error from `onData` is returned unchanged.
  Result<long> stream(const Context& ctx, const HttpRequest& request, HttpBodySink& sink);

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorlane
