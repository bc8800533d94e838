/*
 * Builds the protocol's error values and flattens them to display text, which is all that to_error
 * passes on.
 */
#include "acp/rpc.h"

#include "base/json/write.h"

namespace olva::acp {

namespace json = base::json;

std::string RpcError::text() const {
  std::string out = message.empty() ? std::to_string(code) : message;
  // String data keeps its JSON quotes: message gone with data "x" gives gone: "x".
  if (data) {
    out += ": ";
    out += json::write(*data);
  }
  return out;
}

base::Error RpcError::to_error() const { return base::Error(base::ErrorKind::other, text()); }

RpcError internal_error(std::string_view explanation) {
  return RpcError{kInternalError, "Internal error", json::Value(explanation)};
}

RpcError internal_error_details(std::string_view explanation) {
  return RpcError{kInternalError, "Internal error", json::Value(json::Object{{"details", json::Value(explanation)}})};
}

RpcError method_not_found(std::string_view method) {
  return RpcError{kMethodNotFound, "Method not found", json::Value(json::Object{{"method", json::Value(method)}})};
}

// Shares code -32603 and its message with other internal errors, so only the data sets it apart.
RpcError connection_closed_error() { return internal_error("The agent connection closed before it answered."); }

}  // namespace olva::acp
