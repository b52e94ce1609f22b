#pragma once

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/http.hpp"
#include "base/log.hpp"
#include "base/settings.hpp"
#include "client/usage.hpp"
#include "models/models.hpp"

#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quorlane::client {

using HttpClientFactory = std::function<Result<std::shared_ptr<HttpClient>>()>;

// The transport of every OpenRouter exchange: 300 s per exchange, 120 s to connect, 10 s for
// the TLS handshake, keep-alive every 30 s, at most 100 idle connections closed after 30 s.
HttpSettings openRouterHttpSettings();

// Where a client sends and writes. The defaults are those of a real run; tests replace them.
struct ClientOptions {
  std::string endpoint = settings::openrouterUrl();
  std::string debugLogPath = "debug.log";  // opened for appending, created with mode 0644
  int standardOutput = STDOUT_FILENO;      // the debug log's first destination
  Clock* clock = &realClock();
  HttpSettings http = openRouterHttpSettings();
  std::shared_ptr<UsageMeter> usage = std::make_shared<UsageMeter>();  // shared by a run's clients
};

// The one link to the model: sends a paper and the criteria, retries with back-off and turns the
// reply into an evaluation text. Not meant for concurrent calls.
class OpenRouterClient {
 public:
  std::string apiKey;
  std::shared_ptr<HttpClient> httpClient;  // replaced after a time-out that is not a deadline
  LineLogger logger;                       // the debug log: standard output, then debug.log
  HttpClientFactory createClient;
  std::shared_ptr<UsageMeter> usage;  // every request and every reply's usage is counted here

  // The evaluation text for `paper` (five attempts at most), or the last failure.
  Result<std::string> EvaluatePaper(const Context::Ptr& ctx, const models::Paper& paper,
                                    std::string_view criteria, std::string_view model);

 private:
  friend Result<std::shared_ptr<OpenRouterClient>> NewOpenRouterClient(std::string, ClientOptions);
  OpenRouterClient(std::string key, File debugLog, ClientOptions options);

  Result<std::string> runAttempt(const Context& evaluation, const HttpRequest& request, int number);

  File debugLog_;
  std::string endpoint_;
  Clock& clock_;
  int standardOutput_;
};

// Opens debug.log in the working directory and makes the client. The errors are whole console
// lines: "Failed to open debug.log: cause", "Failed to create HTTP client: cause".
Result<std::shared_ptr<OpenRouterClient>> NewOpenRouterClient(std::string apiKey);
Result<std::shared_ptr<OpenRouterClient>> NewOpenRouterClient(std::string apiKey,
                                                              ClientOptions options);

// The user prompt: the instructions with the criteria, the title and the abstract in place.
std::string buildPrompt(std::string_view criteria, std::string_view title,
                        std::string_view abstract);

}  // namespace quorlane::client
