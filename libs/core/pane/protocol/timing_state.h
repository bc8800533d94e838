#pragma once
// The running timing measure of a conversation and the report built from it. The conversation host
// owns one `TimingState` behind its timing lock and feeds it from the agent's updates; what is here
// is the part every report depends on: attributing elapsed time, attaching failures and building
// the report from a copy.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/pane/protocol/conversation_records.h"
#include "core/pane/protocol/timing_report.h"

namespace olva::core::pane::protocol {

/// A tool that runs now: its title (or its raw command when known) and its activity group.
struct ActiveTool {
  std::string label;
  TimingKind kind = TimingKind::other;
};

/// The time counted for one tool call in one turn, under the tool's latest label.
struct ToolTotal {
  std::string label;
  std::uint64_t elapsed_ms = 0;
};

/// Where a conversation's working time went so far, and what is in force now. Maps and sets order
/// their text keys by bytes; that order is the order of `active` and of a segment's tools.
struct TimingState {
  std::optional<std::uint64_t> mark;  // Unix ms up to which time has been attributed
  std::vector<TimingSegment> segments;
  std::map<std::string, std::uint64_t> label_totals;
  std::map<std::string, ActiveTool> active_tools;                            // by tool call id
  std::map<std::pair<std::uint64_t, std::string>, ToolTotal> tool_totals;  // by (turn, tool call id)
  std::set<std::string> pending_tools;  // tools whose latest status is pending
  std::uint64_t active_ms = 0;          // all attributed time; the next segment's offset
  std::uint64_t turn = 0;               // turns begun
  std::size_t turn_start = 0;           // index of the current turn's first segment
  std::optional<std::string> agent_label;  // "Agent reasoning" or "Writing response"
  std::optional<ConversationStatus> status;
};

/// The activity group of a tool kind (of a permission request, or of a transcript's tool call).
TimingKind timing_kind(ToolKind kind);
TimingKind timing_kind(ToolCallKind kind);

/// The generic activity label of a group ("Waiting for agent", "Commands", "Reading files", ...).
std::string_view timing_kind_label(TimingKind kind);

/// The activity label of a single running tool from its label text: a category for well-known
/// commands, otherwise the command's words (at most 80 characters) or the group's generic label.
std::string classify_command_activity(std::string_view text, TimingKind kind);

/// The failure text of a tool call: "label (id)" and a line feed and the details, or, without
/// details, "label (id): tool reported failure without error details.".
std::string tool_failure_message(std::string_view label, std::string_view tool_call_id,
                                 std::optional<std::string_view> details);

/// Attributes the time from the mark to `now_ms` to the activity in force and moves the mark. Idle
/// time (no status, Starting, Idle, Ended) and a clock that went back attribute nothing.
void close_interval(TimingState& state, std::uint64_t now_ms);

/// Attaches a failure: to the newest segment of the current turn that lists the tool call (or to
/// the turn's last segment when no tool is named), once; else as a zero-length "Failed attempt".
void record_failure(TimingState& state, std::optional<std::string_view> tool_call_id, std::string message,
                    std::uint64_t now_ms);

/// The report as if the running stretch were closed at `now_ms`; the state itself is not changed.
TimingReport build_timing_report(const TimingState& state, std::uint64_t now_ms);

/// The system clock in Unix milliseconds; a clock before 1970 reads 0.
std::uint64_t timing_clock_ms();

}  // namespace olva::core::pane::protocol
