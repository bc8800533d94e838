#pragma once
// The top-level run of a parsed command line: routing to the command's handler (or the chat start),
// taking back the agent state shown in the terminal, holding after a hand-over, and the report of a
// failed command.

#include <atomic>
#include <optional>
#include <string>

#include "base/async/runtime.h"
#include "cli/commands/records.h"
#include "cli/dispatch/outcome.h"
#include "cli/root.h"

namespace olva::cli::dispatch {

/// What a command names in messages: "update", "account status", "pane rename".
std::string command_label(const Commands& command);

/// The outcome of a command whose answer needs no waiting (no runtime); nothing for the others.
std::optional<Outcome> answer_at_once(const Commands& command);

/// Runs the handler of one command on the calling task and gives its outcome unchanged.
base::async::Task<Outcome> route_command(Commands command);

/// Logs "command failed" (warn, target "olva", `error` the debug form), writes "olva: " and the
/// alternate form to standard error, then at most one hint. Write failures are ignored.
void report_command_failure(const CommandError& error);

/// The whole run, giving the exit status: 0 on success, 1 after the failure report. The entry then
/// shuts the runtime down (what tasks are left unwind, and the children they hold end with their
/// process groups) and returns the status from main.
/// `handed_over` marks that this process's pane has been handed on to another process: the pane
/// server the command runs sets it when it accepts a `quit` marked replaced or a `repoint`, and it
/// is never cleared. The run reads it once after its command; when set, it never completes.
base::async::Task<int> run_command(Cli cli, std::atomic<bool>& handed_over);

/// The whole run of a command answered at once, as `run_command` would give it, without a runtime;
/// nothing when the command needs one.
std::optional<int> run_at_once(const Cli& cli);

}  // namespace olva::cli::dispatch
