#pragma once
// Errors as values: a player-facing message plus the context lines added on
// the way out, outermost first.

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace qv {

// Kinds that callers test for instead of comparing texts.
enum class ErrorKind : unsigned char {
  Generic,
  Cancelled,  // the user asked to stop; not a failure
  Os,         // an operating-system error, `os_code` holds errno (or GetLastError)
  TooLarge,   // an input larger than the program lets it be
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Generic, int os_code = 0)
      : message_(std::move(message)), kind_(kind), os_code_(os_code) {}

  template <typename... Args>
  static Error format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }
  // An OS error with the system's own text for `code`.
  static Error os(int code);
  static Error cancelled(std::string message) { return Error(std::move(message), ErrorKind::Cancelled); }

  // Adds an outer context line ("opening {}", path).
  template <typename... Args>
  Error& context(fmt::format_string<Args...> f, Args&&... args) & {
    context_.insert(context_.begin(), fmt::format(f, std::forward<Args>(args)...));
    return *this;
  }
  template <typename... Args>
  Error&& context(fmt::format_string<Args...> f, Args&&... args) && {
    context_.insert(context_.begin(), fmt::format(f, std::forward<Args>(args)...));
    return std::move(*this);
  }

  // The innermost message, without context.
  const std::string& message() const { return message_; }
  // Context lines, outermost first.
  const std::vector<std::string>& context_lines() const { return context_; }
  // The outermost line: the last context added, or the message when there is none.
  const std::string& outer() const { return context_.empty() ? message_ : context_.front(); }
  // Every line, outermost first, joined by ": ".
  std::string text() const;
  // Every line, outermost first, one per line.
  std::string lines() const;

  ErrorKind kind() const { return kind_; }
  bool is_cancelled() const { return kind_ == ErrorKind::Cancelled; }
  int os_code() const { return os_code_; }

 private:
  std::string message_;
  std::vector<std::string> context_;
  ErrorKind kind_ = ErrorKind::Generic;
  int os_code_ = 0;
};

template <typename T>
using Result = std::expected<T, Error>;

// `return qv::fail("PFS0 header of {} bytes is too short", n);`
template <typename... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// Adds a context line to a failed result and passes a good one through.
template <typename T, typename... Args>
Result<T> context(Result<T>&& r, fmt::format_string<Args...> f, Args&&... args) {
  if (!r) r.error().context(f, std::forward<Args>(args)...);
  return std::move(r);
}

}  // namespace qv

template <>
struct fmt::formatter<qv::Error> : fmt::formatter<std::string> {
  auto format(const qv::Error& e, format_context& ctx) const { return fmt::formatter<std::string>::format(e.text(), ctx); }
};

// Unwraps a Result or returns its error from the enclosing function.
#define QV_TRY(expr)                                              \
  ({                                                              \
    auto&& qv_try_result_ = (expr);                               \
    if (!qv_try_result_) [[unlikely]]                             \
      return std::unexpected(std::move(qv_try_result_).error());  \
    std::move(qv_try_result_).value();                            \
  })

// As QV_TRY, adding a context line to the error on the way out.
#define QV_TRY_CONTEXT(expr, ...)                                              \
  ({                                                                           \
    auto&& qv_try_result_ = (expr);                                            \
    if (!qv_try_result_) [[unlikely]]                                          \
      return std::unexpected(std::move(qv_try_result_).error().context(__VA_ARGS__)); \
    std::move(qv_try_result_).value();                                         \
  })
