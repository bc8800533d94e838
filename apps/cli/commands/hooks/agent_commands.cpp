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
  Command ls = leaf_command("ls", "List this machine's notebooks, the default first");
  ls.arg(text_option("of", "of", "PATH",
                     "Say which notebook this folder belongs to: the one it is in, else the default")
             .raw_path());
  cmd.subcommand(std::move(ls));

  Command views = leaf_command("views", "List the views of a notebook: the .base files in it");
  views.arg(Arg::positional_arg("path").value("PATH").default_to(".").raw_path().about(
      "A folder or a view in the notebook. Outside one, the views in that folder itself"));
  cmd.subcommand(std::move(views));

  Command add = leaf_command("add",
                             "Make a folder a notebook and add it to this machine's, or change one that is. Run "
                             "again it changes only what its flags name");
  add.arg(Arg::positional_arg("path").value("PATH").require().raw_path().about("The folder, made if it is not there"));
  add.arg(text_option("task_folder", "task-folder", "FOLDER", "Where a new task lands, from its top"));
  add.arg(text_option("note_folder", "note-folder", "FOLDER", "Where a quick note lands, from its top"));
  add.arg(flag_option("remind", "remind", "Remind about its notes, from every machine that has added it")
              .conflicts_with("no_remind"));
  add.arg(flag_option("no_remind", "no-remind", "Remind about none of its notes").conflicts_with("remind"));
  add.arg(flag_option("default", "default",
                      "Make it this machine's default, where a capture made outside every notebook goes"));
  cmd.subcommand(std::move(add));

  Command def = leaf_command("default", "Make one of this machine's notebooks its default");
  def.arg(Arg::positional_arg("notebook").value("NOTEBOOK").require());
  cmd.subcommand(std::move(def));

  Command rm = leaf_command("rm", "Take a notebook off this machine's list. Its folder is left as it is");
  rm.arg(Arg::positional_arg("notebook").value("NOTEBOOK").require());
  cmd.subcommand(std::move(rm));
  return cmd;
}

bool is_notebook_subcommand(std::string_view name) {
  return name == "ls" || name == "views" || name == "add" || name == "default" || name == "rm";
}

ParseResult<Unbuilt> read_notebook_command(const Matches& m) { return read_unbuilt_subcommand(m); }

}  // namespace olva::cli
