#pragma once
// Errors are values: a message, an optional kind that callers test for, and the cause it wraps.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace drovanel {

enum class ErrorKind {
  Other,
  NoRows,     // a single-row read found no row
  Duplicate,  // a unique key refused the write
  NotFound,   // a file or resource is absent
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other, int code = 0)
      : message_(std::move(message)), kind_(kind), code_(code) {}

  // "context: cause" with the cause kept for callers that look through it.
  static Error wrap(std::string_view context, const Error& cause) {
    Error e(std::string(context) + ": " + cause.message_, cause.kind_, cause.code_);
    e.cause_ = std::make_shared<Error>(cause);
    return e;
  }

  const std::string& message() const { return message_; }
  const std::string& what() const { return message_; }
  ErrorKind kind() const { return kind_; }
  int code() const { return code_; }
  const Error* cause() const { return cause_.get(); }
  bool is(ErrorKind k) const { return kind_ == k; }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::Other;
  int code_ = 0;
  std::shared_ptr<Error> cause_;
};

// A value or an error, never both.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Success or an error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *e_; }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

}  // namespace drovanel
