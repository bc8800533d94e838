/*
 * Builds an error record by starting from the defaults and overwriting just those fields whose
 * member is present with a fitting type; the lookup helper scans an object for the last match.
 */
#include "wexel/rpc_error.h"

namespace olva::wexel {

using base::json::Value;

const Value* last_member(const Value& object, std::string_view key) {
  const Value* found = nullptr;
  // The scan runs on after a match so that a later one wins; a value that is not an object gives
  // null.
  if (const auto* members = object.get_object())
    for (const auto& m : *members)
      if (m.key == key) found = &m.value;
  return found;
}

Value* last_member(Value& object, std::string_view key) {
  return const_cast<Value*>(last_member(static_cast<const Value&>(object), key));
}

RpcErrorKind rpc_error_kind_from_text(std::string_view text) { return RpcErrorKind(std::string(text)); }

RpcError rpc_error_from_json(const Value& error) {
  RpcError out;
  if (!error.is_object()) return out;
  if (const Value* code = last_member(error, "code")) {
    // A separate variable keeps the default code intact when the number can't be read.
    std::int64_t n = 0;
    if (code->get_i64(n)) out.code = n;
  }
  if (const Value* message = last_member(error, "message"); message && message->is_string())
    out.message = message->as_string();
  if (const Value* data = last_member(error, "data"); data && data->is_object()) {
    if (const Value* kind = last_member(*data, "kind"); kind && kind->is_string())
      out.kind = rpc_error_kind_from_text(kind->as_string());
    if (const Value* hint = last_member(*data, "hint"); hint && hint->is_string()) out.hint = hint->as_string();
  }
  return out;
}

}  // namespace olva::wexel
