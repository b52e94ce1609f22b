#pragma once

#include "arxiv/feed_decoder.hpp"
#include "arxiv/paper.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/http.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlane::arxiv {

// One search: the papers of a category submitted within a date range.
struct Query {
  std::string category;   // put verbatim before the date clause, e.g. "cs.AI"
  std::string dateRange;  // what goes inside the brackets, e.g. "20240101 TO 20240131"
  std::int64_t maxResults = 0;
  std::int64_t startOffset = 0;
};

// The transport of the arXiv request: 30 s for the whole exchange, proxy from the environment.
HttpSettings arxivHttpSettings();

// How a client waits and speaks. The defaults are those of a real run; tests replace them.
struct ClientOptions {
  Clock* clock = &realClock();
  // Told, before each wait, the line that says why and for how long the request is retried.
  std::function<void(std::string_view line)> onRetry;
  HttpSettings http = arxivHttpSettings();
};

// Queries the arXiv export API, or reads the announcement feed: one GET per feed, decoded as it
// arrives. A reply that says the service is busy or failing (429, 500, 502, 503, 504), a failed
// connection and a time-out before the reply are retried up to three times; so is a query's
// page without entries whose feed counts more results than the page's start.
class Client {
 public:
  Result<std::vector<Paper>> fetchPapers(const Query& query);
  // Every item of the latest announcement of `categories` ("cs.AI+cs.LG", as arXiv joins
  // them), in feed order, from the feed at the base URL, a "/" and the categories.
  Result<std::vector<Paper>> fetchAnnouncement(std::string_view categories);

 private:
  friend Result<Client> makeClient(std::string baseURL, ClientOptions options);
  Client(std::string baseURL, std::shared_ptr<HttpClient> httpClient, ClientOptions options);

  struct Try;
  // `startOffset` is the query's, for telling an empty page from the end of the results.
  Result<std::vector<Paper>> fetch(const std::string& url, FeedForm form,
                                   std::optional<std::int64_t> startOffset);
  Try fetchOnce(const std::string& url, FeedForm form, std::optional<std::int64_t> startOffset);

  std::string baseURL;
  std::shared_ptr<HttpClient> httpClient;
  ClientOptions options_;
};

// A client for the arXiv query endpoint of the settings (QUORLANE_ARXIV_API_URL overrides it).
Result<Client> makeClient();
// A client for the given endpoint; the query string is appended after a "?".
Result<Client> makeClient(std::string baseURL, ClientOptions options = {});

// The path piece of the announcement feed for `categories`: letters, digits, "+", "-", "." and
// "_" as they are, every other byte as %XX, so that the text can only name a feed.
std::string announcementPath(std::string_view categories);

// The query string of a search: "max_results=..&search_query=..&start=..", form-encoded.
std::string buildQueryString(const Query& query);

}  // namespace quorlane::arxiv
