#pragma once
// What the agent reports without being asked: `session/update` notifications (first read raw, so
// that update kinds the protocol does not define, the background-task ones, reach the system) and
// the Claude adapter's "_claude/sdkMessage". The handlers check the session, keep the options and
// the tool call index current, and send the events in order; they never answer the agent.

#include <memory>
#include <optional>
#include <string>

#include "acp/connection.h"
#include "base/json/record.h"
#include "base/result.h"
#include "core/acp/agent_events.h"

namespace olva::core::acp {

/// A `session/update` with its update kept as the agent sent it.
struct RawUpdate {
  std::string session_id;
  base::json::Value update;
};
OLVA_JSON_RECORD(RawUpdate, (session_id, base::json::rename("sessionId")), update)

/// A "_claude/sdkMessage": a message of the vendor's SDK, kept as the agent sent it.
struct SdkMessage {
  std::string session_id;
  base::json::Value message;
};
OLVA_JSON_RECORD(SdkMessage, (session_id, base::json::rename("sessionId")), message)

inline constexpr std::string_view kSessionUpdateMethod = "session/update";
inline constexpr std::string_view kSdkMessageMethod = "_claude/sdkMessage";

/// Reads either record from `params`: an object with both members, or an array of the two.
base::Result<RawUpdate> read_raw_update(const base::json::Value& params);
base::Result<SdkMessage> read_sdk_message(const base::json::Value& params);

/// Takes the background-task updates ("async_task_..." kinds); gives every other one back.
std::optional<RawUpdate> handle_raw_update(RawUpdate update, SessionCells& cells, const EventSender& events);
/// Takes a protocol update: Raw, then its usage, options, or frames and terminal items.
void handle_session_notification(const std::string& session_id, const base::json::Value& update, SessionCells& cells,
                                 const EventSender& events);
/// Sends Running or Idle for a state change of the session the slot holds.
void handle_sdk_message(const SdkMessage& message, SessionCells& cells, const EventSender& events);

/// Keeps a Tool frame's title (when not empty) and parent in the index.
void remember_tool_call(ToolCallIndex& index, const pane::protocol::Frame& frame);
/// The first option of kind mode gets `mode` as its current value.
void set_current_mode_option(SessionOptionState& state, const std::string& mode);

/// Adds the three notification entries to the connection, in their order.
void add_update_handlers(olva::acp::Connection& connection, std::shared_ptr<SessionCells> cells, EventSender events);

}  // namespace olva::core::acp
