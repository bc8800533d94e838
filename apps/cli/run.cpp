/*
 * Answers a parsed command line with an error on standard error and status 1. `run_top_level`
 * first refuses a `-p` run that would need a conversation picker, then relayed commands while a
 * relay is set, and reports whatever remains by the name `describe_command` builds.
 */
#include "cli/run.h"

#include <unistd.h>

#include "cli/install_path.h"
#include "cli/startup.h"

namespace olva::cli {

namespace {

// Picks at compile time where a record keeps its subcommand path: `pending`, `command` or an
// optional `command`. A record with none of these adds nothing; a path of "status" turns "account"
// into "account status".
template <class T>
void append_path(std::string& out, const T& record) {
  auto add = [&](const Unbuilt& u) {
    for (const auto& p : u.path) out += " " + p;
  };
  if constexpr (requires { record.pending.path; }) {
    add(record.pending);
  } else if constexpr (requires { record.command.path; }) {
    add(record.command);
  } else if constexpr (requires { record.command->path; }) {
    if (record.command) add(*record.command);
  }
}

int report_failure(const std::string& error) {
  log_warning("olva", "command failed", error);
  std::string line = "olva: " + error + "\n";
  (void)!::write(2, line.data(), line.size());
  return 1;
}

bool relayed_command(const Cli& cli) {
  if (!cli.command) return false;
  if (std::holds_alternative<session::Ls>(*cli.command) || std::holds_alternative<Intercept>(*cli.command))
    return true;
  // Among the `pane` commands only `rename` counts. The emptiness test must come first, since
  // `front` needs an element.
  if (const auto* pane = std::get_if<Pane>(&*cli.command))
    return !pane->command.path.empty() && pane->command.path.front() == "rename";
  return false;
}

}  // namespace

std::string describe_command(const Cli& cli) {
  if (!cli.command) return "the chat";
  // The variant index selects the name, so `kCommandNames` must keep the order of the alternatives
  // in `Commands`.
  std::string out = kCommandNames[cli.command->index()];
  std::visit([&](const auto& record) { append_path(out, record); }, *cli.command);
  return out;
}

base::async::Task<int> run_top_level(Cli cli) {
  // The second dereference looks for the id itself: `-p hi -c` is refused here, `-p hi -c ID` goes
  // on.
  if (cli.print && cli.carry_on && !*cli.carry_on)
    co_return report_failure(
        "--continue needs an id with -p: there is no screen to pick one on. `olva history` lists them");
  if (relayed_command(cli) && relay_setting()) co_return report_failure("relaying from this machine is not supported");
  // No handler is built into this program yet: say so rather than pretend the command ran.
  co_return report_failure(describe_command(cli) + " is not available in this build");
}

}  // namespace olva::cli
