#pragma once
// A machine's remote graphical desktop, asked through `olva-desktop <action>` on the machine (over
// ssh, or `sh -c` on this computer): one JSON status back per request.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/broadcast.h"
#include "base/async/runtime.h"
#include "base/result.h"
#include "core/pane/protocol/pane_records.h"

namespace olva::core::desktop {

/// The action word `olva-desktop` is run with.
enum class DesktopAction { status, start, stop, password };

/// How long one desktop request may take; a command still running then is killed.
inline constexpr std::chrono::seconds kDesktopRequestLimit{35};

/// What a finished desktop command gave: its output and error text (invalid UTF-8 replaced) and
/// its exit code (none when a signal ended it).
struct CommandOutput {
  std::string stdout_text;
  std::string stderr_text;
  std::optional<int> exit_code;
};

/// The shell line that runs `olva-desktop <action>`, or prints the unsupported status itself
/// when the machine has no such program.
std::string olva_desktop_command_line(DesktopAction action);

/// Reads a finished command as a status: exit code 0 and one status on standard output, else
/// the failure ("Desktop request failed: <standard error>", "The machine returned an invalid
/// desktop status: <reader error>").
base::Result<core::pane::protocol::DesktopStatus> parse_desktop_status(const CommandOutput& output);

/// Runs `command` on `destination` through ssh (this computer's `sh -c` without one), writes
/// `input` to it and collects its output, within `limit`. A destination the terminal
/// session reaches ("wexel:..."), an empty one, one that begins with '-' or holds a control
/// character is refused before anything starts.
base::async::Task<base::Result<CommandOutput>> run_desktop_command(std::optional<std::string> destination,
                                                                   std::string command, std::string input,
                                                                   std::chrono::milliseconds limit = kDesktopRequestLimit);

/// One desktop action on `machine` (none: this computer). With `announce`, the machine's name is
/// sent on the machine-change channel once the action has finished, whatever it gave.
base::async::Task<base::Result<core::pane::protocol::DesktopStatus>> request_desktop_action(
    std::optional<std::string> machine, DesktopAction action, bool announce = false);

/// The process-wide channel on which a machine whose state may have changed is named (none: this
/// computer); the fleet's watchers follow it.
base::async::broadcast::Receiver<std::optional<std::string>> subscribe_machine_changes();

/// Names a machine on the channel without waiting; with nobody following, the name is dropped.
void announce_machine_change(std::optional<std::string> machine);

}  // namespace olva::core::desktop
