#include "base/http.hpp"

#include "base/curl_handles.hpp"
#include "base/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>

namespace quorlane {
namespace {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;
using std::chrono::milliseconds;

// How often a running transfer looks at its context; a cancel shows within this time.
constexpr milliseconds kPollInterval{50};
// A redirect reply's body is read up to this size so its connection can be reused.
constexpr std::size_t kRedirectBodyLimit = 2048;
constexpr const char* kLoopbackHosts = "localhost,127.0.0.0/8,::1";

// ---- Messages ----------------------------------------------------------------------------

std::string_view standard_reason(long code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

// "429 Too Many Requests" from the raw line "HTTP/1.1 429 Too Many Requests". A reply without
// a reason phrase (HTTP/2 has none) gets the standard one.
std::string status_text(long code, std::string_view line) {
  std::string_view reason;
  if (auto first = line.find(' '); first != std::string_view::npos) {
    std::string_view rest = line.substr(first + 1);
    if (auto second = rest.find(' '); second != std::string_view::npos) {
      reason = rest.substr(second + 1);
    }
  }
  if (reason.find_first_not_of(' ') == std::string_view::npos) {
    reason = standard_reason(code);
  }
  return reason.empty() ? std::to_string(code) : fmt::format("{} {}", code, reason);
}

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) {
    return std::nullopt;
  }
  std::string value(text);
  curl_free(text);
  return value;
}

curl::Url parse_url(const std::string& text) {
  curl::Url url(curl_url());
  if (url && curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    url.reset();
  }
  return url;
}

// A password inside a URL never reaches a message.
std::string shown_url(const std::string& text) {
  curl::Url url = parse_url(text);
  if (!url || !url_part(url.get(), CURLUPART_PASSWORD)) {
    return text;
  }
  curl_url_set(url.get(), CURLUPART_PASSWORD, "xxxxx", 0);
  return url_part(url.get(), CURLUPART_URL).value_or(text);
}

// "POST" becomes "Post", as in `Post "https://host/path": cause`.
std::string operation(std::string_view method, const std::string& url) {
  std::string op(method);
  for (std::size_t i = 0; i < op.size(); ++i) {
    const auto c = static_cast<unsigned char>(op[i]);
    op[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return op + " " + quote(shown_url(url));
}

// ---- Requests ----------------------------------------------------------------------------

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request on the way to its final reply; a redirect makes the next one.
struct Hop {
  std::string method;
  std::string url;
  std::string body;
  Headers headers;
  std::string first_method;  // messages name the method the caller asked for
};

Error hop_error(const Hop& hop, Error cause) {
  return Error::wrap(operation(hop.first_method, hop.url), std::move(cause));
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

bool is_token(std::string_view text) {
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           kSymbols.find(c) != std::string_view::npos;
  });
}

bool is_field_value(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

// Names and values that would break the request line or let a value start a new header.
// Messages name the header, never its value.
Status check_request(const Hop& hop) {
  if (!is_token(hop.method)) {
    return hop_error(hop, Error("invalid method"));
  }
  for (const auto& [name, value] : hop.headers) {
    if (!is_token(name)) {
      return hop_error(hop, Error("invalid header field name"));
    }
    if (!is_field_value(value)) {
      return hop_error(hop, Error(fmt::format("invalid header field value for {}", quote(name))));
    }
  }
  return {};
}

bool is_https(std::string_view url) {
  return equals_ignoring_case(url.substr(0, 6), "https:");
}

bool has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& header) { return equals_ignoring_case(header.first, name); });
}

bool sends_body(const std::string& method) {
  return method != "GET" && method != "HEAD";
}

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const std::string& text) {
  curl::Url url = parse_url(text);
  if (!url) {
    return std::nullopt;
  }
  auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  auto host = url_part(url.get(), CURLUPART_HOST);
  auto port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) {
    return std::nullopt;
  }
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
  };
  return Origin{lower(*scheme), lower(*host), *port};
}

bool is_credential(std::string_view name) {
  for (std::string_view secret : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) {
    if (equals_ignoring_case(name, secret)) {
      return true;
    }
  }
  return false;
}

bool is_followed_redirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// The request a redirect leads to. 307 and 308 repeat the method and body; the others turn
// anything but GET and HEAD into a GET without body. Credentials go only to the origin of the
// first request, so a redirect elsewhere cannot collect them.
Hop next_hop(const HttpRequest& first, const Hop& current, long code, std::string target) {
  Hop next;
  next.url = std::move(target);
  next.first_method = first.method;
  if (code == 307 || code == 308) {
    next.method = current.method;
    next.body = current.body;
  } else {
    next.method = sends_body(current.method) ? "GET" : current.method;
  }
  const auto from = origin_of(first.url);
  const auto to = origin_of(next.url);
  const bool same_origin = from && to && *from == *to;
  for (const auto& header : first.headers) {
    if (same_origin || !is_credential(header.first)) {
      next.headers.push_back(header);
    }
  }
  return next;
}

// ---- Proxies -----------------------------------------------------------------------------

struct ProxySettings {
  bool from_environment = false;
  std::string http;    // for http:// URLs; empty for none
  std::string https;   // for https:// URLs; empty for none
  std::string bypass;  // hosts reached directly, in libcurl's no-proxy syntax
};

std::string first_set(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
      return value;
    }
  }
  return {};
}

ProxySettings proxy_from_environment() {
  ProxySettings proxy;
  proxy.from_environment = true;
  proxy.http = first_set("HTTP_PROXY", "http_proxy");
  proxy.https = first_set("HTTPS_PROXY", "https_proxy");
  const std::string listed = first_set("NO_PROXY", "no_proxy");
  // "*" bypasses every host only when it stands alone; loopback traffic never goes through.
  proxy.bypass = listed == "*"    ? listed
                 : listed.empty() ? kLoopbackHosts
                                  : listed + "," + kLoopbackHosts;
  return proxy;
}

// ---- Time limits -------------------------------------------------------------------------

// The real-time ends of one exchange, across all its redirects.
struct Limits {
  std::optional<SteadyTime> total_end;
  milliseconds total{0};
  std::optional<SteadyTime> context_end;

  std::optional<Error> context_ended(const Context& ctx, SteadyTime now) const {
    if (auto err = ctx.err()) {
      return err;
    }
    if (context_end && now >= *context_end) {
      return deadline_exceeded_error();
    }
    return std::nullopt;
  }

  std::optional<Error> exhausted(const Context& ctx, SteadyTime now) const {
    if (auto err = context_ended(ctx, now)) {
      return err;
    }
    if (total_end && now >= *total_end) {
      return Error(fmt::format("operation timed out after {} milliseconds", total.count()),
                   ErrorKind::deadline);
    }
    return std::nullopt;
  }
};

long millis_until(SteadyTime end, SteadyTime now) {
  return std::max<long>(1, std::chrono::ceil<milliseconds>(end - now).count());
}

// libcurl has no limit for the TLS handshake alone. A transfer whose TCP connection stands
// (libcurl knows its local port) but that has neither finished TLS nor sent the request is in
// the handshake; the limit runs from the first time it is seen there.
class HandshakeWatch {
 public:
  HandshakeWatch(bool active, milliseconds limit) : active_(active), limit_(limit) {}

  // When the handshake in progress must have ended, or nothing if none is in progress.
  std::optional<SteadyTime> due(CURL* easy, SteadyTime now) {
    if (!active_ || !in_handshake(easy)) {
      return std::nullopt;
    }
    seen_ = std::min(seen_, now);
    return seen_ + limit_;
  }

 private:
  static bool in_handshake(CURL* easy) {
    long local_port = 0;
    curl_off_t secured = 0;
    curl_off_t sent = 0;
    curl_easy_getinfo(easy, CURLINFO_LOCAL_PORT, &local_port);
    curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &secured);
    curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &sent);
    return local_port > 0 && secured == 0 && sent == 0;
  }

  bool active_;
  milliseconds limit_;
  SteadyTime seen_ = SteadyTime::max();  // when the handshake was first seen
};

// The absolute URL a Location header leads to from `base`, as libcurl resolves it.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  curl::Url url = parse_url(base);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, location.c_str(),
                           CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return std::nullopt;
  }
  return url_part(url.get(), CURLUPART_URL);
}

std::string_view trimmed(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) {
    return {};
  }
  return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

// ---- One transfer ------------------------------------------------------------------------

// What libcurl's callbacks learn during one hop.
struct Transfer {
  CURL* easy = nullptr;
  const std::string* url = nullptr;
  HttpBodySink* sink = nullptr;
  std::string status_line;  // raw, without its line end
  std::string location;     // of the latest head
  bool head_done = false;
  long status = 0;
  std::optional<std::string> redirect_to;
  std::size_t redirect_body = 0;
  bool stopped_by_caller = false;
  std::optional<Error> sink_error;
  char errors[CURL_ERROR_SIZE] = {};

  // The end of a head: an interim 1xx head is skipped, a redirect is noted, and the final head
  // goes to the sink.
  bool finish_head() {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) {
      status_line.clear();
      location.clear();
      return true;
    }
    head_done = true;
    status = code;
    if (is_followed_redirect(code) && !location.empty()) {
      redirect_to = resolve_location(*url, location);
      if (redirect_to) {
        return true;
      }
    }
    stopped_by_caller = sink->on_status && !sink->on_status(code);
    return !stopped_by_caller;
  }

  std::size_t on_header(std::string_view line) {
    if (head_done) {
      return line.size();  // trailers
    }
    if (line.starts_with("HTTP/")) {
      status_line = line.substr(0, line.find_first_of("\r\n"));
    } else if (location.empty() && equals_ignoring_case(line.substr(0, 9), "Location:")) {
      location = trimmed(line.substr(9));
    } else if (line == "\r\n" || line == "\n") {
      return finish_head() ? line.size() : 0;
    }
    return line.size();
  }

  std::size_t on_body(std::string_view chunk) {
    if (redirect_to) {
      redirect_body += chunk.size();
      return redirect_body > kRedirectBodyLimit ? 0 : chunk.size();
    }
    if (!head_done || !sink->on_data) {
      return chunk.size();
    }
    Status status = sink->on_data(chunk);
    if (!status.ok()) {
      sink_error = std::move(status).error();
      return 0;
    }
    return chunk.size();
  }

  // Exceptions must not cross libcurl's C frames.
  template <typename F>
  std::size_t guarded(F&& call) {
    try {
      return call();
    } catch (const std::exception& e) {
      sink_error = Error(e.what());
    } catch (...) {
      sink_error = Error("unknown exception in an HTTP body callback");
    }
    return 0;
  }

  static std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* self) {
    auto& transfer = *static_cast<Transfer*>(self);
    return transfer.guarded([&] { return transfer.on_header({data, size * count}); });
  }
  static std::size_t body_callback(char* data, std::size_t size, std::size_t count, void* self) {
    auto& transfer = *static_cast<Transfer*>(self);
    return transfer.guarded([&] { return transfer.on_body({data, size * count}); });
  }
};

// Collects the first failing option so a hop is set up in one straight run.
struct OptionSetter {
  CURL* easy;
  CURLcode first_failure = CURLE_OK;

  template <typename T>
  void operator()(CURLoption option, T value) {
    const CURLcode code = curl_easy_setopt(easy, option, value);
    if (first_failure == CURLE_OK) {
      first_failure = code;
    }
  }
};

Error curl_error(CURLcode code, const char* details) {
  const ErrorKind kind = code == CURLE_OPERATION_TIMEDOUT ? ErrorKind::deadline : ErrorKind::other;
  return Error(*details != '\0' ? details : curl_easy_strerror(code), kind);
}

struct Reply {
  long status = 0;
  std::string status_line;
  std::optional<Error> body_error;
};

// How a hop ended: a reply, or a redirect to follow.
struct HopOutcome {
  std::optional<std::string> redirect_to;
  Reply reply;
};

// How libcurl's run ended: its result code, or the reason this side stopped it.
struct Finish {
  CURLcode code = CURLE_OK;
  std::optional<Error> interruption;
};

CURLcode result_of(CURLM* multi) {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg == CURLMSG_DONE) {
      return message->data.result;
    }
  }
  return CURLE_FAILED_INIT;
}

// Keeps libcurl from holding pointers into a finished hop's buffers.
struct ResetOnExit {
  CURL* easy;
  ~ResetOnExit() { curl_easy_reset(easy); }
};

// libcurl wants this once per process, before any handle exists.
struct GlobalInit {
  CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  ~GlobalInit() {
    if (code == CURLE_OK) {
      curl_global_cleanup();
    }
  }
};

}  // namespace

// ---- The client --------------------------------------------------------------------------

Status curl::ensure_global_init() {
  static const GlobalInit init;
  if (init.code != CURLE_OK) {
    return Error(fmt::format("failed to initialise libcurl: {}", curl_easy_strerror(init.code)));
  }
  return {};
}

struct HttpClient::Impl {
  HttpSettings settings;
  ProxySettings proxy;
  curl::Multi multi;  // owns the connection pool; declared first so it is destroyed last
  curl::Easy easy;

  Result<Reply> perform(const Context& ctx, const HttpRequest& request, HttpBodySink& sink) {
    Hop hop{request.method, request.url, request.body, request.headers, request.method};
    TRY(check_request(hop));
    const Limits limits = limits_for(ctx);
    for (long followed = 0;; ++followed) {
      TRY_ASSIGN(HopOutcome outcome, run_hop(ctx, limits, hop, sink));
      if (!outcome.redirect_to) {
        return std::move(outcome.reply);
      }
      hop = next_hop(request, hop, outcome.reply.status, std::move(*outcome.redirect_to));
      if (followed >= settings.max_redirects) {
        return hop_error(hop, Error(fmt::format("stopped after {} redirects", followed)));
      }
    }
  }

 private:
  Limits limits_for(const Context& ctx) const {
    const SteadyTime now = SteadyClock::now();
    Limits limits;
    if (settings.total_timeout.count() > 0) {
      limits.total = settings.total_timeout;
      limits.total_end = now + settings.total_timeout;
    }
    // The context's clock may be a fake one; the time it has left runs on the real clock here.
    if (auto deadline = ctx.deadline()) {
      limits.context_end = now + (*deadline - ctx.clock().now());
    }
    return limits;
  }

  Result<HopOutcome> run_hop(const Context& ctx, const Limits& limits, const Hop& hop,
                             HttpBodySink& sink) {
    if (auto why = limits.exhausted(ctx, SteadyClock::now())) {
      return hop_error(hop, *why);
    }
    Transfer transfer;
    transfer.easy = easy.get();
    transfer.url = &hop.url;
    transfer.sink = &sink;
    curl::Slist headers;
    const ResetOnExit reset{easy.get()};
    if (Status set = configure(hop, limits, transfer, headers); !set.ok()) {
      return hop_error(hop, std::move(set).error());
    }
    return conclude(hop, transfer, run(ctx, limits, hop));
  }

  Status configure(const Hop& hop, const Limits& limits, Transfer& transfer, curl::Slist& headers) {
    OptionSetter set{easy.get()};
    set(CURLOPT_URL, hop.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, transfer.errors);
    set(CURLOPT_HEADERFUNCTION, &Transfer::header_callback);
    set(CURLOPT_HEADERDATA, &transfer);
    set(CURLOPT_WRITEFUNCTION, &Transfer::body_callback);
    set(CURLOPT_WRITEDATA, &transfer);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (settings.http1_only) {
      set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    }
    set_limits(set, limits);
    set_proxy(set, hop);
    set_method(set, hop);
    if (!add_headers(hop, headers)) {
      return Error("out of memory for request headers");
    }
    set(CURLOPT_HTTPHEADER, headers.get());
    if (set.first_failure != CURLE_OK) {
      return Error(curl_easy_strerror(set.first_failure));
    }
    return {};
  }

  void set_limits(OptionSetter& set, const Limits& limits) const {
    if (limits.total_end) {
      set(CURLOPT_TIMEOUT_MS, millis_until(*limits.total_end, SteadyClock::now()));
    }
    if (settings.connect_timeout.count() > 0) {
      set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
    }
    if (settings.keepalive_interval.count() > 0) {
      const auto seconds = static_cast<long>(settings.keepalive_interval.count());
      set(CURLOPT_TCP_KEEPALIVE, 1L);
      set(CURLOPT_TCP_KEEPIDLE, seconds);
      set(CURLOPT_TCP_KEEPINTVL, seconds);
    }
    if (settings.idle_connection_timeout.count() > 0) {
      set(CURLOPT_MAXAGE_CONN, static_cast<long>(settings.idle_connection_timeout.count()));
    }
    if (settings.max_idle_connections > 0) {
      set(CURLOPT_MAXCONNECTS, settings.max_idle_connections);
    }
  }

  // An empty CURLOPT_PROXY also keeps libcurl from reading proxy variables by itself.
  void set_proxy(OptionSetter& set, const Hop& hop) const {
    if (!proxy.from_environment) {
      set(CURLOPT_PROXY, "");
      return;
    }
    set(CURLOPT_PROXY, (is_https(hop.url) ? proxy.https : proxy.http).c_str());
    set(CURLOPT_NOPROXY, proxy.bypass.c_str());
  }

  static void set_method(OptionSetter& set, const Hop& hop) {
    if (hop.method == "GET") {
      set(CURLOPT_HTTPGET, 1L);
    } else if (hop.method == "HEAD") {
      set(CURLOPT_NOBODY, 1L);
    } else {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
      set(CURLOPT_POSTFIELDS, hop.body.data());
      if (hop.method != "POST") {
        set(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
      }
    }
  }

  // The caller's headers, and nothing libcurl would add on its own for a body: no form
  // Content-Type and no "Expect: 100-continue" wait before large bodies.
  static bool add_headers(const Hop& hop, curl::Slist& list) {
    for (const auto& [name, value] : hop.headers) {
      // "Name;" is libcurl's way to send a header with an empty value.
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      if (!list.append(line.c_str())) {
        return false;
      }
    }
    if (!has_header(hop.headers, "Expect") && !list.append("Expect:")) {
      return false;
    }
    if (sends_body(hop.method) && !has_header(hop.headers, "Content-Type") &&
        !list.append("Content-Type:")) {
      return false;
    }
    return true;
  }

  Finish run(const Context& ctx, const Limits& limits, const Hop& hop) {
    if (CURLMcode added = curl_multi_add_handle(multi.get(), easy.get()); added != CURLM_OK) {
      return {CURLE_OK, Error(curl_multi_strerror(added))};
    }
    curl::Attachment attached(multi.get(), easy.get());
    HandshakeWatch watch(is_https(hop.url) && settings.tls_handshake_timeout.count() > 0,
                         settings.tls_handshake_timeout);
    for (;;) {
      int running = 0;
      if (CURLMcode code = curl_multi_perform(multi.get(), &running); code != CURLM_OK) {
        return {CURLE_OK, Error(curl_multi_strerror(code))};
      }
      if (running == 0) {
        return {result_of(multi.get()), std::nullopt};
      }
      const SteadyTime now = SteadyClock::now();
      if (auto why = limits.context_ended(ctx, now)) {
        return {CURLE_OK, std::move(why)};
      }
      const auto handshake_due = watch.due(easy.get(), now);
      if (handshake_due && now >= *handshake_due) {
        return {CURLE_OK, Error("TLS handshake timeout", ErrorKind::timeout)};
      }
      SteadyTime wake = now + kPollInterval;
      for (const auto& end : {limits.context_end, handshake_due}) {
        if (end) {
          wake = std::min(wake, *end);
        }
      }
      curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(millis_until(wake, now)), nullptr);
    }
  }

  // A failure before the final head is the request's error; after it, the reply carries it.
  static Result<HopOutcome> conclude(const Hop& hop, Transfer& transfer, Finish finish) {
    if (transfer.redirect_to) {
      // Whatever went wrong while skipping the redirect's body, the next hop starts afresh.
      return HopOutcome{std::move(transfer.redirect_to), Reply{transfer.status, {}, {}}};
    }
    std::optional<Error> cause = std::move(finish.interruption);
    if (!cause && finish.code != CURLE_OK) {
      cause = curl_error(finish.code, transfer.errors);
    }
    if (!transfer.head_done) {
      return hop_error(hop, cause ? *std::move(cause) : Error("no response head received"));
    }
    Reply reply{transfer.status, status_text(transfer.status, transfer.status_line), {}};
    if (transfer.sink_error) {
      reply.body_error = std::move(transfer.sink_error);
    } else if (cause && !transfer.stopped_by_caller) {
      reply.body_error = hop_error(hop, *std::move(cause));
    }
    return HopOutcome{std::nullopt, std::move(reply)};
  }
};

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpSettings settings) {
  TRY(curl::ensure_global_init());
  curl::Multi multi(curl_multi_init());
  curl::Easy easy(curl_easy_init());
  if (!multi || !easy) {
    return Error("failed to create HTTP client: libcurl could not allocate a handle");
  }
  if (settings.max_idle_connections > 0) {
    curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, settings.max_idle_connections);
  }
  ProxySettings proxy =
      settings.proxy_from_environment ? proxy_from_environment() : ProxySettings{};
  auto impl =
      std::make_unique<Impl>(Impl{settings, std::move(proxy), std::move(multi), std::move(easy)});
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::send(const Context& ctx, const HttpRequest& request) {
  HttpResponse response;
  HttpBodySink sink{nullptr, [&](std::string_view chunk) -> Status {
                      response.body.append(chunk);
                      return {};
                    }};
  TRY_ASSIGN(Reply reply, impl_->perform(ctx, request, sink));
  response.status = reply.status;
  response.status_line = std::move(reply.status_line);
  response.body_error = std::move(reply.body_error);
  return response;
}

Result<long> HttpClient::stream(const Context& ctx, const HttpRequest& request,
                                HttpBodySink& sink) {
  TRY_ASSIGN(Reply reply, impl_->perform(ctx, request, sink));
  if (reply.body_error) {
    return *std::move(reply.body_error);
  }
  return reply.status;
}

}  // namespace quorlane
