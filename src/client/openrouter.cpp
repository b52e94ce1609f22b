#include "client/openrouter.hpp"

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/text.hpp"
#include "client/interpret.hpp"
#include "client/logprobs.hpp"

#include <fmt/format.h>

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

namespace quorlane::client {
namespace {

using namespace std::chrono_literals;

constexpr int kMaxRetries = 5;
// A reply is at most this long; a longer one fails its attempt and is not read further.
constexpr std::size_t kMaxReplyBody = std::size_t{32} << 20;
// Of the body of a failed reply, the error text keeps this much.
constexpr std::size_t kMaxErrorBody = std::size_t{64} << 10;
constexpr Duration kEvaluationTimeout = 15min;

constexpr std::string_view kSystemPrompt =
    "You are a research paper evaluator. Respond only with the requested JSON format.";

constexpr std::string_view kPromptTemplate =
    "Evaluate this paper based on the following criteria:\n%s\n\n"
    "Paper Title: %s\nAbstract: %s\n\n"
    "Respond ONLY with a JSON object in this exact format:\n"
    "{\n"
    "    \"decision\": \"ACCEPT or REJECT\",\n"
    "    \"explanation\": \"Your explanation here\"\n"
    "}\n\n"
    "Do not include any other information in your response.\n\n"
    "IMPORTANT:\n"
    "1. The decision MUST be either \"ACCEPT\" or \"REJECT\" (uppercase)\n"
    "2. The explanation should be a clear, concise reason for your decision\n"
    "3. Do not include any text outside the JSON object\n"
    "4. Ensure the response is valid JSON (proper quotes and escaping)\n"
    "5. Do not include any markdown or formatting";

// The alternatives a reply lists for each token, when log-probabilities are asked for.
constexpr std::int64_t kTopLogProbabilities = 5;

// The compact request body: model, then the system and the user message, then the ask for
// log-probabilities.
std::string encodeRequest(std::string_view model, std::string_view prompt,
                          LogProbabilities logProbabilities) {
  json::Writer out;
  out.beginObject().member("model", model).key("messages").beginArray();
  out.beginObject().member("role", "system").member("content", kSystemPrompt).endObject();
  out.beginObject().member("role", "user").member("content", prompt).endObject();
  out.endArray();
  if (logProbabilities == LogProbabilities::yes) {
    out.key("logprobs").boolean(true).key("top_logprobs").integer(kTopLogProbabilities);
  }
  out.endObject();
  return out.take();
}

HttpRequest buildRequest(std::string url, std::string body, std::string_view apiKey) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.body = std::move(body);
  request.headers = {
      {"Authorization", fmt::format("Bearer {}", apiKey)},    {"Content-Type", "application/json"},
      {"HTTP-Referer", std::string(settings::homepageUrl())}, {"X-Title", "Vantorel"},
      {"User-Agent", std::string(settings::userAgent())},
  };
  return request;
}

// Only the first choice's message content matters, but every choice must decode.
struct ChatMessage {
  std::string role;
  std::string content;
};

struct Choice {
  ChatMessage message;
  json::Value logprobs;  // kept as sent; read only when asked for
};

// Log-probabilities of any shape never make a reply fail: an unusable shape gives no
// probability.
Status keepLogprobs(const json::Value& value, Choice& choice, std::string_view /*where*/) {
  choice.logprobs = value;
  return {};
}

struct ChatCompletionResponse {
  std::optional<std::vector<Choice>> choices;
  Usage usage;                              // never makes a reply fail
  std::optional<std::string> errorMessage;  // of an `error` object sent in place of choices
};

// The text message of an `{"message": "..."}` error object; nothing for any other value.
std::optional<std::string> messageOf(const json::Value& error) {
  const json::Value* message = error.find("message");
  if (message == nullptr || !message->isString()) {
    return std::nullopt;
  }
  return message->string();
}

// An error member of any shape is read for its message and never fails the decoding.
Status readErrorMessage(const json::Value& value, ChatCompletionResponse& response,
                        std::string_view /*where*/) {
  response.errorMessage = messageOf(value);
  return {};
}

constexpr std::array<json::Field<ChatMessage>, 2> kMessageFields{{
    {"role", "ChatMessage.role", &json::bindText<&ChatMessage::role>},
    {"content", "ChatMessage.content", &json::bindText<&ChatMessage::content>},
}};

Status readMessage(const json::Value& value, ChatMessage& message) {
  return json::readRecord(value, message, "ChatMessage", kMessageFields);
}

constexpr std::array<json::Field<Choice>, 2> kChoiceFields{{
    {"message", "ChatCompletionResponse.choices.message",
     &json::bindRecord<&Choice::message, readMessage>},
    {"logprobs", "ChatCompletionResponse.choices.logprobs", &keepLogprobs},
}};

Status readChoice(const json::Value& value, Choice& choice) {
  return json::readRecord(value, choice, "ChatCompletionResponse.choices", kChoiceFields);
}

Status bindUsage(const json::Value& value, ChatCompletionResponse& response, std::string_view) {
  response.usage = readUsage(value);
  return {};
}

constexpr std::array<json::Field<ChatCompletionResponse>, 3> kResponseFields{{
    {"choices", "ChatCompletionResponse.choices",
     &json::bindList<&ChatCompletionResponse::choices, readChoice>},
    {"usage", "ChatCompletionResponse.usage", &bindUsage},
    {"error", "ChatCompletionResponse.error", &readErrorMessage},
}};

// Decodes the first JSON value of the body. A read failure counts only when the decoder needs
// bytes beyond those that arrived.
Result<ChatCompletionResponse> decodeResponse(const HttpResponse& response) {
  std::string_view rest = response.body;
  auto read = [&](char* buffer, std::size_t capacity) -> Result<std::size_t> {
    if (rest.empty() && response.bodyError) {
      return *response.bodyError;
    }
    const std::size_t count = std::min(capacity, rest.size());
    std::copy_n(rest.data(), count, buffer);
    rest.remove_prefix(count);
    return count;
  };
  TRY_ASSIGN(const json::Value value, json::parseFirstValue(read));
  ChatCompletionResponse decoded;
  TRY(json::readRecord(value, decoded, "ChatCompletionResponse", kResponseFields));
  return decoded;
}

// The HTTP layer marks its own time-outs by kind; the text rule catches those of failures that
// come from elsewhere with only a message.
bool isTimeOut(const Error& failure) {
  return failure.is(ErrorKind::timeout) || failure.message().find("timeout") != std::string::npos;
}

// Of a failed reply's body, enough is kept that a key beginning before the cut is whole: it is
// redacted before the text is cut.
BodyPolicy replyBodyPolicy(long status, std::size_t keyLength) {
  if (status == 200) {
    return {kMaxReplyBody, "response body exceeds 32 MiB"};
  }
  return {kMaxErrorBody + keyLength, ""};
}

// The body of a failed reply for an error text, the key redacted: whole when short, else its
// first 64 KiB (not cutting a character in two) and the size of the whole.
std::string errorBodyText(const HttpResponse& response, std::string_view apiKey) {
  const bool whole = response.bodySize <= response.body.size();
  auto shown = redactAndShorten(response.body, apiKey, kMaxErrorBody, whole);
  if (!shown.cut) {
    return std::move(shown.text);
  }
  return fmt::format("{} … ({} bytes)", shown.text, response.bodySize);
}

// What a failed reply says went wrong, the key redacted: the message of the usual
// {"error": {...}} body, else the body's first 200 bytes, cut back to a whole UTF-8 character.
std::string errorTextOf(const HttpResponse& response, std::string_view apiKey) {
  const std::string& body = response.body;
  if (auto parsed = json::parseExactlyOne(body); parsed.ok()) {
    if (const json::Value* error = parsed->find("error"); error != nullptr && error->isObject()) {
      if (auto message = messageOf(*error)) {
        return redact(*message, apiKey);
      }
    }
  }
  constexpr std::size_t kShownBytes = 200;
  return redactAndShorten(body, apiKey, kShownBytes, response.bodySize <= body.size()).text;
}

// What to fix when the endpoint refuses every request alike, by status; nothing when a retry
// may still help. A 402 that names a moment to come back is a passing limit, not an empty
// account.
std::optional<std::string_view> refusalHint(const HttpResponse& response) {
  switch (response.status) {
    case 401:
    case 403:
      return "check OPENROUTER_API_KEY";
    case 402:
      return findHeader(response.headers, "Retry-After")
                 ? std::nullopt
                 : std::optional<std::string_view>("the account has no credits left");
    case 404:
      return "check -model";
    default:
      return std::nullopt;
  }
}

bool isRejectedRequest(long status) {
  return status == 400 || status == 413 || status == 422;
}

// "401 Unauthorized - User not found.": the status, its reason phrase as received and the
// error text of the body.
std::string refusalSummary(const HttpResponse& response, std::string_view apiKey) {
  const auto space = response.statusLine.find(' ');
  const std::string_view reason = space == std::string::npos
                                      ? std::string_view()
                                      : std::string_view(response.statusLine).substr(space + 1);
  return fmt::format("the endpoint refused the request: {} {} - {}", response.status, reason,
                     errorTextOf(response, apiKey));
}

// A reply with a status other than 200 as the attempt's error. A refusal that no retry changes
// and a request rejected as such carry their own kinds, so that neither is sent again.
Error failedReply(const HttpResponse& response, const std::string& label, std::string_view apiKey) {
  if (auto hint = refusalHint(response)) {
    return Error(fmt::format("{}\n{}", refusalSummary(response, apiKey), *hint),
                 ErrorKind::refused);
  }
  std::string message = fmt::format("{}: openrouter request failed: {} - {}", label,
                                    response.statusLine, errorBodyText(response, apiKey));
  if (isRejectedRequest(response.status)) {
    return Error(std::move(message), Error(refusalSummary(response, apiKey), ErrorKind::rejected));
  }
  return Error(std::move(message));
}

// The same request would get the same answer: the call ends at once.
bool isFinal(const Error& failure) {
  return failure.is(ErrorKind::refused) || failure.is(ErrorKind::rejected);
}

Duration backoff(int attempt) {
  return std::chrono::seconds(1 << (attempt - 1));
}

// Standard output, then debug.log; debug.log alone in a quiet run.
std::vector<int> debugLogDestinations(const ClientOptions& options, int debugLog) {
  if (options.quiet) {
    return {debugLog};
  }
  return {options.standardOutput, debugLog};
}

}  // namespace

HttpSettings openRouterHttpSettings() {
  HttpSettings settings;
  settings.totalTimeout = 300s;
  settings.connectTimeout = 120s;
  settings.keepaliveInterval = 30s;
  settings.tlsHandshakeTimeout = 10s;
  settings.idleConnectionTimeout = 30s;
  settings.maxIdleConnections = 100;
  settings.maxRedirects = 10;
  settings.http1Only = true;
  settings.proxyFromEnvironment = false;
  return settings;
}

std::string buildPrompt(std::string_view criteria, std::string_view title,
                        std::string_view abstract) {
  const std::array<std::string_view, 3> values{criteria, title, abstract};
  std::string prompt;
  std::string_view rest = kPromptTemplate;
  for (std::string_view value : values) {
    const auto slot = rest.find("%s");
    prompt.append(rest.substr(0, slot));
    prompt.append(value);
    rest.remove_prefix(slot + 2);
  }
  prompt.append(rest);
  return prompt;
}

std::string requestBody(std::string_view model, std::string_view criteria,
                        const models::Paper& paper, LogProbabilities logProbabilities) {
  return encodeRequest(model, buildPrompt(criteria, paper.title, paper.abstract), logProbabilities);
}

OpenRouterClient::OpenRouterClient(std::string key, File debugLog, ClientOptions options)
    : apiKey(std::move(key)),
      // `debugLog` is still the parameter here: debugLog_ is initialised after the logger.
      logger(LogHeader::dateTimeLocation, "", debugLogDestinations(options, debugLog.fd()),
             *options.clock),
      createClient([settings = options.http] { return HttpClient::create(settings); }),
      usage(std::move(options.usage)),
      debugLog_(std::move(debugLog)),
      endpoint_(std::move(options.endpoint)),
      clock_(*options.clock),
      standardOutput_(options.quiet ? debugLog_.fd() : options.standardOutput) {
  logger.redactFromNowOn(apiKey);
  // A full disk loses the debug log's lines, never the run.
  logger.onWriteFailure(debugLog_.fd(), [path = debugLog_.path(),
                                         console = std::move(options.console)](int errorNumber) {
    console(
        fmt::format("WARNING: debug.log cannot be written ({}); its lines are lost from here on",
                    osError("write", path, errorNumber).message()));
  });
}

void OpenRouterClient::writeOutput(std::string_view text) const {
  (void)writeLine(standardOutput_, text);
}

Result<std::shared_ptr<OpenRouterClient>> makeOpenRouterClient(std::string apiKey) {
  return makeOpenRouterClient(std::move(apiKey), ClientOptions{});
}

Result<std::shared_ptr<OpenRouterClient>> makeOpenRouterClient(std::string apiKey,
                                                               ClientOptions options) {
  TRY_ASSIGN(File debugLog,
             wrap(File::open(options.debugLogPath, O_WRONLY | O_APPEND | O_CREAT, 0644),
                  "Failed to open debug.log"));
  std::shared_ptr<OpenRouterClient> client(
      new OpenRouterClient(std::move(apiKey), std::move(debugLog), std::move(options)));
  client->logger.print("Initializing OpenRouter client");
  TRY_ASSIGN(auto http, wrap(client->createClient(), "Failed to create HTTP client"));
  client->idle_.push_back(std::move(http));
  return client;
}

// How one attempt ended: the reply content, or the error it leaves; and what the gate learns.
struct OpenRouterClient::Attempt {
  Attempt(Result<std::string> text, long code = 0, std::optional<Duration> wait = std::nullopt,
          std::string line = {})
      : content(std::move(text)), status(code), retryAfter(wait), statusLine(std::move(line)) {}
  Result<std::string> content;
  long status = 0;
  std::optional<Duration> retryAfter;
  std::string statusLine;  // of a reply other than 200
  Usage usage;             // of a 200 reply that decoded
  std::optional<double> acceptProbability;
};

std::shared_ptr<HttpClient> OpenRouterClient::httpClient() const {
  const std::lock_guard lock(poolMutex_);
  return idle_.empty() ? nullptr : idle_.back();
}

Result<std::shared_ptr<HttpClient>> OpenRouterClient::takeHttpClient() {
  {
    const std::lock_guard lock(poolMutex_);
    if (!idle_.empty()) {
      auto http = std::move(idle_.back());
      idle_.pop_back();
      return http;
    }
  }
  return wrap(createClient(), "failed to create HTTP client");
}

void OpenRouterClient::giveBack(std::shared_ptr<HttpClient> http) {
  const std::lock_guard lock(poolMutex_);
  idle_.push_back(std::move(http));
}

Result<std::string> OpenRouterClient::evaluatePaper(const Context::Ptr& ctx,
                                                    const models::Paper& paper,
                                                    std::string_view criteria,
                                                    std::string_view model) {
  TRY_ASSIGN(Answer answer, evaluatePaperWithUsage(ctx, paper, criteria, model));
  return std::move(answer.text);
}

Result<Answer> OpenRouterClient::evaluatePaperWithUsage(const Context::Ptr& ctx,
                                                        const models::Paper& paper,
                                                        std::string_view criteria,
                                                        std::string_view model) {
  // A reply may quote the request back, key and all; nothing of it leaves here unmasked.
  auto evaluated = evaluate(ctx, paper, criteria, model);
  if (!evaluated.ok()) {
    return evaluated.error().masking(apiKey, "[redacted]");
  }
  return Answer{redact(evaluated->text, apiKey), evaluated->usage, evaluated->acceptProbability};
}

Result<Answer> OpenRouterClient::evaluate(const Context::Ptr& ctx, const models::Paper& paper,
                                          std::string_view criteria, std::string_view model) {
  // Bounds the exchanges of this call; the back-off waits watch `ctx` itself.
  const Context::Ptr evaluation = Context::withTimeout(ctx, kEvaluationTimeout);
  const CancelOnExit release(evaluation);
  const TimePoint start = clock_.now();
  logger.print(fmt::format("Starting evaluation for paper: {}\n", paper.title));
  logger.print(fmt::format("Evaluation timeout: {}\n", formatDuration(kEvaluationTimeout)));
  writeOutput(redact(fmt::format("Starting evaluation for paper: {} at {}\n", paper.title,
                                 formatRfc3339Local(clock_.wallNow())),
                     apiKey));

  const HttpRequest request =
      buildRequest(endpoint_, requestBody(model, criteria, paper, logProbabilities_), apiKey);
  // The client in use when the call ends, a replacement included, serves later calls.
  struct Lease {
    OpenRouterClient& owner;
    std::shared_ptr<HttpClient>& http;
    ~Lease() { owner.giveBack(std::move(http)); }
  };
  TRY_ASSIGN(std::shared_ptr<HttpClient> http, takeHttpClient());
  const Lease lease{*this, http};

  std::optional<Error> lastErr;
  std::optional<Duration> askedWait;  // by the latest reply's Retry-After
  for (int number = 1; number <= kMaxRetries; ++number) {
    // Once the caller has ended (a stop, or its deadline), no further request is sent, and no
    // line tells of one.
    if (number > 1) {
      if (auto ended = ctx->err()) {
        return *std::move(ended);
      }
    }
    logger.print(
        fmt::format("Attempt {} started at {}\n", number, formatRfc3339Local(clock_.wallNow())));
    if (number > 1) {
      const Duration asked = std::min(askedWait.value_or(Duration::zero()), kLongestRetryAfter);
      TRY(clock_.wait(*ctx, std::max(backoff(number), asked)));
    }
    std::uint64_t ticket = 0;
    if (gate_) {
      TRY_ASSIGN(ticket, gate_->beforeRequest(*ctx));
    }
    Attempt attempt = runAttempt(*evaluation, http, request, number);
    if (gate_) {
      gate_->afterReply(ticket, attempt.status, attempt.statusLine, attempt.retryAfter);
    }
    if (attempt.content.ok()) {
      return Answer{parseResponse(logger, *attempt.content, paper, number, clock_.now() - start),
                    attempt.usage, attempt.acceptProbability};
    }
    if (isFinal(attempt.content.error())) {
      return std::move(attempt.content).error();
    }
    lastErr = std::move(attempt.content).error();
    askedWait = attempt.retryAfter;
  }
  logger.print(fmt::format("Failed to evaluate paper: {}\n", paper.title));
  logger.print(fmt::format("Total time: {}\n", formatDuration(clock_.now() - start)));
  logger.print(fmt::format("Attempts: {}\n", kMaxRetries));
  return Error::wrap(fmt::format("max retries ({}) exceeded", kMaxRetries), *std::move(lastErr));
}

std::optional<Error> OpenRouterClient::noteReach(const Result<HttpResponse>& sent) {
  const bool unreachable = !sent.ok() && sent.error().is(ErrorKind::unreachable);
  // A call cancelled by a stop, or cut by its deadline before curl could tell, tells nothing of
  // the endpoint.
  if (!sent.ok() && !unreachable &&
      (sent.error().is(ErrorKind::canceled) || sent.error().isDeadline())) {
    return std::nullopt;
  }
  {
    const std::lock_guard lock(reachMutex_);
    if (!unreachable) {
      reached_ = true;
      return std::nullopt;
    }
    if (reached_ || ++unreachableAttempts_ < kUnreachableAttempts) {
      return std::nullopt;
    }
  }
  return Error(fmt::format("the endpoint cannot be reached: {}\ncheck QUORLANE_OPENROUTER_URL and "
                           "the network",
                           sent.error().message()),
               ErrorKind::refused);
}

// One exchange: the first choice's message content, or the error that the attempt leaves.
OpenRouterClient::Attempt OpenRouterClient::runAttempt(const Context& evaluation,
                                                       std::shared_ptr<HttpClient>& http,
                                                       const HttpRequest& request, int number) {
  const std::string label = fmt::format("attempt {}", number);
  usage->countRequest();
  auto sent = http->send(evaluation, request,
                         [&](long status) { return replyBodyPolicy(status, apiKey.size()); });
  auto unreachable = noteReach(sent);
  if (!sent.ok()) {
    const Error& failure = sent.error();
    logger.print(fmt::format("Attempt {} error: {}\n", number, failure.message()));
    if (unreachable) {
      return {*std::move(unreachable)};
    }
    if (failure.isDeadline()) {
      logger.print("Context deadline exceeded, retrying...\n");
      return {Error("context deadline exceeded")};
    }
    if (isTimeOut(failure)) {
      logger.print("Timeout detected, recreating HTTP client...\n");
      // Should a new pool not be made, the old one is kept for the next attempt.
      if (auto replacement = createClient(); replacement.ok()) {
        http = std::move(replacement).value();
      }
    }
    return {Error::wrap(label, failure)};
  }
  const HttpResponse& response = *sent;
  if (response.status != 200) {
    const auto asked = findHeader(response.headers, "Retry-After");
    return {failedReply(response, label, apiKey), response.status,
            asked ? parseRetryAfter(*asked, clock_.wallNow()) : std::nullopt, response.statusLine};
  }
  if (response.bodySize > kMaxReplyBody) {
    return {Error(label + ": response body exceeds 32 MiB"), 200};
  }
  auto decoded = decodeResponse(response);
  if (!decoded.ok()) {
    return {Error::wrap(label + ": failed to decode response", std::move(decoded).error()), 200};
  }
  logger.print(formatReplyUsage(decoded->usage));
  usage->record(decoded->usage);
  const auto& choices = decoded->choices;
  if (!choices || choices->empty()) {
    return {Error(decoded->errorMessage
                      ? fmt::format("{}: no choices in response: {}", label, *decoded->errorMessage)
                      : label + ": no choices in response"),
            200};
  }
  Attempt answered(choices->front().message.content, 200);
  answered.usage = decoded->usage;
  if (logProbabilities_ == LogProbabilities::yes) {
    answered.acceptProbability = acceptProbability(choices->front().logprobs);
  }
  return answered;
}

}  // namespace quorlane::client
