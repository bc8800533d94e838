#pragma once
// The session updates the conversation host writes itself, in the agent protocol's shape, so that
// the history records them and its reader rebuilds them like the agent's own.

#include <string_view>

#include "base/json/value.h"
#include "core/pane/protocol/frame.h"

namespace olva::core::conversation {

/// {"sessionUpdate":"tool_call_update","toolCallId":id,"status":status}
base::json::Object tool_status_update(std::string_view tool_call_id, const pane::protocol::ToolStatus& status);
/// A tool call failed because its terminal was interrupted (SIGINT, no exit code).
base::json::Object interrupted_terminal_update(std::string_view tool_call_id, std::string_view terminal_id);
/// {"sessionUpdate":"olva:switched","what":..,"from":..,"to":..}
base::json::Object switched_update(std::string_view what, std::string_view from, std::string_view to);
/// {"sessionUpdate":"olva:connection","record":record}
base::json::Object connection_update(const pane::protocol::ConnectionRecord& record);

}  // namespace olva::core::conversation
