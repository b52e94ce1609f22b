#include "client/openrouter.hpp"

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/text.hpp"
#include "client/interpret.hpp"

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

// The compact request body: model, then the system and the user message.
std::string encodeRequest(std::string_view model, std::string_view prompt) {
  json::Writer out;
  out.begin_object().member("model", model).key("messages").begin_array();
  out.begin_object().member("role", "system").member("content", kSystemPrompt).end_object();
  out.begin_object().member("role", "user").member("content", prompt).end_object();
  out.end_array().end_object();
  return out.take();
}

HttpRequest buildRequest(std::string url, std::string body, std::string_view apiKey) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.body = std::move(body);
  request.headers = {
      {"Authorization", fmt::format("Bearer {}", apiKey)},
      {"Content-Type", "application/json"},
      {"HTTP-Referer", std::string(settings::homepage_url())},
      {"X-Title", "Vantorel"},
  };
  return request;
}

// Only the first choice's message content matters, but every choice must decode.
struct ChatCompletionResponse {
  std::optional<std::vector<std::string>> choiceContents;
};

Status readMessageContent(const boost::json::value& value, std::string& content) {
  static constexpr std::array<std::string_view, 2> kKeys{"role", "content"};
  std::string role;
  return json::read_object(
      value, "ChatMessage", kKeys, [&](std::size_t index, const boost::json::value& field) {
        return index == 0 ? json::read_text(field, role, "ChatMessage.role")
                          : json::read_text(field, content, "ChatMessage.content");
      });
}

Status readChoice(const boost::json::value& value, std::string& content) {
  static constexpr std::array<std::string_view, 1> kKeys{"message"};
  return json::read_object(value, "ChatCompletionResponse.choices", kKeys,
                           [&](std::size_t, const boost::json::value& field) {
                             return readMessageContent(field, content);
                           });
}

// Decodes the first JSON value of the body. A read failure counts only when the decoder needs
// bytes beyond those that arrived.
Result<ChatCompletionResponse> decodeResponse(const HttpResponse& response) {
  std::string_view rest = response.body;
  auto read = [&](char* buffer, std::size_t capacity) -> Result<std::size_t> {
    if (rest.empty() && response.body_error) {
      return *response.body_error;
    }
    const std::size_t count = std::min(capacity, rest.size());
    std::copy_n(rest.data(), count, buffer);
    rest.remove_prefix(count);
    return count;
  };
  TRY_ASSIGN(const boost::json::value value, json::parse_first_value(read));
  static constexpr std::array<std::string_view, 1> kKeys{"choices"};
  ChatCompletionResponse decoded;
  TRY(json::read_object(value, "ChatCompletionResponse", kKeys,
                        [&](std::size_t, const boost::json::value& field) {
                          return json::read_list(field, decoded.choiceContents,
                                                 "ChatCompletionResponse.choices", readChoice);
                        }));
  return decoded;
}

Duration backoff(int attempt) {
  return std::chrono::seconds(1 << (attempt - 1));
}

}  // namespace

HttpSettings openRouterHttpSettings() {
  HttpSettings settings;
  settings.total_timeout = 300s;
  settings.connect_timeout = 120s;
  settings.keepalive_interval = 30s;
  settings.tls_handshake_timeout = 10s;
  settings.idle_connection_timeout = 30s;
  settings.max_idle_connections = 100;
  settings.max_redirects = 10;
  settings.http1_only = true;
  settings.proxy_from_environment = false;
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

OpenRouterClient::OpenRouterClient(std::string key, File debugLog, ClientOptions options)
    : apiKey(std::move(key)),
      // `debugLog` is still the parameter here: debugLog_ is initialised after the logger.
      logger(LogHeader::date_time_location, "", {options.standardOutput, debugLog.fd()},
             *options.clock),
      createClient([settings = options.http] { return HttpClient::create(settings); }),
      debugLog_(std::move(debugLog)),
      endpoint_(std::move(options.endpoint)),
      clock_(*options.clock),
      standardOutput_(options.standardOutput) {}

std::shared_ptr<OpenRouterClient> NewOpenRouterClient(std::string apiKey) {
  return NewOpenRouterClient(std::move(apiKey), ClientOptions{});
}

std::shared_ptr<OpenRouterClient> NewOpenRouterClient(std::string apiKey, ClientOptions options) {
  auto debugLog = File::open(options.debugLogPath, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (!debugLog.ok()) {
    console_log().fatal(fmt::format("Failed to open debug.log: {}", debugLog.error().message()));
  }
  std::shared_ptr<OpenRouterClient> client(
      new OpenRouterClient(std::move(apiKey), std::move(debugLog).value(), std::move(options)));
  client->logger.print("Initializing OpenRouter client");
  auto http = client->createClient();
  if (!http.ok()) {
    console_log().fatal(fmt::format("Failed to create HTTP client: {}", http.error().message()));
  }
  client->httpClient = std::move(http).value();
  return client;
}

Result<std::string> OpenRouterClient::EvaluatePaper(const Context::Ptr& ctx,
                                                    const models::Paper& paper,
                                                    std::string_view criteria,
                                                    std::string_view model) {
  // Bounds the exchanges of this call; the back-off waits watch `ctx` itself.
  const Context::Ptr evaluation = Context::with_timeout(ctx, kEvaluationTimeout);
  const CancelOnExit release(evaluation);
  const TimePoint start = clock_.now();
  logger.print(fmt::format("Starting evaluation for paper: {}\n", paper.Title));
  logger.print(fmt::format("Evaluation timeout: {}\n", format_duration(kEvaluationTimeout)));
  write_all(standardOutput_, fmt::format("Starting evaluation for paper: {} at {}\n", paper.Title,
                                         format_rfc3339_local(clock_.wall_now())));

  const HttpRequest request = buildRequest(
      endpoint_, encodeRequest(model, buildPrompt(criteria, paper.Title, paper.Abstract)), apiKey);
  std::optional<Error> lastErr;
  for (int number = 1; number <= kMaxRetries; ++number) {
    logger.print(
        fmt::format("Attempt {} started at {}\n", number, format_rfc3339_local(clock_.wall_now())));
    if (number > 1) {
      TRY(clock_.wait(*ctx, backoff(number)));
    }
    auto content = runAttempt(*evaluation, request, number);
    if (content.ok()) {
      return parseResponse(logger, *content, paper, number, clock_.now() - start);
    }
    lastErr = std::move(content).error();
  }
  logger.print(fmt::format("Failed to evaluate paper: {}\n", paper.Title));
  logger.print(fmt::format("Total time: {}\n", format_duration(clock_.now() - start)));
  logger.print(fmt::format("Attempts: {}\n", kMaxRetries));
  return Error::wrap(fmt::format("max retries ({}) exceeded", kMaxRetries), *std::move(lastErr));
}

// One exchange: the first choice's message content, or the error that the attempt leaves.
Result<std::string> OpenRouterClient::runAttempt(const Context& evaluation,
                                                 const HttpRequest& request, int number) {
  const std::string label = fmt::format("attempt {}", number);
  auto sent = httpClient->send(evaluation, request);
  if (!sent.ok()) {
    const Error& failure = sent.error();
    logger.print(fmt::format("Attempt {} error: {}\n", number, failure.message()));
    if (failure.is_deadline()) {
      logger.print("Context deadline exceeded, retrying...\n");
      return Error("context deadline exceeded");
    }
    if (failure.message().find("timeout") != std::string::npos) {
      logger.print("Timeout detected, recreating HTTP client...\n");
      // Should a new pool not be made, the old one is kept for the next attempt.
      if (auto replacement = createClient(); replacement.ok()) {
        httpClient = std::move(replacement).value();
      }
    }
    return Error::wrap(label, failure);
  }
  const HttpResponse& response = *sent;
  if (response.status != 200) {
    return Error(fmt::format("{}: openrouter request failed: {} - {}", label, response.status_line,
                             response.body));
  }
  auto decoded = decodeResponse(response);
  if (!decoded.ok()) {
    return Error::wrap(label + ": failed to decode response", std::move(decoded).error());
  }
  const auto& contents = decoded->choiceContents;
  if (!contents || contents->empty()) {
    return Error(label + ": no choices in response");
  }
  return contents->front();
}

}  // namespace quorlane::client
