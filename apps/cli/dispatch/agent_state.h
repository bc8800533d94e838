#pragma once
// What this process showed of its agent's state in its terminal, and taking it back after a
// command: the report tasks' registry and the terminal escape.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/runtime.h"
#include "base/result.h"

namespace olva::cli::dispatch {

/// Registers an agent-state report task by the call that aborts it.
void register_agent_state_report(std::function<void()> abort);

/// Aborts every registered report task (without waiting) and empties the list; true when it was not
/// empty.
bool stop_agent_state_reports();

/// True when `WX_TERMINAL_ID` is set and standard output is a console.
bool reports_to_terminal();

/// ESC "]7501;state=" state ESC "\"; no state gives the "clear" escape.
std::string agent_state_escape(std::optional<std::string_view> state);

/// Writes bytes to standard output and flushes; a failure is logged at warn and otherwise ignored.
void write_to_terminal(std::string_view bytes);

/// How the terminal-session core is asked to clear the agent label of this terminal.
using LabelClearer = std::function<base::async::Task<base::Result<void>>()>;

/// Installs the label clearer (the terminal-session client does this when it is part of the build).
void set_terminal_label_clearer(LabelClearer clearer);

/// Asks the terminal-session core to clear this terminal's agent label.
base::async::Task<base::Result<void>> clear_terminal_agent_label();

/// The clearing step after every command: stop the reports, and when there were some and they went
/// to a pane terminal, write the clear escape and ask the core to clear the label within `limit`.
base::async::Task<void> clear_agent_state(std::chrono::milliseconds limit = std::chrono::seconds(1));

}  // namespace olva::cli::dispatch
