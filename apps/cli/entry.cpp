#include "cli/entry.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/log/crash.h"
#include "base/text.h"
#include "base/version.h"
#include "cli/grammar/parser.h"
#include "cli/grammar/values.h"
#include "cli/install_path.h"
#include "cli/relay/tool_relay.h"
#include "cli/root.h"
#include "cli/dispatch/run.h"
#include "cli/startup.h"
#include "core/conversation/status_report.h"

namespace olva::cli {

int run_entry(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  if (auto relay = run_tool_relay(args); relay.took) return relay.status;

  // The version alone, the way a script asks it, is answered before any set-up: the answer is the
  // grammar's own, and the logging set-up (folders, the log file, the crash hook) was most of the
  // time of a command that only prints a line.
  if (args.size() == 1 && (args[0] == "--version" || args[0] == "-V" || args[0] == "-v")) {
    const std::string line = std::string("olva ") + std::string(base::kVersion) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);  // a closed pipe changes nothing: the status stands
    std::fflush(stdout);
    return 0;
  }

  set_up_logging(base::kVersion, args);
  add_install_folders_to_path();
  log_started(args.empty() ? std::string_view("chat") : std::string_view(args.front()));

  std::string bin_name = "olva";
  if (argc > 0) {
    std::string file = std::filesystem::path(argv[0]).filename().native();
    if (!file.empty() && base::is_valid_utf8(file)) bin_name = file;
  }
  Command root = build_root_command_for(Command("olva"), args);
  auto matches = grammar::parse(root, args, bin_name);
  if (!matches) return matches.error().report();
  auto cli = read_cli(*matches);
  if (!cli) return grammar::tie_to_command(std::move(cli.error()), root, bin_name).report();

  // A command answered at once starts no threads at all.
  if (auto status = dispatch::run_at_once(*cli)) return *status;

  std::optional<base::async::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    // An internal failure, as for any panic of the entry: logged, recorded, then reported.
    std::string message = std::string("Failed building the Runtime: ") + e.what();
    base::log::report_panic(message, std::nullopt);
    std::string line = message + "\n";
    (void)!::write(2, line.data(), line.size());
    return 101;
  }
  // The status goes back through main, so that every destructor runs: the tasks left unwind at
  // shutdown, and a child they hold ends with its process group.
  std::atomic<bool> handed_over{false};
  int status = runtime->block_on(dispatch::run_command(std::move(*cli), handed_over));
  // The terminal shows no agent status once the program that reported it has ended.
  if (core::conversation::stop_agent_status_reporters() && core::conversation::status_reporting_enabled())
    core::conversation::write_status_sequence(core::conversation::agent_status_sequence("", std::nullopt, std::nullopt));
  runtime->shutdown();
  return status;
}

}  // namespace olva::cli
