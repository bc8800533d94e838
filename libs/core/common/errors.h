#pragma once
// The shared error types of core and client calls: `CoreError` (files, declarations, stored state,
// the service) and `MessageError` (a finished sentence), with the texts people see, and the plain
// error made from a fixed sentence.

#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"

namespace olva::core::common {

/// A plain-message error owning one fixed sentence, with no cause or context.
base::Error error_from_text(std::string_view message);

/// The outer error of core and client calls.
struct CoreError {
  /// A stored file could not be read or written: the path as shown to people and the I/O error.
  struct Io {
    std::string path;
    base::Error source;
  };
  /// A stored file's text could not be parsed.
  struct Syntax {
    std::string path;
    std::string message;
  };
  /// A plain message, possibly several lines.
  struct Invalid {
    std::string text;
  };
  /// A service-client failure, shown exactly as the client worded it.
  struct Store {
    base::Error client_error;
  };
  std::variant<Io, Syntax, Invalid, Store> value;

  /// The text people see: "path: io text", "path: message", the text, or the client error's text.
  [[nodiscard]] std::string text() const;
  /// The cause: the I/O error of Io, the client error's cause of Store, else none.
  [[nodiscard]] const base::Error* cause() const;
  /// The structured form naming the variant and its fields.
  [[nodiscard]] std::string debug() const;
};

/// An error that carries nothing but a finished sentence; the variant is for code that branches.
struct MessageError {
  enum class Kind { connection, needs_step_up, outside_organizations, failed };
  Kind kind = Kind::failed;
  std::string text;
};

/// Whether a MessageError is a failure to reach the other side (retry later, or "not reachable").
bool is_connection_failure(const MessageError& error);

/// Whether an ssh or socket failure text says the other side could not be reached (timed out, no
/// route, host down, name not resolved, closed by the remote host, broken pipe); a refused
/// connection, host-key and authentication problems are not.
bool is_unreachable_failure_text(std::string_view text);

}  // namespace olva::core::common
