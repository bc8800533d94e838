#pragma once
// The server's error record: what an "error" member of a reply says, read whatever its shape.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.h"
#include "wexel/records.h"

namespace olva::wexel {

namespace word {
enum class RpcErrorKind {
  already_added,
  blocked,
  cancelled,
  config,
  conflict,
  edit_failed,
  finished,
  wx_missing,
  incompatible,
  internal,
  invalid_params,
  invalid_request,
  invalid_template,
  io,
  live,
  machine_unknown,
  name_taken,
  needs_framed,
  needs_target,
  needs_update,
  not_found,
  not_text,
  parse_error,
  spawn_failed,
  status_mismatch,
  unavailable,
  unknown_method,
  unreachable,
  unsupported_generation,
  usage,
};
OLVA_JSON_ENUM(RpcErrorKind, "already_added", "blocked", "cancelled", "config", "conflict", "edit_failed", "finished",
               "wx_missing", "incompatible", "internal", "invalid_params", "invalid_request", "invalid_template", "io",
               "live", "machine_unknown", "name_taken", "needs_framed", "needs_target", "needs_update", "not_found",
               "not_text", "parse_error", "spawn_failed", "status_mismatch", "unavailable", "unknown_method",
               "unreachable", "unsupported_generation", "usage")
}  // namespace word

/// The kind word of a server error: a known word (matched exactly, case included) or any other
/// text kept as sent, the empty text too.
using RpcErrorKind = OpenText<word::RpcErrorKind>;

/// A refusal by the server. Shown as its message alone; the code and the kind are kept apart and
/// neither is derived from the other.
struct RpcError {
  std::int64_t code = -32603;
  RpcErrorKind kind{word::RpcErrorKind::internal};
  std::string message;
  std::string hint;
  friend bool operator==(const RpcError&, const RpcError&) = default;
  [[nodiscard]] const std::string& to_string() const { return message; }
};

/// The record of an "error" member; never fails: what is missing or of another type takes the
/// defaults (code -32603, kind internal, empty message and hint).
RpcError rpc_error_from_json(const base::json::Value& error);

/// The kind of a word; never fails.
RpcErrorKind rpc_error_kind_from_text(std::string_view text);

/// The last member with this key (a text that repeats a key counts its later value).
const base::json::Value* last_member(const base::json::Value& object, std::string_view key);
base::json::Value* last_member(base::json::Value& object, std::string_view key);

}  // namespace olva::wexel
