#pragma once
// Telling the terminal a pane's conversation runs in what its agent is doing (working, waiting
// for the person, idle) with a private control sequence on standard output, written only when
// the reported state changes.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/task_set.h"
#include "core/pane/protocol/frame.h"

namespace olva::core::conversation {

/// The agent's status as the host reads it.
enum class AgentStatus { starting, idle, working, stopping, blocked, ended };

/// One reading of the host's agent status: the status, the newest waiting request's text when
/// that made it blocked, and the outcome of the newest turn end.
struct AgentStatusReading {
  AgentStatus status = AgentStatus::starting;
  std::optional<std::string> message;
  std::optional<pane::protocol::TurnOutcome> outcome;
};

/// The sequence for a state ("idle", "working", "blocked", ...): a carriage return, ESC
/// "]7501;state=" and the state, ":app=" and the agent id kept to [A-Za-z0-9._-] when that is
/// not empty, ":msg=" and the Base64 of the message's first 200 characters, ESC '\'. No state:
/// ESC "]7501;state=clear" ESC '\'.
std::string agent_status_sequence(std::string_view agent, std::optional<std::string_view> state,
                                  std::optional<std::string_view> message);

/// Reporting is on while `WX_TERMINAL_ID` is set and standard output is a terminal.
bool status_reporting_enabled();

/// The state a reading reports: none while starting, after a stopped or unconnected turn, and
/// once ended.
std::optional<std::string_view> report_state(const AgentStatusReading& reading);

/// Writes `bytes` to standard output under the process's output lock and flushes; a failure is
/// only logged.
void write_status_sequence(std::string_view bytes);

/// Writes the reading's sequence unless it is the one last written (kept in `last_report`, also
/// when the write failed); gives the status read.
AgentStatus report_agent_status_if_changed(const AgentStatusReading& reading, std::string_view agent,
                                           std::optional<std::string>& last_report);

/// Lists a reporter's task set, so that the end of the program can cancel it.
void track_agent_status_reporter(std::weak_ptr<base::async::TaskSet> tasks);
/// Cancels every reporter listed (without waiting) and empties the list; true when it held one.
/// The program's top-level run calls it last and then clears the terminal's status.
bool stop_agent_status_reporters();

}  // namespace olva::core::conversation
