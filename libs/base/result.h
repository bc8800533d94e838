#pragma once
// Fallible calls return Result<T>: the value, or an Error saying what happened in a full sentence.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace olva::base {

/// The broad class of a failure, for callers that react to it (retry, report, give up).
enum class ErrorKind {
  other,
  io,
  not_found,
  already_exists,
  permission_denied,
  timed_out,
  cancelled,
  invalid_input,
  parse,
  busy,
  unavailable,
  closed,
};

std::string_view to_string(ErrorKind kind);

/// A failure: its kind, the sentence a person reads, the OS error number when there was one, and
/// optionally the failure that caused it (shown after a colon).
struct Error {
  ErrorKind kind = ErrorKind::other;
  std::string message;
  int os_error = 0;
  std::shared_ptr<const Error> cause;

  Error() = default;
  Error(ErrorKind k, std::string msg, int errnum = 0) : kind(k), message(std::move(msg)), os_error(errnum) {}
  explicit Error(std::string msg) : message(std::move(msg)) {}

  /// This error wrapped under a context sentence: "<context>: <this>".
  [[nodiscard]] Error context(std::string ctx) const&;
  [[nodiscard]] Error context(std::string ctx) &&;

  /// The message followed by each cause, joined by ": ".
  [[nodiscard]] std::string to_string() const;

  /// The innermost cause (this error when it has none).
  [[nodiscard]] const Error& root() const;
};

/// An Error from the current errno: "<what>: <strerror>".
Error os_error(std::string what, int errnum);
Error os_error(std::string what);

/// The system's text for an error's OS cause ("No such file or directory"); the whole message
/// when it has none. For messages that name the path themselves.
std::string os_error_text(const Error& error);

template <class T, class E = Error>
using Result = std::expected<T, E>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected(Error(kind, std::move(message)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

namespace detail {
template <class T, class E>
T unwrap(std::expected<T, E>&& r) {
  return std::move(*r);
}
template <class E>
void unwrap(std::expected<void, E>&&) {}
}  // namespace detail

}  // namespace olva::base

/// Evaluates a Result; on failure returns its error from the enclosing function, else yields the value.
#define OLVA_TRY(...)                                                         \
  ({                                                                          \
    auto&& olva_try_result_ = (__VA_ARGS__);                                  \
    if (!olva_try_result_) return std::unexpected(std::move(olva_try_result_).error()); \
    ::olva::base::detail::unwrap(std::move(olva_try_result_));                \
  })

/// As OLVA_TRY, adding a context sentence to the error on the way out.
#define OLVA_TRY_CONTEXT(ctx, ...)                                            \
  ({                                                                          \
    auto&& olva_try_result_ = (__VA_ARGS__);                                  \
    if (!olva_try_result_)                                                    \
      return std::unexpected(std::move(olva_try_result_).error().context(ctx)); \
    ::olva::base::detail::unwrap(std::move(olva_try_result_));                \
  })
