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

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  // Every line meant for standard output goes to debug.log instead, in the same order.
  bool quiet = false;
  Clock* clock = &realClock();
  HttpSettings http = openRouterHttpSettings();
  std::shared_ptr<UsageMeter> usage = std::make_shared<UsageMeter>();  // shared by a run's clients
  // Takes the one warning that debug.log cannot be written; the console log by default.
  std::function<void(std::string_view line)> console = [](std::string_view line) {
    consoleLog().print(line);
  };
};

// The longest wait a Retry-After is honoured for.
inline constexpr Duration kLongestRetryAfter = std::chrono::seconds(60);

// Sees every exchange of a client, from all the calls in flight: may hold a request back before
// it is sent, and learns how each exchange ended.
class ExchangeGate {
 public:
  virtual ~ExchangeGate() = default;
  // Waits until a request may be sent; `ctx`'s error if it ends first. The value comes back
  // with the exchange's outcome.
  virtual Result<std::uint64_t> beforeRequest(const Context& ctx) = 0;
  // `status` is 0 when no reply came, and `statusLine` its code and reason phrase as received
  // ("429 Too Many Requests"); `retryAfter` is the wait a non-200 reply asked for.
  virtual void afterReply(std::uint64_t ticket, long status, std::string_view statusLine,
                          std::optional<Duration> retryAfter) = 0;
};

// What a call that got a usable reply returns: the evaluation text, and the usage that reply
// reported.
struct Answer {
  std::string text;
  Usage usage;
  // Read from the reply's token log-probabilities when they were asked for and usable.
  std::optional<double> acceptProbability = std::nullopt;
};

// Whether a request also asks for the token log-probabilities of the reply.
enum class LogProbabilities { no, yes };

// The one link to the model: sends a paper and the criteria, retries with back-off and turns the
// reply into an evaluation text. Calls may run at once from several threads: each takes an HTTP
// client (a connection pool) of its own from the idle ones, and gives it back when it returns.
class OpenRouterClient {
 public:
  std::string apiKey;
  LineLogger logger;  // the debug log: standard output, then debug.log
  HttpClientFactory createClient;
  std::shared_ptr<UsageMeter> usage;  // every request and every reply's usage is counted here

  static constexpr int kUnreachableAttempts = 3;

  // The evaluation text for `paper` (five attempts at most), or the last failure. A reply that
  // no retry changes ends the call at once: a refusal (401, 403, 404, a 402 without Retry-After)
  // with an error of kind `refused` whose message says what to fix, and a request rejected as
  // such (400, 413, 422) with the attempt's error, whose cause has kind `rejected`. So does an
  // endpoint that cannot be reached: once kUnreachableAttempts attempts of the client, counted
  // over all its calls, failed to connect and none has reached it, the attempt that makes the
  // count ends its call with a refusal that names the transport's failure.
  Result<std::string> evaluatePaper(const Context::Ptr& ctx, const models::Paper& paper,
                                    std::string_view criteria, std::string_view model);
  // The same, with the usage of the reply that gave the text.
  Result<Answer> evaluatePaperWithUsage(const Context::Ptr& ctx, const models::Paper& paper,
                                        std::string_view criteria, std::string_view model);

  // Writes a line of the run's standard output: there, or to debug.log in a quiet run.
  void writeOutput(std::string_view text) const;

  // The HTTP client the next call takes: the first one, or the replacement that a time-out
  // that is not a deadline made.
  std::shared_ptr<HttpClient> httpClient() const;
  // Set while no call runs; none by default.
  void setGate(std::shared_ptr<ExchangeGate> gate) { gate_ = std::move(gate); }
  // Set while no call runs; no by default. With yes, every request asks for the token
  // log-probabilities and every answer carries the probability of ACCEPT read from them.
  void setLogProbabilities(LogProbabilities asked) { logProbabilities_ = asked; }

 private:
  friend Result<std::shared_ptr<OpenRouterClient>> makeOpenRouterClient(std::string, ClientOptions);
  OpenRouterClient(std::string key, File debugLog, ClientOptions options);

  Result<Answer> evaluate(const Context::Ptr& ctx, const models::Paper& paper,
                          std::string_view criteria, std::string_view model);
  struct Attempt;
  Attempt runAttempt(const Context& evaluation, std::shared_ptr<HttpClient>& http,
                     const HttpRequest& request, int number);
  // Counts how the exchange went; the refusal to end the call with when the endpoint has
  // proved unreachable.
  std::optional<Error> noteReach(const Result<HttpResponse>& sent);
  Result<std::shared_ptr<HttpClient>> takeHttpClient();
  void giveBack(std::shared_ptr<HttpClient> http);

  mutable std::mutex poolMutex_;
  std::vector<std::shared_ptr<HttpClient>> idle_;  // the most recently given back last
  std::shared_ptr<ExchangeGate> gate_;
  LogProbabilities logProbabilities_ = LogProbabilities::no;
  std::mutex reachMutex_;
  bool reached_ = false;         // an attempt got a reply, or at least a connection
  int unreachableAttempts_ = 0;  // attempts that could not connect at all
  File debugLog_;
  std::string endpoint_;
  Clock& clock_;
  int standardOutput_;  // debug.log's descriptor in a quiet run
};

// Opens debug.log in the working directory and makes the client. The errors are whole console
// lines: "Failed to open debug.log: cause", "Failed to create HTTP client: cause".
Result<std::shared_ptr<OpenRouterClient>> makeOpenRouterClient(std::string apiKey);
Result<std::shared_ptr<OpenRouterClient>> makeOpenRouterClient(std::string apiKey,
                                                               ClientOptions options);

// The user prompt: the instructions with the criteria, the title and the abstract in place.
std::string buildPrompt(std::string_view criteria, std::string_view title,
                        std::string_view abstract);

// The exact body of the request that asks `model` about `paper`: compact JSON with the model,
// then the system message and the prompt, then the ask for log-probabilities when given.
std::string requestBody(std::string_view model, std::string_view criteria,
                        const models::Paper& paper,
                        LogProbabilities logProbabilities = LogProbabilities::no);

}  // namespace quorlane::client
