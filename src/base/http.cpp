#include "base/http.hpp"

#include "base/curl_handles.hpp"
#include "base/http_reasons.hpp"
#include "base/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <new>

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

// "429 Too Many Requests" from the raw line "HTTP/1.1 429 Too Many Requests": the code, a blank
// and the reason phrase exactly as received, also when it is empty ("HTTP/1.1 599" gives
// "599 "). The line is split as common HTTP clients split it: the blanks after the version are
// skipped, the code is the next three characters and the phrase the rest after one blank, so
// "HTTP/1.1  401 Unauthorized" gives "401 Unauthorized"; only a blank separates, never a tab.
// HTTP/2 and later carry no reason phrase, so their replies get the standard one.
std::string statusText(long code, std::string_view line) {
  if (!line.starts_with("HTTP/1.")) {
    return fmt::format("{} {}", code, standardReason(code));
  }
  std::string_view rest = line.substr(std::min(line.find(' '), line.size()));
  rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
  rest.remove_prefix(std::min<std::size_t>(3, rest.size()));
  if (!rest.starts_with(' ')) {
    return fmt::format("{} ", code);
  }
  return fmt::format("{} {}", code, rest.substr(1));
}

std::optional<std::string> urlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) {
    return std::nullopt;
  }
  std::string value(text);
  curl_free(text);
  return value;
}

curl::Url parseUrl(const std::string& text) {
  curl::Url url(curl_url());
  if (url && curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    url.reset();
  }
  return url;
}

// A password inside a URL never reaches a message.
std::string shownUrl(const std::string& text) {
  curl::Url url = parseUrl(text);
  if (!url || !urlPart(url.get(), CURLUPART_PASSWORD)) {
    return text;
  }
  curl_url_set(url.get(), CURLUPART_PASSWORD, "xxxxx", 0);
  return urlPart(url.get(), CURLUPART_URL).value_or(text);
}

// "POST" becomes "Post", as in `Post "https://host/path": cause`.
std::string operation(std::string_view method, const std::string& url) {
  std::string op(method);
  for (std::size_t i = 0; i < op.size(); ++i) {
    const auto c = static_cast<unsigned char>(op[i]);
    op[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return op + " " + quote(shownUrl(url));
}

// ---- Requests ----------------------------------------------------------------------------

using Headers = HttpHeaders;

// One request on the way to its final reply; a redirect makes the next one.
struct Hop {
  std::string method;
  std::string url;
  std::string body;
  Headers headers;
  std::string firstMethod;  // messages name the method the caller asked for
};

Error hopError(const Hop& hop, Error cause) {
  return Error::wrap(operation(hop.firstMethod, hop.url), std::move(cause));
}

bool isToken(std::string_view text) {
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           kSymbols.find(c) != std::string_view::npos;
  });
}

bool isFieldValue(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

// Names and values that would break the request line or let a value start a new header.
// Messages name the header, never its value.
Status checkRequest(const Hop& hop) {
  if (!isToken(hop.method)) {
    return hopError(hop, Error("invalid method"));
  }
  for (const auto& [name, value] : hop.headers) {
    if (!isToken(name)) {
      return hopError(hop, Error("invalid header field name"));
    }
    if (!isFieldValue(value)) {
      return hopError(hop, Error(fmt::format("invalid header field value for {}", quote(name))));
    }
  }
  return {};
}

bool isHttps(std::string_view url) {
  return equalsIgnoringAsciiCase(url.substr(0, 6), "https:");
}

bool hasHeader(const Headers& headers, std::string_view name) {
  return findHeader(headers, name).has_value();
}

bool sendsBody(const std::string& method) {
  return method != "GET" && method != "HEAD";
}

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> originOf(const std::string& text) {
  curl::Url url = parseUrl(text);
  if (!url) {
    return std::nullopt;
  }
  auto scheme = urlPart(url.get(), CURLUPART_SCHEME);
  auto host = urlPart(url.get(), CURLUPART_HOST);
  auto port = urlPart(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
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

bool isCredential(std::string_view name) {
  for (std::string_view secret : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) {
    if (equalsIgnoringAsciiCase(name, secret)) {
      return true;
    }
  }
  return false;
}

bool isFollowedRedirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// The request a redirect leads to. 307 and 308 repeat the method and body; the others turn
// anything but GET and HEAD into a GET without body. Credentials go only to the origin of the
// first request, so a redirect elsewhere cannot collect them.
Hop nextHop(const HttpRequest& first, const Hop& current, long code, std::string target) {
  Hop next;
  next.url = std::move(target);
  next.firstMethod = first.method;
  if (code == 307 || code == 308) {
    next.method = current.method;
    next.body = current.body;
  } else {
    next.method = sendsBody(current.method) ? "GET" : current.method;
  }
  const auto from = originOf(first.url);
  const auto to = originOf(next.url);
  const bool sameOrigin = from && to && *from == *to;
  for (const auto& header : first.headers) {
    if (sameOrigin || !isCredential(header.first)) {
      next.headers.push_back(header);
    }
  }
  return next;
}

// ---- Proxies -----------------------------------------------------------------------------

struct ProxySettings {
  bool fromEnvironment = false;
  std::string http;    // for http:// URLs; empty for none
  std::string https;   // for https:// URLs; empty for none
  std::string bypass;  // hosts reached directly, in libcurl's no-proxy syntax
};

std::string firstSet(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
      return value;
    }
  }
  return {};
}

ProxySettings proxyFromEnvironment() {
  ProxySettings proxy;
  proxy.fromEnvironment = true;
  proxy.http = firstSet("HTTP_PROXY", "http_proxy");
  proxy.https = firstSet("HTTPS_PROXY", "https_proxy");
  const std::string listed = firstSet("NO_PROXY", "no_proxy");
  // "*" bypasses every host only when it stands alone; loopback traffic never goes through.
  proxy.bypass = listed == "*"    ? listed
                 : listed.empty() ? kLoopbackHosts
                                  : listed + "," + kLoopbackHosts;
  return proxy;
}

// ---- Time limits -------------------------------------------------------------------------

// The real-time ends of one exchange, across all its redirects.
struct Limits {
  std::optional<SteadyTime> totalEnd;
  milliseconds total{0};
  std::optional<SteadyTime> contextEnd;

  std::optional<Error> contextEnded(const Context& ctx, SteadyTime now) const {
    if (auto err = ctx.err()) {
      return err;
    }
    if (contextEnd && now >= *contextEnd) {
      return deadlineExceededError();
    }
    return std::nullopt;
  }

  std::optional<Error> exhausted(const Context& ctx, SteadyTime now) const {
    if (auto err = contextEnded(ctx, now)) {
      return err;
    }
    if (totalEnd && now >= *totalEnd) {
      return Error(fmt::format("operation timed out after {} milliseconds", total.count()),
                   ErrorKind::deadline);
    }
    return std::nullopt;
  }
};

long millisUntil(SteadyTime end, SteadyTime now) {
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
    if (!active_ || !inHandshake(easy)) {
      return std::nullopt;
    }
    seen_ = std::min(seen_, now);
    return seen_ + limit_;
  }

 private:
  static bool inHandshake(CURL* easy) {
    long localPort = 0;
    curl_off_t secured = 0;
    curl_off_t sent = 0;
    curl_easy_getinfo(easy, CURLINFO_LOCAL_PORT, &localPort);
    curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &secured);
    curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &sent);
    return localPort > 0 && secured == 0 && sent == 0;
  }

  bool active_;
  milliseconds limit_;
  SteadyTime seen_ = SteadyTime::max();  // when the handshake was first seen
};

// The absolute URL a Location header leads to from `base`, as libcurl resolves it.
std::optional<std::string> resolveLocation(const std::string& base, const std::string& location) {
  curl::Url url = parseUrl(base);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, location.c_str(),
                           CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return std::nullopt;
  }
  return urlPart(url.get(), CURLUPART_URL);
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
  std::string statusLine;  // raw, without its line end
  std::string location;    // of the latest head
  Headers headers;         // of the latest head
  bool headDone = false;
  long status = 0;
  std::optional<std::string> redirectTo;
  std::size_t redirectBody = 0;
  bool stoppedByCaller = false;
  std::optional<Error> sinkError;
  bool outOfMemory = false;  // rethrown once libcurl's frames are left
  char errors[CURL_ERROR_SIZE] = {};

  // The end of a head: an interim 1xx head is skipped, a redirect is noted, and the final head
  // goes to the sink.
  bool finishHead() {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) {
      statusLine.clear();
      location.clear();
      headers.clear();
      return true;
    }
    headDone = true;
    status = code;
    if (isFollowedRedirect(code) && !location.empty()) {
      redirectTo = resolveLocation(*url, location);
      if (redirectTo) {
        return true;
      }
    }
    if (sink->onHeaders) {
      sink->onHeaders(headers);
    }
    stoppedByCaller = sink->onStatus && !sink->onStatus(code);
    return !stoppedByCaller;
  }

  std::size_t onHeader(std::string_view line) {
    if (headDone) {
      return line.size();  // trailers
    }
    if (line.starts_with("HTTP/")) {
      statusLine = line.substr(0, line.find_first_of("\r\n"));
      headers.clear();
    } else if (line == "\r\n" || line == "\n") {
      return finishHead() ? line.size() : 0;
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      headers.emplace_back(line.substr(0, colon), trimmed(line.substr(colon + 1)));
      if (location.empty() && equalsIgnoringAsciiCase(headers.back().first, "Location")) {
        location = headers.back().second;
      }
    }
    return line.size();
  }

  std::size_t onBody(std::string_view chunk) {
    if (redirectTo) {
      redirectBody += chunk.size();
      return redirectBody > kRedirectBodyLimit ? 0 : chunk.size();
    }
    if (!headDone || !sink->onData) {
      return chunk.size();
    }
    Status taken = sink->onData(chunk);
    if (!taken.ok()) {
      sinkError = std::move(taken).error();
      return 0;
    }
    return chunk.size();
  }

  // Exceptions must not cross libcurl's C frames.
  template <typename F>
  std::size_t guarded(F&& call) {
    try {
      return call();
    } catch (const std::bad_alloc&) {
      outOfMemory = true;
    } catch (const std::exception& e) {
      sinkError = Error(e.what());
    } catch (...) {
      sinkError = Error("unknown exception in an HTTP body callback");
    }
    return 0;
  }

  static std::size_t headerCallback(char* data, std::size_t size, std::size_t count, void* self) {
    auto& transfer = *static_cast<Transfer*>(self);
    return transfer.guarded([&] { return transfer.onHeader({data, size * count}); });
  }
  static std::size_t bodyCallback(char* data, std::size_t size, std::size_t count, void* self) {
    auto& transfer = *static_cast<Transfer*>(self);
    return transfer.guarded([&] { return transfer.onBody({data, size * count}); });
  }
};

// Collects the first failing option so a hop is set up in one straight run.
struct OptionSetter {
  CURL* easy;
  CURLcode firstFailure = CURLE_OK;

  template <typename T>
  void operator()(CURLoption option, T value) {
    const CURLcode code = curl_easy_setopt(easy, option, value);
    if (firstFailure == CURLE_OK) {
      firstFailure = code;
    }
  }
};

ErrorKind kindOf(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::deadline;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return ErrorKind::connection;
    default:
      return ErrorKind::other;
  }
}

// Whether the transfer never had a connection to the service: it could not be made, or its TLS
// handshake failed or ran out of time, or the connect time-out passed before it stood.
bool neverConnected(CURLcode code, const std::optional<Error>& interruption, CURL* easy) {
  if (interruption) {
    return interruption->is(ErrorKind::timeout);  // the TLS handshake limit
  }
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
      return true;
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connected = 0;
      curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
      return connected == 0;
    }
    default:
      return false;
  }
}

Error curlError(CURLcode code, const char* details) {
  return Error(*details != '\0' ? details : curl_easy_strerror(code), kindOf(code));
}

struct Reply {
  long status = 0;
  std::string statusLine;
  Headers headers;
  std::optional<Error> bodyError;
};

// How a hop ended: a reply, or a redirect to follow.
struct HopOutcome {
  std::optional<std::string> redirectTo;
  Reply reply;
};

// How libcurl's run ended: its result code, or the reason this side stopped it.
struct Finish {
  CURLcode code = CURLE_OK;
  std::optional<Error> interruption;
};

CURLcode resultOf(CURLM* multi) {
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

std::optional<Duration> parseRetryAfter(std::string_view value, WallTime now) {
  value = trimmed(value);
  if (value.empty()) {
    return std::nullopt;
  }
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Anything beyond a day is as good as forever to a caller, and this keeps sums in range.
    constexpr long kADay = 86400;
    long seconds = 0;
    for (char digit : value) {
      seconds = std::min(kADay, seconds * 10 + (digit - '0'));
    }
    return std::chrono::seconds(seconds);
  }
  // Every HTTP date form names its month in letters; this keeps stray numbers away from the
  // lenient date reader.
  if (std::none_of(value.begin(), value.end(),
                   [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; })) {
    return std::nullopt;
  }
  const std::time_t when = curl_getdate(std::string(value).c_str(), nullptr);
  if (when == -1) {
    return std::nullopt;
  }
  const auto at = std::chrono::system_clock::from_time_t(when);
  return at > now ? std::chrono::duration_cast<Duration>(at - now) : Duration::zero();
}

std::optional<std::string_view> findHeader(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringAsciiCase(key, name)) {
      return value;
    }
  }
  return std::nullopt;
}

Status curl::ensureGlobalInit() {
  static const GlobalInit kInit;
  if (kInit.code != CURLE_OK) {
    return Error(fmt::format("failed to initialise libcurl: {}", curl_easy_strerror(kInit.code)));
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
    TRY(checkRequest(hop));
    const Limits limits = limitsFor(ctx);
    for (long followed = 0;; ++followed) {
      TRY_ASSIGN(HopOutcome outcome, runHop(ctx, limits, hop, sink));
      if (!outcome.redirectTo) {
        return std::move(outcome.reply);
      }
      hop = nextHop(request, hop, outcome.reply.status, std::move(*outcome.redirectTo));
      if (followed >= settings.maxRedirects) {
        return hopError(hop, Error(fmt::format("stopped after {} redirects", followed)));
      }
    }
  }

 private:
  Limits limitsFor(const Context& ctx) const {
    const SteadyTime now = SteadyClock::now();
    Limits limits;
    if (settings.totalTimeout.count() > 0) {
      limits.total = settings.totalTimeout;
      limits.totalEnd = now + settings.totalTimeout;
    }
    // The context's clock may be a fake one; the time it has left runs on the real clock here.
    if (auto deadline = ctx.deadline()) {
      limits.contextEnd = now + (*deadline - ctx.clock().now());
    }
    return limits;
  }

  Result<HopOutcome> runHop(const Context& ctx, const Limits& limits, const Hop& hop,
                            HttpBodySink& sink) {
    if (auto why = limits.exhausted(ctx, SteadyClock::now())) {
      return hopError(hop, *why);
    }
    Transfer transfer;
    transfer.easy = easy.get();
    transfer.url = &hop.url;
    transfer.sink = &sink;
    curl::Slist headers;
    const ResetOnExit reset{easy.get()};
    if (Status set = configure(hop, limits, transfer, headers); !set.ok()) {
      return hopError(hop, std::move(set).error());
    }
    Finish finish = run(ctx, limits, hop);
    if (transfer.outOfMemory) {
      throw std::bad_alloc();
    }
    return conclude(hop, transfer, std::move(finish));
  }

  Status configure(const Hop& hop, const Limits& limits, Transfer& transfer, curl::Slist& headers) {
    OptionSetter set{easy.get()};
    set(CURLOPT_URL, hop.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, transfer.errors);
    set(CURLOPT_HEADERFUNCTION, &Transfer::headerCallback);
    set(CURLOPT_HEADERDATA, &transfer);
    set(CURLOPT_WRITEFUNCTION, &Transfer::bodyCallback);
    set(CURLOPT_WRITEDATA, &transfer);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (settings.http1Only) {
      set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    }
    setLimits(set, limits);
    setProxy(set, hop);
    setMethod(set, hop);
    if (!addHeaders(hop, headers)) {
      return Error("out of memory for request headers");
    }
    set(CURLOPT_HTTPHEADER, headers.get());
    if (set.firstFailure != CURLE_OK) {
      return Error(curl_easy_strerror(set.firstFailure));
    }
    return {};
  }

  void setLimits(OptionSetter& set, const Limits& limits) const {
    if (limits.totalEnd) {
      set(CURLOPT_TIMEOUT_MS, millisUntil(*limits.totalEnd, SteadyClock::now()));
    }
    if (settings.connectTimeout.count() > 0) {
      set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connectTimeout.count()));
    }
    if (settings.keepaliveInterval.count() > 0) {
      const auto seconds = static_cast<long>(settings.keepaliveInterval.count());
      set(CURLOPT_TCP_KEEPALIVE, 1L);
      set(CURLOPT_TCP_KEEPIDLE, seconds);
      set(CURLOPT_TCP_KEEPINTVL, seconds);
    }
    if (settings.idleConnectionTimeout.count() > 0) {
      set(CURLOPT_MAXAGE_CONN, static_cast<long>(settings.idleConnectionTimeout.count()));
    }
    if (settings.maxIdleConnections > 0) {
      set(CURLOPT_MAXCONNECTS, settings.maxIdleConnections);
    }
  }

  // An empty CURLOPT_PROXY also keeps libcurl from reading proxy variables by itself.
  void setProxy(OptionSetter& set, const Hop& hop) const {
    if (!proxy.fromEnvironment) {
      set(CURLOPT_PROXY, "");
      return;
    }
    set(CURLOPT_PROXY, (isHttps(hop.url) ? proxy.https : proxy.http).c_str());
    set(CURLOPT_NOPROXY, proxy.bypass.c_str());
  }

  static void setMethod(OptionSetter& set, const Hop& hop) {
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
  static bool addHeaders(const Hop& hop, curl::Slist& list) {
    for (const auto& [name, value] : hop.headers) {
      // "Name;" is libcurl's way to send a header with an empty value.
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      if (!list.append(line.c_str())) {
        return false;
      }
    }
    if (!hasHeader(hop.headers, "Expect") && !list.append("Expect:")) {
      return false;
    }
    if (sendsBody(hop.method) && !hasHeader(hop.headers, "Content-Type") &&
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
    HandshakeWatch watch(isHttps(hop.url) && settings.tlsHandshakeTimeout.count() > 0,
                         settings.tlsHandshakeTimeout);
    for (;;) {
      int running = 0;
      if (CURLMcode code = curl_multi_perform(multi.get(), &running); code != CURLM_OK) {
        return {CURLE_OK, Error(curl_multi_strerror(code))};
      }
      if (running == 0) {
        return {resultOf(multi.get()), std::nullopt};
      }
      const SteadyTime now = SteadyClock::now();
      if (auto why = limits.contextEnded(ctx, now)) {
        return {CURLE_OK, std::move(why)};
      }
      const auto handshakeDue = watch.due(easy.get(), now);
      if (handshakeDue && now >= *handshakeDue) {
        return {CURLE_OK, Error("TLS handshake timeout", ErrorKind::timeout)};
      }
      SteadyTime wake = now + kPollInterval;
      for (const auto& end : {limits.contextEnd, handshakeDue}) {
        if (end) {
          wake = std::min(wake, *end);
        }
      }
      curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(millisUntil(wake, now)), nullptr);
    }
  }

  // A failure before the final head is the request's error; after it, the reply carries it.
  static Result<HopOutcome> conclude(const Hop& hop, Transfer& transfer, Finish finish) {
    if (transfer.redirectTo) {
      // Whatever went wrong while skipping the redirect's body, the next hop starts afresh.
      return HopOutcome{std::move(transfer.redirectTo), Reply{transfer.status, {}, {}, {}}};
    }
    const bool unreachable = neverConnected(finish.code, finish.interruption, transfer.easy);
    std::optional<Error> cause = std::move(finish.interruption);
    if (!cause && finish.code != CURLE_OK) {
      cause = curlError(finish.code, transfer.errors);
    }
    if (!transfer.headDone) {
      Error failure = cause ? *std::move(cause) : Error("no response head received");
      if (unreachable) {
        // Beneath the failure's own kind, which stays the first below the request's error.
        const ErrorKind kind = failure.kind();
        failure = Error::marked(kind, Error::marked(ErrorKind::unreachable, std::move(failure)));
      }
      return hopError(hop, std::move(failure));
    }
    Reply reply{transfer.status,
                statusText(transfer.status, transfer.statusLine),
                std::move(transfer.headers),
                {}};
    if (transfer.sinkError) {
      reply.bodyError = std::move(transfer.sinkError);
    } else if (cause && !transfer.stoppedByCaller) {
      reply.bodyError = hopError(hop, *std::move(cause));
    }
    return HopOutcome{std::nullopt, std::move(reply)};
  }
};

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpSettings settings) {
  TRY(curl::ensureGlobalInit());
  curl::Multi multi(curl_multi_init());
  curl::Easy easy(curl_easy_init());
  if (!multi || !easy) {
    return Error("failed to create HTTP client: libcurl could not allocate a handle");
  }
  if (settings.maxIdleConnections > 0) {
    curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, settings.maxIdleConnections);
  }
  ProxySettings proxy = settings.proxyFromEnvironment ? proxyFromEnvironment() : ProxySettings{};
  auto impl =
      std::make_unique<Impl>(Impl{settings, std::move(proxy), std::move(multi), std::move(easy)});
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::send(const Context& ctx, const HttpRequest& request,
                                      const std::function<BodyPolicy(long status)>& policyFor) {
  HttpResponse response;
  BodyPolicy policy;
  HttpBodySink sink{[&](long status) {
                      if (policyFor) {
                        policy = policyFor(status);
                      }
                      return true;
                    },
                    [&](std::string_view chunk) -> Status {
                      response.bodySize += chunk.size();
                      const std::size_t room = policy.keep - response.body.size();
                      if (chunk.size() > room && !policy.overflowError.empty()) {
                        return Error(policy.overflowError);
                      }
                      response.body.append(chunk.substr(0, room));
                      return {};
                    }};
  TRY_ASSIGN(Reply reply, impl_->perform(ctx, request, sink));
  response.status = reply.status;
  response.statusLine = std::move(reply.statusLine);
  response.headers = std::move(reply.headers);
  response.bodyError = std::move(reply.bodyError);
  return response;
}

Result<long> HttpClient::stream(const Context& ctx, const HttpRequest& request,
                                HttpBodySink& sink) {
  TRY_ASSIGN(Reply reply, impl_->perform(ctx, request, sink));
  if (reply.bodyError) {
    return *std::move(reply.bodyError);
  }
  return reply.status;
}

}  // namespace quorlane
