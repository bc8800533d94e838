#pragma once
// Fallible calls return Result<T>: the value, or an Error saying what happened in a full sentence.
//
// The rule: every fallible call returns Result<T>, or a named domain error (a type with its own
// kinds, like CryptoError or PaneSessionError) that converts to Error where a caller only reports
// it. No std::expected<T, std::string> (scripts/check-code refuses it): a bare text loses the kind
// callers react to. Where a text reaches a peer or a person, it is the Error's message, read back
// with `error.message` (or `to_string()` when the causes belong in it). Propagate with OLVA_TRY
// (OLVA_CO_TRY in a coroutine), OLVA_TRY_CONTEXT to add a sentence, OLVA_TRY_MAP to turn one error
// into another: one line per call instead of `if (!r) return std::unexpected(r.error());`.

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

/// The kind of an errno value (ENOENT: not_found, EACCES: permission_denied, ...; io for the rest).
ErrorKind errno_kind(int errnum);

/// An Error from the current errno: "<what>: <strerror>".
Error os_error(std::string what, int errnum);
Error os_error(std::string what);

/// The system's text for an error's OS cause ("No such file or directory"); the whole message
/// when it has none. For messages that name the path themselves.
std::string os_error_text(const Error& error);

/// An operating-system error as people are shown it: the system's message, a blank and the code
/// ("No such file or directory (os error 2)").
std::string os_error_message(int errnum);

/// The text of an I/O error: `os_error_message` of its OS cause, or its message when it was made
/// from a text ("No storage directory").
std::string io_error_text(const Error& error);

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

// Each macro below is a GNU statement expression (g++ and clang): it evaluates the expected once,
// returns its error from the enclosing function when there is one, and otherwise yields the value
// (moved out; nothing for expected<void>). The CO_ forms do the same with co_return, for
// coroutines; `co_await` may appear inside (OLVA_CO_TRY(co_await fetch())).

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

/// As OLVA_TRY, returning `fn(error)` instead: for turning a domain error into another (or into
/// Error), or for adding context the error's own type keeps. `fn` is anything callable with the
/// error (a function name, a lambda); its result becomes the enclosing function's error. An `expr`
/// with a comma outside parentheses (a template argument list) goes in parentheses itself.
#define OLVA_TRY_MAP(expr, ...)                                               \
  ({                                                                          \
    auto&& olva_try_result_ = (expr);                                         \
    if (!olva_try_result_)                                                    \
      return std::unexpected((__VA_ARGS__)(std::move(olva_try_result_).error())); \
    ::olva::base::detail::unwrap(std::move(olva_try_result_));                \
  })

/// OLVA_TRY for coroutines.
#define OLVA_CO_TRY(...)                                                      \
  ({                                                                          \
    auto&& olva_try_result_ = (__VA_ARGS__);                                  \
    if (!olva_try_result_) co_return std::unexpected(std::move(olva_try_result_).error()); \
    ::olva::base::detail::unwrap(std::move(olva_try_result_));                \
  })

/// OLVA_TRY_CONTEXT for coroutines.
#define OLVA_CO_TRY_CONTEXT(ctx, ...)                                         \
  ({                                                                          \
    auto&& olva_try_result_ = (__VA_ARGS__);                                  \
    if (!olva_try_result_)                                                    \
      co_return std::unexpected(std::move(olva_try_result_).error().context(ctx)); \
    ::olva::base::detail::unwrap(std::move(olva_try_result_));                \
  })

/// OLVA_TRY_MAP for coroutines.
#define OLVA_CO_TRY_MAP(expr, ...)                                            \
  ({                                                                          \
    auto&& olva_try_result_ = (expr);                                         \
    if (!olva_try_result_)                                                    \
      co_return std::unexpected((__VA_ARGS__)(std::move(olva_try_result_).error())); \
    ::olva::base::detail::unwrap(std::move(olva_try_result_));                \
  })
