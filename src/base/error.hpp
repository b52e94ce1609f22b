#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace quorlane {

// The few failure kinds that callers test for; everything else is `other`.
enum class ErrorKind {
  other,
  deadline,     // a deadline passed ("context deadline exceeded" and transport limits that count as
                // one)
  canceled,     // a context was cancelled
  timeout,      // a time-out that is not a deadline expiry (the TLS handshake limit)
  connection,   // no connection could be made or it broke before a reply (reset, refused, no DNS)
  refused,      // a service refused a request in a way no retry changes (a bad key, no credits)
  rejected,     // a service rejected a request as malformed; the same request gets the same answer
  budget,       // the spending cap of the run was reached
  unreachable,  // no connection to the service could be made at all: refused, no such host, no
                // route, a failed TLS handshake, the connect time-out
};

// A failure: a message, a kind and an optional cause. Wrapping keeps the cause reachable, so
// `is(ErrorKind::deadline)` can look through any number of "phrase: cause" layers.
class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::other)
      : message_(std::move(message)), kind_(kind) {}

  // An operating-system failure that keeps its error number (errno).
  static Error fromOs(std::string message, int errorNumber) {
    Error error(std::move(message));
    error.osErrorCode_ = errorNumber;
    return error;
  }

  // A failure that decides how the process ends: the program writes exactly `line` as its last
  // console line (no line when it is empty) and exits with `exitStatus`, however many phrases
  // wrap the error on its way up.
  static Error stop(std::string line, int exitStatus, ErrorKind kind = ErrorKind::other) {
    Error error(std::move(line), kind);
    error.exitStatus_ = exitStatus;
    return error;
  }

  // An error whose full message is given and that keeps `cause` as its cause.
  Error(std::string message, Error cause)
      : message_(std::move(message)),
        kind_(ErrorKind::other),
        cause_(std::make_shared<const Error>(std::move(cause))) {}

  // The same message with one more kind: `cause` keeps its own, reachable below.
  static Error marked(ErrorKind kind, Error cause) {
    std::string message = cause.message();
    Error error(std::move(message), std::move(cause));
    error.kind_ = kind;
    return error;
  }

  // "phrase: cause", keeping the cause.
  static Error wrap(std::string_view phrase, Error cause) {
    std::string message(phrase);
    message += ": ";
    message += cause.message();
    return Error(std::move(message), std::move(cause));
  }

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }
  // The OS error number of the first error in the chain that has one.
  std::optional<int> osErrorCode() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->osErrorCode_) {
        return e->osErrorCode_;
      }
    }
    return std::nullopt;
  }
  // Set only on an error made by `stop`.
  std::optional<int> exitStatus() const { return exitStatus_; }

  // The first error of the chain, this one included, that was made by `stop`; null if none.
  const Error* stopping() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->exitStatus_) {
        return e;
      }
    }
    return nullptr;
  }

  bool isDeadline() const { return is(ErrorKind::deadline); }

  // The first error of the chain, this one included, that has the given kind; null if none.
  const Error* find(ErrorKind kind) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->kind_ == kind) {
        return e;
      }
    }
    return nullptr;
  }
  // True when this error or any error in its cause chain has the given kind.
  bool is(ErrorKind kind) const { return find(kind) != nullptr; }

  // The same chain, kinds and exit statuses kept, with every occurrence of `secret` in its
  // messages replaced by `mask`.
  Error masking(std::string_view secret, std::string_view mask) const {
    Error copy = *this;
    copy.message_ = maskText(message_, secret, mask);
    if (cause_) {
      copy.cause_ = std::make_shared<const Error>(cause_->masking(secret, mask));
    }
    return copy;
  }

  static std::string maskText(std::string_view text, std::string_view secret,
                              std::string_view mask) {
    std::string out;
    if (secret.empty()) {
      return std::string(text);
    }
    for (std::size_t at = text.find(secret); at != std::string_view::npos; at = text.find(secret)) {
      out.append(text.substr(0, at)).append(mask);
      text.remove_prefix(at + secret.size());
    }
    return out.append(text);
  }

 private:
  std::string message_;
  ErrorKind kind_;
  std::optional<int> exitStatus_;
  std::optional<int> osErrorCode_;
  std::shared_ptr<const Error> cause_;
};

// A value or an error. `Result<void>` carries only the error, absent on success.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(state_); }
  Error&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return *error_; }
  Error error() && { return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

// `result` unchanged when it holds a value; otherwise its error as "phrase: cause".
template <typename T>
Result<T> wrap(Result<T> result, std::string_view phrase) {
  if (result.ok()) {
    return result;
  }
  return Error::wrap(phrase, std::move(result).error());
}

}  // namespace quorlane

#define QUORLANE_CONCAT_INNER(a, b) a##b
#define QUORLANE_CONCAT(a, b) QUORLANE_CONCAT_INNER(a, b)

// Returns the error of a failed Status from the enclosing function.
#define TRY(expr)                                    \
  do {                                               \
    auto quorlane_try_status = (expr);               \
    if (!quorlane_try_status.ok()) {                 \
      return std::move(quorlane_try_status).error(); \
    }                                                \
  } while (false)

// Declares `decl` from a successful Result, or returns its error from the enclosing function.
#define TRY_ASSIGN(decl, expr) \
  TRY_ASSIGN_IMPL(QUORLANE_CONCAT(quorlane_try_result_, __LINE__), decl, expr)
#define TRY_ASSIGN_IMPL(tmp, decl, expr) \
  auto tmp = (expr);                     \
  if (!tmp.ok()) {                       \
    return std::move(tmp).error();       \
  }                                      \
  decl = std::move(tmp).value()
