#include "arxiv/client.hpp"

#include "arxiv/feed_decoder.hpp"
#include "base/context.hpp"
#include "base/settings.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <utility>

namespace quorlane::arxiv {
namespace {

using namespace std::chrono_literals;

constexpr int kTries = 4;
constexpr Duration kFirstRetryWait = 3s;  // then 6 and 12 s
constexpr Duration kLongestRetryAfter = 60s;

// What the reply did, as seen from the streaming callbacks.
struct Transfer {
  std::optional<long> status;
  std::optional<Duration> retryAfter;
  std::optional<Error> decodeError;
};

// Returned from the body callback to stop the transfer once the feed has ended.
Error feedComplete() {
  return Error("the feed is complete");
}

Error parseFailure(Error cause) {
  return Error::wrap("failed to parse response", std::move(cause));
}

bool isPassingTrouble(long status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

// The papers, or the failure, given how the transfer went.
Result<std::vector<Paper>> outcome(Transfer transfer, Result<long> streamed, FeedDecoder& decoder) {
  if (!transfer.status) {
    return Error::wrap("failed to fetch papers",
                       streamed ? Error("no reply arrived") : std::move(streamed).error());
  }
  if (*transfer.status != 200) {
    return Error(fmt::format("unexpected status code: {}", *transfer.status));
  }
  if (transfer.decodeError) {
    return parseFailure(std::move(*transfer.decodeError));
  }
  if (!decoder.done() && !streamed) {
    // The body broke off: a read error, or the time-out striking mid-body.
    return parseFailure(std::move(streamed).error());
  }
  return wrap(decoder.finish(), "failed to parse response");
}

// Why another try may fare better, as the retry line shows it; nothing when it would not.
std::optional<std::string> retryReason(const Transfer& transfer, const Result<long>& streamed) {
  if (transfer.status) {
    return isPassingTrouble(*transfer.status)
               ? std::optional(fmt::format("status {}", *transfer.status))
               : std::nullopt;
  }
  if (!streamed.ok() &&
      (streamed.error().is(ErrorKind::connection) || streamed.error().is(ErrorKind::deadline))) {
    return streamed.error().message();
  }
  return std::nullopt;
}

}  // namespace

HttpSettings arxivHttpSettings() {
  HttpSettings settings;
  settings.totalTimeout = 30s;
  settings.proxyFromEnvironment = true;
  settings.maxRedirects = 10;
  return settings;
}

// One GET: its result, and whether and after how long it is worth another.
struct Client::Try {
  Result<std::vector<Paper>> papers;
  std::optional<std::string> retryReason;
  std::optional<Duration> retryAfter;
};

Result<Client> makeClient() {
  return makeClient(settings::arxivApiUrl());
}

Result<Client> makeClient(std::string baseURL, ClientOptions options) {
  TRY_ASSIGN(auto httpClient, HttpClient::create(options.http));
  return Client(std::move(baseURL), std::move(httpClient), std::move(options));
}

Client::Client(std::string url, std::shared_ptr<HttpClient> http, ClientOptions clientOptions)
    : baseURL(std::move(url)), httpClient(std::move(http)), options_(std::move(clientOptions)) {}

Result<std::vector<Paper>> Client::fetchPapers(const Query& query) {
  return fetch(fmt::format("{}?{}", baseURL, buildQueryString(query)), FeedForm::query,
               query.startOffset);
}

Result<std::vector<Paper>> Client::fetchAnnouncement(std::string_view categories) {
  return fetch(fmt::format("{}/{}", baseURL, announcementPath(categories)), FeedForm::announcement,
               std::nullopt);
}

Result<std::vector<Paper>> Client::fetch(const std::string& url, FeedForm form,
                                         std::optional<std::int64_t> startOffset) {
  for (int number = 1;; ++number) {
    Try attempt = fetchOnce(url, form, startOffset);
    if (!attempt.retryReason || number == kTries) {
      return std::move(attempt.papers);
    }
    const auto wait = std::chrono::ceil<std::chrono::seconds>(
        attempt.retryAfter ? std::min(*attempt.retryAfter, kLongestRetryAfter)
                           : kFirstRetryWait * (1 << (number - 1)));
    if (options_.onRetry) {
      options_.onRetry(fmt::format("arXiv request failed ({}); retrying in {}s",
                                   *attempt.retryReason, wait.count()));
    }
    options_.clock->sleepFor(wait);
  }
}

Client::Try Client::fetchOnce(const std::string& url, FeedForm form,
                              std::optional<std::int64_t> startOffset) {
  auto decoder = FeedDecoder::create(form);
  if (!decoder) {
    return {parseFailure(std::move(decoder).error()), std::nullopt, std::nullopt};
  }
  HttpRequest request;
  request.url = url;
  request.headers = {{"User-Agent", std::string(settings::userAgent())}};

  Transfer transfer;
  HttpBodySink sink;
  sink.onHeaders = [&](const HttpHeaders& headers) {
    if (auto value = findHeader(headers, "Retry-After")) {
      transfer.retryAfter = parseRetryAfter(*value, options_.clock->wallNow());
    }
  };
  sink.onStatus = [&](long status) {
    transfer.status = status;
    return status == 200;  // any other reply is not read
  };
  sink.onData = [&](std::string_view piece) -> Status {
    if (auto fed = decoder->feed(piece); !fed) {
      transfer.decodeError = fed.error();
      return std::move(fed).error();
    }
    return decoder->done() ? Status(feedComplete()) : Status();
  };
  // The caller's deadlines do not reach this request: the client's own time-out bounds it.
  auto streamed = httpClient->stream(*Context::background(), request, sink);
  auto reason = retryReason(transfer, streamed);
  const auto retryAfter = transfer.retryAfter;
  auto papers = outcome(std::move(transfer), std::move(streamed), *decoder);
  if (papers && papers->empty() && startOffset && decoder->totalResults() > *startOffset) {
    // The query API sometimes answers with an empty page although it counts results beyond its
    // start; asking again usually gives the page. After the last try the page stands.
    reason = fmt::format("status 200 without entries, though {} results are counted",
                         *decoder->totalResults());
  }
  return {std::move(papers), std::move(reason), retryAfter};
}

std::string announcementPath(std::string_view categories) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : categories) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
        c == '-' || c == '.' || c == '_') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace quorlane::arxiv
