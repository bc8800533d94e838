// Console agent and integration commands: `olva agents` and `olva integrations`.
#include <algorithm>
#include <array>

#include "cli/commands/hooks.h"

namespace olva::cli {

namespace {
constexpr std::array<std::string_view, 16> kAgents = {"default", "check", "install",  "prepare", "options", "new-chat",
                                                      "settings", "connections", "accounts", "sign-out", "usage",
                                                      "connect", "ls", "on", "off", "exec"};
constexpr std::array<std::string_view, 13> kIntegrations = {"verify", "inspect", "sign-out", "adapters", "invoke",
                                                            "files",  "move",    "repositories", "ls", "connect",
                                                            "run",    "carry",   "rm"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}
}  // namespace

Command build_agents_commands(Command cmd) {
  for (auto name : kAgents) add_unbuilt_subcommands(cmd, {name}, {"exec"});
  return cmd;
}

bool is_agents_subcommand(std::string_view name) { return one_of(kAgents, name); }

ParseResult<Unbuilt> read_agents_command(const Matches& m) { return read_unbuilt_subcommand(m); }

Command build_integrations_commands(Command cmd) {
  for (auto name : kIntegrations) add_unbuilt_subcommands(cmd, {name}, {"inspect", "sign-out"});
  return cmd;
}

bool is_integrations_subcommand(std::string_view name) { return one_of(kIntegrations, name); }

ParseResult<Unbuilt> read_integrations_command(const Matches& m) { return read_unbuilt_subcommand(m); }

Command build_notebook_commands(Command cmd) {
  add_unbuilt_subcommands(cmd, {"ls", "views", "add", "default", "rm"});
  return cmd;
}

bool is_notebook_subcommand(std::string_view name) {
  return name == "ls" || name == "views" || name == "add" || name == "default" || name == "rm";
}

ParseResult<Unbuilt> read_notebook_command(const Matches& m) { return read_unbuilt_subcommand(m); }

}  // namespace olva::cli
