#pragma once
// The commands the top-level run answers itself: `runtime`, `guide`, `log`, the relay refusal, the
// inputs gathered for `intercept` and the result lines of the `pane` subcommands.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/runtime.h"
#include "cli/commands/records.h"
#include "cli/dispatch/chat_start.h"
#include "cli/dispatch/outcome.h"

namespace olva::cli::dispatch {

inline constexpr int kRuntimeProtocol = 12;

/// Writes all of `text` to standard output; a failed write is the command's failure.
Outcome print(std::string_view text);

/// "olva-runtime 12 <version>".
std::string runtime_version_line();

/// A terminal-session name: 1 to 128 ASCII letters, digits, '-', '.' or '_', and not "." or "..";
/// else "Enter a valid session name".
base::Result<void> check_session_name(std::string_view name);

/// A free TCP port on the address given ("127.0.0.1:8080", "[::1]:0"): the port itself when it can
/// be bound, else one the system picks on the same IP address.
base::Result<unsigned> available_port(std::string_view address);

/// `olva runtime`, answered by the run. `--mux` is refused like every part not in this build.
base::async::Task<Outcome> run_runtime_command(const Runtime& args);
/// The same answer when it needs no waiting (everything but resolving file links); else nothing.
std::optional<Outcome> runtime_answer_at_once(const Runtime& args);

/// `olva guide [TOPIC]`.
Outcome run_guide(const Guide& args);

/// `olva log`: the log file's path, or "there is nowhere to keep a log on this machine".
Outcome run_log();

/// True when `OLVA_RELAY` is set to a non-empty text.
bool relaying_from_here();

/// The refusal of `ls`, `intercept` and `pane rename` under a relay.
CommandError relay_refusal();

/// What the intercept handler is handed.
struct InterceptInputs {
  enum class Permission { none, allow, decline };
  std::string pane;
  std::vector<RequestedSetting> changes;  // --agent, --connection, --model, --mode, --effort
  std::optional<std::string> prompt;      // "-" stands for standard input
  std::optional<std::string> folder;
  bool options = false;
  bool json = false;
  bool interrupt = false;
  bool no_wait = false;
  Permission permission = Permission::none;
};
InterceptInputs intercept_inputs(const Intercept& args);

/// The result line the run prints after a `pane` subcommand succeeds.
std::string pane_upgrade_line(std::string_view pane);
std::string pane_swap_line(std::string_view first, std::string_view second);
std::string pane_close_line(std::string_view pane);
std::string pane_rename_line(std::string_view replaced, std::optional<std::string_view> also_replaced,
                             std::string_view label);
std::string pane_rename_tab_line(std::string_view former, std::string_view label);

}  // namespace olva::cli::dispatch
