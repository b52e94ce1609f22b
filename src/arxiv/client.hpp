#pragma once

#include "arxiv/paper.hpp"
#include "base/error.hpp"
#include "base/http.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorlane::arxiv {

// One search: the papers of a category submitted within a date range.
struct Query {
  std::string Category;   // put verbatim before the date clause, e.g. "cs.AI"
  std::string DateRange;  // what goes inside the brackets, e.g. "20240101 TO 20240131"
  std::int64_t MaxResults = 0;
  std::int64_t StartOffset = 0;
};

// Queries the arXiv export API: one GET per search, the Atom feed decoded as it arrives.
class Client {
 public:
  Result<std::vector<Paper>> FetchPapers(const Query& query);

 private:
  friend Result<Client> NewClient(std::string baseURL);
  Client(std::string baseURL, std::shared_ptr<HttpClient> httpClient);

  std::string baseURL;
  std::shared_ptr<HttpClient> httpClient;
};

// A client for the arXiv query endpoint of the settings (QUORLANE_ARXIV_API_URL overrides it).
Result<Client> NewClient();
// A client for the given endpoint; the query string is appended after a "?".
Result<Client> NewClient(std::string baseURL);

// The query string of a search: "max_results=..&search_query=..&start=..", form-encoded.
std::string buildQueryString(const Query& query);

}  // namespace quorlane::arxiv
