#pragma once
// The error value of the agent protocol: a JSON-RPC 2.0 error object {code, message, data}.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record.h"
#include "base/result.h"

namespace olva::acp {

/// The JSON-RPC codes the system reacts to.
inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kInvalidRequest = -32600;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kInternalError = -32603;
/// The agent protocol's code for a session that needs its user signed in first.
inline constexpr std::int64_t kAuthRequired = -32000;
/// The agent protocol's code for a session (or other resource) the agent does not know.
inline constexpr std::int64_t kResourceNotFound = -32002;

/// One error answer of the agent protocol, or an error the system makes inside a connection.
struct RpcError {
  std::int64_t code = kInternalError;
  std::string message = "Internal error";
  std::optional<base::json::Value> data;

  bool operator==(const RpcError&) const = default;

  /// The display text: the message (the code when the message is empty), then ": " and the data
  /// as compact JSON.
  [[nodiscard]] std::string text() const;
  /// As a base::Error whose message is text().
  [[nodiscard]] base::Error to_error() const;
};
OLVA_JSON_RECORD(RpcError, code, message, (data, base::json::defaulted | base::json::skip_empty))

/// An internal error (-32603 "Internal error") whose data is the JSON text `explanation`.
RpcError internal_error(std::string_view explanation);
/// An internal error whose data is {"details": explanation}.
RpcError internal_error_details(std::string_view explanation);
/// Method not found (-32601) for `method`, with {"method": method} as data.
RpcError method_not_found(std::string_view method);

/// What an answer that never came resolves to: the connection ended first.
RpcError connection_closed_error();

}  // namespace olva::acp
