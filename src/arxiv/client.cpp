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

HttpSettings arxivHttpSettings() {
  HttpSettings settings;
  settings.totalTimeout = std::chrono::seconds(30);
  settings.proxyFromEnvironment = true;
  settings.maxRedirects = 10;
  return settings;
}

// What the reply did, as seen from the streaming callbacks.
struct Transfer {
  std::optional<long> status;
  std::optional<Error> decodeError;
};

// Returned from the body callback to stop the transfer once the feed has ended.
Error feedComplete() {
  return Error("the feed is complete");
}

Error parseFailure(Error cause) {
  return Error::wrap("failed to parse response", std::move(cause));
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

}  // namespace

Result<Client> NewClient() {
  return NewClient(settings::arxivApiUrl());
}

Result<Client> NewClient(std::string baseURL) {
  TRY_ASSIGN(auto httpClient, HttpClient::create(arxivHttpSettings()));
  return Client(std::move(baseURL), std::move(httpClient));
}

Client::Client(std::string baseURL, std::shared_ptr<HttpClient> httpClient)
    : baseURL(std::move(baseURL)), httpClient(std::move(httpClient)) {}

Result<std::vector<Paper>> Client::FetchPapers(const Query& query) {
  auto decoder = FeedDecoder::create();
  if (!decoder) {
    return parseFailure(std::move(decoder).error());
  }
  HttpRequest request;
  request.url = fmt::format("{}?{}", baseURL, buildQueryString(query));

  Transfer transfer;
  HttpBodySink sink;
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
  return outcome(std::move(transfer), std::move(streamed), *decoder);
}

}  // namespace quorlane::arxiv
