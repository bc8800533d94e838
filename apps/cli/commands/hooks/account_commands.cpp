// Console account commands: `olva usage` and `olva account`.
#include "cli/commands/hooks.h"

namespace olva::cli {

Command build_usage_commands(Command cmd) {
  cmd.group(ArgGroup("UsageArgs"));
  add_unbuilt_args(cmd);
  return cmd;
}

ParseResult<UsageArgs> read_usage_command(const Matches& m) { return UsageArgs{read_unbuilt(m)}; }

Command build_account_commands(Command cmd) {
  add_unbuilt_subcommands(cmd, {"signup", "login", "unlock", "lock", "phrase", "verify", "email", "name", "confirm",
                                "devices", "factors", "status", "listen", "ls", "switch", "rm", "export", "keys",
                                "keylog", "logout", "token"});
  return cmd;
}

ParseResult<Account> read_account_command(const Matches& m) {
  return Account{OLVA_TRY(read_unbuilt_subcommand(m))};
}

}  // namespace olva::cli
