/*
 * Builds JSON session updates by pushing keys in a fixed order, with `sessionUpdate` first to tell
 * the kinds apart. Each function returns a fresh object and sends or stores nothing itself. Kinds
 * that begin with "olva:" are the host's own, while the tool call updates use the agent protocol's
 * names.
 */
#include "core/conversation/host_updates.h"

#include "base/json/record.h"

namespace olva::core::conversation {

namespace json = base::json;

json::Object tool_status_update(std::string_view tool_call_id, const pane::protocol::ToolStatus& status) {
  json::Object u;
  u.push("sessionUpdate", "tool_call_update");
  u.push("toolCallId", tool_call_id);
  u.push("status", json::to_value(status));
  return u;
}

json::Object interrupted_terminal_update(std::string_view tool_call_id, std::string_view terminal_id) {
  json::Object item;
  item.push("type", "terminal");
  item.push("terminalId", terminal_id);
  json::Object exit;
  // The key is written with an empty value instead of being left out; the signal alone says how
  // the terminal ended.
  exit.push("exit_code", json::Value());
  exit.push("signal", "SIGINT");
  // The terminal's id appears both here and in the content item, and the two must agree for a
  // reader to connect them.
  exit.push("terminal_id", terminal_id);
  json::Object meta;
  meta.push("terminal_exit", std::move(exit));
  json::Object u;
  u.push("sessionUpdate", "tool_call_update");
  u.push("toolCallId", tool_call_id);
  u.push("status", "failed");
  u.push("content", json::Array{std::move(item)});
  u.push("_meta", std::move(meta));
  return u;
}

json::Object switched_update(std::string_view what, std::string_view from, std::string_view to) {
  json::Object u;
  u.push("sessionUpdate", "olva:switched");
  u.push("what", what);
  u.push("from", from);
  u.push("to", to);
  return u;
}

json::Object connection_update(const pane::protocol::ConnectionRecord& record) {
  json::Object u;
  u.push("sessionUpdate", "olva:connection");
  u.push("record", json::to_value(record));
  return u;
}

}  // namespace olva::core::conversation
