/*
 * Sorts an agent's unasked notifications into session events. The raw handler sees each session
 * update first and takes the `async_task_` kinds; the protocol handler gets the others, drops
 * unknown kinds and turns known ones into Raw plus usage, options, frames or terminal reports. The
 * SDK handler listens to a method of its own and yields Running or Idle. They share one
 * SessionCells, whose session id, options and tool call index have separate mutexes.
 */
#include "core/acp/update_intake.h"

#include <algorithm>
#include <span>

#include "base/log/log.h"

namespace olva::core::acp {

namespace json = base::json;

namespace {

constexpr std::string_view kTarget = "olva_core::acp";

/// The update kinds of the protocol; another kind is refused before the typed handler.
constexpr std::string_view kProtocolKinds[] = {
    "user_message_chunk", "agent_message_chunk",     "agent_thought_chunk",  "tool_call",
    "tool_call_update",   "plan",                    "available_commands_update", "current_mode_update",
    "config_option_update", "session_info_update", "usage_update"};

/// The transcript kinds an agent replays while reopening a session the host already shows.
constexpr std::string_view kTranscriptKinds[] = {"user_message_chunk", "agent_message_chunk", "agent_thought_chunk",
                                                 "tool_call",          "tool_call_update",    "plan"};

/// An update passes when the slot is empty or holds its session.
bool slot_takes(SessionCells& cells, const std::string& session_id, bool empty_matches) {
  std::lock_guard lock(cells.session_mutex);
  // Before a session id is known the caller decides: background-task updates pass true and go
  // through, SDK messages pass false and are ignored.
  if (!cells.session_id) return empty_matches;
  return *cells.session_id == session_id;
}

bool is_one_of(std::string_view kind, std::span<const std::string_view> kinds) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

}  // namespace

base::Result<RawUpdate> read_raw_update(const json::Value& params) { return json::read<RawUpdate>(params); }
base::Result<SdkMessage> read_sdk_message(const json::Value& params) { return json::read<SdkMessage>(params); }

std::optional<RawUpdate> handle_raw_update(RawUpdate raw, SessionCells& cells, const EventSender& events) {
  const auto* kind = raw.update.find("sessionUpdate");
  if (!raw.update.is_object() || !kind || !kind->is_string() || kind->as_string().size() < 11 ||
      !kind->as_string().starts_with("async_task_"))
    return raw;
  // A background-task update for another session, or after stop, sends nothing but still counts as
  // taken: the empty result keeps it from the protocol handler.
  if (slot_takes(cells, raw.session_id, true) && !cells.stop.load()) {
    post(events, {SessionEvent::Raw{raw.update}});
    // Raw has already gone out, so an update without a task id is still reported in that form.
    if (auto task = async_task_from_update(raw.update)) post(events, {SessionEvent::AsyncTask{std::move(*task)}});
  }
  return std::nullopt;
}

void remember_tool_call(ToolCallIndex& index, const pane::protocol::Frame& frame) {
  const auto* tool = std::get_if<pane::protocol::frame::Tool>(&frame);
  if (!tool) return;
  // Looking up the id creates the entry, even for a frame with no title and no parent. The guards
  // below keep what an earlier frame stored: the title "Run" followed by an empty one stays "Run".
  auto& entry = index.entries[tool->id];
  if (!tool->title.empty()) entry.title = tool->title;
  if (tool->parent) entry.parent = tool->parent;
}

void set_current_mode_option(SessionOptionState& state, const std::string& mode) {
  auto it = std::find_if(state.merged.begin(), state.merged.end(),
                         [](const SessionOption& o) { return o.kind == SessionOptionKind::mode; });
  if (it == state.merged.end()) return;
  std::string id = it->id;
  apply_option_value(state, id, mode);
}

void handle_session_notification(const std::string& session_id, const json::Value& update, SessionCells& cells,
                                 const EventSender& events) {
  if (cells.stop.load()) return;
  {
    // The lock covers the comparison only and is released before events are posted. An empty slot
    // lets the update through.
    std::lock_guard lock(cells.session_mutex);
    if (cells.session_id && *cells.session_id != session_id) return;
  }
  const auto* kind_value = update.find("sessionUpdate");
  std::string kind = kind_value && kind_value->is_string() ? kind_value->as_string() : std::string();
  // During a replay the transcript kinds stop here, before Raw, so history is not reported twice.
  // Usage, mode, options and commands are not in that list and still pass.
  if (cells.replay.load() && is_one_of(kind, kTranscriptKinds)) return;
  post(events, {SessionEvent::Raw{update}});
  if (kind == "usage_update") {
    if (auto reading = usage_from_update(update)) post(events, {SessionEvent::Usage{std::move(*reading)}});
    return;
  }
  if (kind == "current_mode_update") {
    const auto* mode = update.find("currentModeId");
    // The lock stays held through the post, so Options events leave in the order of the changes
    // they carry. A missing currentModeId is passed on as an empty mode.
    std::lock_guard lock(cells.options_mutex);
    set_current_mode_option(cells.options, mode && mode->is_string() ? mode->as_string() : std::string());
    post(events, {SessionEvent::Options{cells.options.merged}});
    return;
  }
  if (kind == "config_option_update") {
    std::lock_guard lock(cells.options_mutex);
    replace_agent_options(cells.options, update);
    post(events, {SessionEvent::Options{cells.options.merged}});
    return;
  }
  for (auto& frame : frames_from_update(update)) {
    {
      // The frame must be indexed before the post below moves it away. The lock ends first, so it
      // is not held while posting.
      std::lock_guard lock(cells.tool_calls.mutex);
      remember_tool_call(cells.tool_calls, frame);
    }
    post(events, {SessionEvent::Frame{std::move(frame)}});
  }
  // Terminal reports follow the frames, so a tool frame that names a terminal goes out before
  // output from the same update.
  for (auto& item : terminal_items_from_update(update)) {
    TerminalReport report;
    if (auto* out = std::get_if<TerminalMetaItem::Output>(&item.value)) {
      report.terminal_id = std::move(out->terminal_id);
      report.output = std::move(out->data);
    } else {
      auto& exit = std::get<TerminalMetaItem::Exit>(item.value);
      report.terminal_id = std::move(exit.terminal_id);
      TerminalExitStatus status;
      // Casting back to unsigned restores the value read: 4294967295 is held as -1 in the item and
      // becomes 4294967295 again.
      if (exit.exit_code) status.exit_code = static_cast<std::uint32_t>(*exit.exit_code);
      status.signal = std::move(exit.signal);
      report.exit = std::move(status);
    }
    post(events, {SessionEvent::Terminal{std::move(report)}});
  }
}

void handle_sdk_message(const SdkMessage& message, SessionCells& cells, const EventSender& events) {
  bool matches = slot_takes(cells, message.session_id, false);
  auto change = sdk_state_change(message.message);
  if (!change || !matches) return;
  if (*change == SdkState::running) post(events, {SessionEvent::Running{}});
  else post(events, {SessionEvent::Idle{}});
}

// The raw entry must be added before the protocol one, which would otherwise drop the
// `async_task_` kinds as unknown. Each closure holds a shared pointer, so the cells live at least
// as long as the handlers.
void add_update_handlers(olva::acp::Connection& connection, std::shared_ptr<SessionCells> cells, EventSender events) {
  // 1. Every session update, raw: the background-task kinds are taken here. A passed-on update
  // goes to the next entry (the notification handlers run in order until one takes it).
  connection.on_notification([cells, events](const std::string& method, const json::Value& params) {
    if (method != kSessionUpdateMethod) return false;
    auto raw = read_raw_update(params);
    if (!raw) {
      OLVA_DEBUG(kTarget, "a session update does not read", {"error", raw.error().message});
      return true;
    }
    // An empty optional means the update was taken, so this returns true for it; an update given
    // back returns false and goes on to the protocol entry.
    return !handle_raw_update(std::move(*raw), *cells, events).has_value();
  });
  // 2. The protocol's own update kinds.
  connection.on_notification([cells, events](const std::string& method, const json::Value& params) {
    if (method != kSessionUpdateMethod) return false;
    auto raw = read_raw_update(params);
    if (!raw) return true;
    const auto* kind = raw->update.find("sessionUpdate");
    if (!raw->update.is_object() || !kind || !kind->is_string() || !is_one_of(kind->as_string(), kProtocolKinds)) {
      OLVA_DEBUG(kTarget, "an update of a kind the protocol does not define is dropped");
      return true;
    }
    handle_session_notification(raw->session_id, raw->update, *cells, events);
    return true;
  });
  // 3. The Claude adapter's SDK messages.
  connection.on_notification([cells, events](const std::string& method, const json::Value& params) {
    if (method != kSdkMessageMethod) return false;
    if (auto message = read_sdk_message(params)) handle_sdk_message(*message, *cells, events);
    return true;
  });
}

}  // namespace olva::core::acp
