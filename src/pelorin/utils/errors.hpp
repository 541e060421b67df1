#pragma once
// The error model of the library.
//
// * `Error` is a value: empty means success. A non-empty error carries a
//   message and, optionally, the error it wraps. Wrapping puts the context
//   first ("context: cause") and keeps the cause reachable, so callers can
//   ask `Is(err, ErrEOF())` however deeply the end of stream was wrapped.
// * `Fault` is thrown for programming faults (violated invariants, operands
//   of an unsupported kind). Input from outside never produces a Fault.
// * `Result<T>` is in exactly one of three states:
//     - a value                    Ok() and HasValue(), Err() empty;
//     - a value with a warning     HasValue() and HasWarning(), Err() the warning;
//     - a failure                  Failed(), Err() the error, no value at all.
//   A failure never carries a placeholder value: reading the value of a
//   failed result is a Fault. A warning is attached only on purpose, through
//   Result<T>::WithWarning.
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace pelorin::utils {

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with the given message and no cause.
  static Error New(std::string message) { return Error(std::move(message), Error()); }
  // A new error with the given (already formatted) message that wraps cause.
  static Error Wrap(std::string message, Error cause) { return Error(std::move(message), std::move(cause)); }

  explicit operator bool() const noexcept { return node_ != nullptr; }
  bool Ok() const noexcept { return node_ == nullptr; }

  // The full text ("" for no error).
  const std::string& Message() const noexcept;
  // The wrapped error (empty when there is none).
  const Error& Unwrap() const noexcept;
  // The innermost error of the chain (itself when it wraps nothing).
  const Error& Innermost() const noexcept;
  // True when target is this error or any error it wraps (identity, not text).
  bool Is(const Error& target) const noexcept;

  // Identity comparison.
  bool operator==(const Error& o) const noexcept { return node_ == o.node_; }

 private:
  struct Node;
  Error(std::string message, Error cause);
  std::shared_ptr<const Node> node_;
};

inline bool Is(const Error& err, const Error& target) noexcept { return err.Is(target); }

// The end-of-stream sentinel; its text is "EOF".
const Error& ErrEOF() noexcept;

namespace detail {
template <class T>
inline constexpr bool kIsError = std::is_same_v<std::remove_cvref_t<T>, Error>;

inline void FirstError(Error&) {}
template <class A, class... R>
void FirstError(Error& out, const A& a, const R&... rest) {
  if constexpr (kIsError<A>) {
    if (!out && a) {
      out = a;
      return;
    }
  }
  FirstError(out, rest...);
}
}  // namespace detail

// Formats a message with libfmt ("{}" placeholders). The first non-empty
// Error among the arguments becomes the cause (it plays the role of "%w").
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  Error cause;
  detail::FirstError(cause, args...);
  std::string msg = fmt::format(f, std::forward<Args>(args)...);
  return Error::Wrap(std::move(msg), std::move(cause));
}

// "context: cause", keeping cause reachable. An empty cause stays empty.
inline Error Wrap(const Error& cause, std::string_view context) {
  if (!cause) return cause;
  return Error::Wrap(fmt::format("{}: {}", context, cause.Message()), cause);
}

// A failure whose message quotes a value the caller gave (a table cell, a
// constant, a number): message in full, and withoutValue, the same words
// naming the value's place but not the value. The failure reads like any
// other; TextWithoutValues finds the second form through any wrapping.
Error QuotingValue(std::string message, std::string withoutValue);

// The message of err with the value it quotes left out, the contexts kept:
// "encrypting: non-finite value -Inf at row 1, column 2" made by
// QuotingValue(..., "non-finite value at row 1, column 2; it is not logged")
// and wrapped in "encrypting" gives "encrypting: non-finite value at row 1,
// column 2; it is not logged". Where a context stands after the quoting
// words, only the words without the value come back. A message that quotes
// nothing comes back unchanged.
std::string TextWithoutValues(const Error& err);
// True when err, or an error it wraps, was made by QuotingValue.
bool QuotesValue(const Error& err) noexcept;

// A programming fault: a violated invariant, never a consequence of input.
class Fault : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

template <class... Args>
[[noreturn]] void Panicf(fmt::format_string<Args...> f, Args&&... args) {
  throw Fault(fmt::format(f, std::forward<Args>(args)...));
}
[[noreturn]] inline void Panic(const std::string& msg) { throw Fault(msg); }

// A value, a value with a warning, or an error without a value.
template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::remove_cvref_t<T>, Error>, "Result<Error>: return the Error itself");

 public:
  // A value and no error.
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  // A failure: err must not be empty (an empty error and no value is a Fault).
  Result(Error err) : err_(std::move(err)) {  // NOLINT: implicit on purpose
    if (!err_) Panic("Result: a failure needs a non-empty error");
  }
  // A value next to an error is never built implicitly: a failure is the
  // Error alone, a value with a warning is spelt WithWarning.
  Result(T value, Error err) = delete;

  // A valid value with a warning beside it. An empty warning gives a plain value.
  static Result WithWarning(T value, Error warning) {
    Result r(std::move(value));
    r.err_ = std::move(warning);
    return r;
  }

  // A value and no error at all.
  bool Ok() const noexcept { return value_.has_value() && !err_; }
  // A value, with or without a warning.
  bool HasValue() const noexcept { return value_.has_value(); }
  // A value with a non-empty warning.
  bool HasWarning() const noexcept { return value_.has_value() && static_cast<bool>(err_); }
  // An error and no value.
  bool Failed() const noexcept { return !value_.has_value(); }
  // The error of a failure, the warning of a value with a warning, else empty.
  const Error& Err() const noexcept { return err_; }

  // The value; a Fault when the result is a failure.
  T& Value() & {
    Check();
    return *value_;
  }
  const T& Value() const& {
    Check();
    return *value_;
  }
  T&& Value() && {
    Check();
    return std::move(*value_);
  }

 private:
  void Check() const {
    if (!value_) throw Fault("Result: reading the value of a failed result: " + err_.Message());
  }
  std::optional<T> value_;
  Error err_;
};

}  // namespace pelorin::utils

template <>
struct fmt::formatter<pelorin::utils::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const pelorin::utils::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.Message()) : std::string_view("<nil>"), ctx);
  }
};
