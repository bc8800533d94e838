#pragma once
// Readers of one session update (the protocol's wire JSON: `sessionUpdate` names the kind) into
// the system's own records: transcript frames, terminal items, background-task updates and usage
// readings; and of a Claude SDK message into a running or idle state. They keep no state and never
// fail: a member that is missing or of another JSON type counts as absent.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/value.h"
#include "core/pane/protocol/frame.h"

namespace olva::core::acp {

namespace protocol = pane::protocol;

/// One terminal report taken from an update's `_meta`.
struct TerminalMetaItem {
  struct Output {
    std::string terminal_id;
    std::string data;
    bool operator==(const Output&) const = default;
  };
  struct Exit {
    std::string terminal_id;
    std::optional<std::int32_t> exit_code;
    std::optional<std::string> signal;
    bool operator==(const Exit&) const = default;
  };
  std::variant<Output, Exit> value;
  bool operator==(const TerminalMetaItem&) const = default;
};

/// One background-task report.
struct AsyncTaskUpdate {
  struct Spawned {
    std::string task_id;
    std::string tool_call_id;
    std::string name;
    std::optional<std::string> output_file;
    bool operator==(const Spawned&) const = default;
  };
  struct Changed {
    std::string task_id;
    std::optional<std::string> output_file;
    bool operator==(const Changed&) const = default;
  };
  struct Ended {
    std::string task_id;
    bool operator==(const Ended&) const = default;
  };
  std::variant<Spawned, Changed, Ended> value;
  bool operator==(const AsyncTaskUpdate&) const = default;
};

/// A money amount of a usage reading.
struct UsageCost {
  double amount = 0;
  std::string currency;
  bool operator==(const UsageCost&) const = default;
};

/// How full the agent's context is.
enum class UsageLevel { calm, warm, full };

/// The agent's report of how much of its context is used.
struct UsageReading {
  std::string text;
  std::optional<UsageCost> cost;
  std::uint64_t used = 0;
  std::uint64_t size = 0;
  UsageLevel level = UsageLevel::calm;
  bool operator==(const UsageReading&) const = default;
};

/// The session state a vendor SDK message announces.
enum class SdkState { running, idle };

std::vector<protocol::Frame> frames_from_update(const base::json::Value& update);
std::vector<TerminalMetaItem> terminal_items_from_update(const base::json::Value& update);
std::optional<AsyncTaskUpdate> async_task_from_update(const base::json::Value& update);
std::optional<UsageReading> usage_from_update(const base::json::Value& update);
std::optional<UsageCost> cost_from_json(const base::json::Value& value);
/// 999, 1k, 999k, 1M, 1.5M, 12.3M.
std::string compact_count(std::uint64_t n);
std::optional<SdkState> sdk_state_change(const base::json::Value& message);

// The readers of protocol pieces the conversion is built from (shared with the chat screens).

/// A `tool_call` (first report) or `tool_call_update` (later report) as a Tool frame.
protocol::frame::Tool tool_frame_from_update(const base::json::Value& update);
/// One frame per content block: text as an Agent frame, anything else as a Content frame.
std::vector<protocol::Frame> agent_chunk_frames(const base::json::Array& blocks);
/// One content block as a content item; nothing for a block that is no object or has no type.
std::optional<protocol::ToolContent> read_content_item(const base::json::Value& block);
/// The text of a chunk's `content` (a list concatenated); nothing when empty.
std::optional<std::string> chunk_text(const base::json::Value& chunk);
std::vector<protocol::PlanStep> plan_steps_from_entries(const base::json::Array& entries);
std::vector<protocol::Command> commands_from_list(const base::json::Array& list);
std::optional<protocol::Frame> read_connection_record(const base::json::Value& value);
/// The User frame of a user message: its text, and the attachment names, content items and author
/// the system's own `_meta.olva` carries.
protocol::frame::User user_frame_from_update(std::string text, const base::json::Value& update);
/// One stored frame; nothing for a value that is not one.
std::optional<protocol::Frame> read_frame(const base::json::Value& value);

/// The member at a JSON pointer ("/a/b"), or nullptr.
const base::json::Value* json_pointer(const base::json::Value& value, std::string_view pointer);

}  // namespace olva::core::acp
