// Console organization membership commands: `olva org`.
#include "cli/commands/hooks.h"

namespace olva::cli {

Command build_org_commands(Command cmd) {
  // The subcommands other command texts name; the rest come with the organization commands.
  add_unbuilt_subcommands(cmd, {"new", "ls", "export", "plan", "apply", "move", "restore", "decline", "rename", "rm",
                                "ca", "service"},
                          {"restore", "decline", "rename", "rm", "ca", "service"});
  return cmd;
}

ParseResult<Org> read_org_command(const Matches& m) { return Org{OLVA_TRY(read_unbuilt_subcommand(m))}; }

}  // namespace olva::cli
