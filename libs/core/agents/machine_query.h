#pragma once
// Asking another machine by running its own console program over the system `ssh`, and the saved
// agent connections of this computer or of a named machine.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/child.h"
#include "base/async/runtime.h"
#include "base/result.h"
#include "core/agents/connections.h"

namespace olva::core::agents {

/// Records where the console program lives on a machine once its runtime is prepared there.
void remember_remote_runtime(const std::string& machine, const std::string& program_path);
/// Forgets every prepared runtime (for tests and sign-out).
void forget_remote_runtimes();
/// The console program's path on a prepared machine; else "<machine>: connect before using its
/// Olva runtime".
base::Result<std::string> lookup_remote_runtime(const std::string& machine);

/// The command line wrapped as an encoded PowerShell command for a Windows machine: it stops on
/// the first error, speaks UTF-8, and exits with the command's own exit code (1 on an exception).
std::string powershell_encoded_command(std::string_view command_line);

/// A command line whose first word is `olva` with that word made the runtime at `program`: for a
/// Windows drive path a PowerShell call of the program with each word quoted; else the path in
/// single quotes and the rest as it was. Any other command line is left as it is.
std::string console_command_on_runtime(const std::optional<std::string>& program, std::string_view command_line);

/// The `ssh` process (not started) that runs `command_line` on `machine`: a first word "olva"
/// becomes the machine's console program with `OLVA_WEXEL_SESSION` set before it; other command
/// lines go as they are. Batch mode, strict host keys, a connection time limit and keep-alives;
/// a machine name beginning with "-" is refused.
base::Result<base::async::Command> console_program_command(const std::string& machine, const std::string& command_line);

/// Where a remote command's progress lines go; none when progress is not shown.
using ProgressSink = std::function<void(std::string_view)>;

/// What a successful remote command printed.
struct MachineAnswer {
  std::string out;  // invalid UTF-8 replaced by U+FFFD
  std::string err;  // its lines joined by "\n"
};

/// Runs one `olva ...` command line on the machine and hands back its output, or one sentence
/// saying why it failed. Error lines that are not blank and do not begin "olva: " go to `progress`
/// as they arrive. Cancelling the call kills `ssh`.
base::async::Task<base::Result<MachineAnswer>> ask_machine_json(std::string machine, std::string command_line,
                                                                ProgressSink progress = {});

/// Signs an agent out of a saved connection's account on this computer.
using SignOut = std::function<base::async::Task<base::Result<void>>(std::string agent, std::string connection_id)>;

/// The saved connections here (no machine) or on the machine, in the order the source gives.
base::async::Task<base::Result<std::vector<Connection>>> read_agent_connections(std::optional<std::string> machine,
                                                                                ProgressSink progress = {});
/// Saves a connection here or on the machine.
base::async::Task<base::Result<void>> save_agent_connection_on(std::optional<std::string> machine, Connection connection,
                                                               ProgressSink progress = {});
/// Removes a connection here (signing a Claude or Codex subscription out first) or on the machine.
base::async::Task<base::Result<void>> remove_agent_connection_on(std::optional<std::string> machine, std::string id,
                                                                 SignOut sign_out, ProgressSink progress = {});
/// The id of the connection a person's name picks, here or on the machine.
base::async::Task<base::Result<std::string>> resolve_agent_connection_id(std::optional<std::string> machine,
                                                                         std::optional<std::string> agent,
                                                                         std::string name, ProgressSink progress = {});

/// The command line that saves `connection` on a machine (its compact JSON quoted as one word).
std::string save_connection_command_line(const Connection& connection);

}  // namespace olva::core::agents
