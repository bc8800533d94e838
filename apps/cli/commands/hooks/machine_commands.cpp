// Console machine inventory, connection, add and configuration: `olva repo` and `olva machine`.
#include <algorithm>
#include <array>

#include "cli/commands/hooks.h"

namespace olva::cli {

Command build_repo_commands(Command cmd) {
  add_unbuilt_subcommands(cmd, {"ls", "add", "rm", "sign-in", "clone", "open", "install-git"}, {"install-git"});
  return cmd;
}

ParseResult<Repo> read_repo_command(const Matches& m) { return Repo{OLVA_TRY(read_unbuilt_subcommand(m))}; }

namespace {
// The machine subcommands other command texts name; the rest come with the machine commands.
constexpr std::array<std::string_view, 15> kMachineSubcommands = {
    "ls",      "apps",     "folders",   "logins",        "export-secrets",      "measure",
    "init",    "carries",  "share",     "tailscale",     "device-access",       "device-access-guide",
    "device-access-status", "add", "rm"};
}  // namespace

Command build_machine_commands(Command cmd) {
  for (auto name : kMachineSubcommands) add_unbuilt_subcommands(cmd, {name});
  return cmd;
}

bool is_machine_subcommand(std::string_view name) {
  return std::find(kMachineSubcommands.begin(), kMachineSubcommands.end(), name) != kMachineSubcommands.end();
}

ParseResult<Unbuilt> read_machine_command(const Matches& m) { return read_unbuilt_subcommand(m); }

Command build_catalog_commands(Command cmd) {
  cmd.group(ArgGroup("CatalogArgs"));
  add_unbuilt_args(cmd);
  return cmd;
}

ParseResult<CatalogArgs> read_catalog_command(const Matches& m) { return CatalogArgs{read_unbuilt(m)}; }

}  // namespace olva::cli
