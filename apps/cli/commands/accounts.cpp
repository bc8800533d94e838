// `olva notebook`, `olva account`, `olva org` and `olva share`.
#include "cli/commands/grammars.h"
#include "cli/commands/hooks.h"

namespace olva::cli {

Command build_notebook() {
  Command c("notebook");
  c.group(ArgGroup("Notebook", {"json"}));
  c = build_notebook_commands(std::move(c));
  // Global, so it works on either side of the subcommand: `notebook --json ls` and `notebook ls
  // --json` both set it.
  c.arg(flag_option("json", "json").make_global());
  c.about("This machine's notebooks: the folders whose tasks, notes and reminders Olva tracks");
  return c;
}

ParseResult<Commands> read_notebook(const Matches& m) {
  Notebook r;
  // The name is tested first because bare `olva notebook` is a valid line; it leaves the command
  // empty.
  if (auto name = m.subcommand_name(); name && is_notebook_subcommand(*name))
    r.command = OLVA_TRY(read_notebook_command(m));
  r.json = OLVA_TRY(m.flag("json"));
  return Commands{r};
}

Command build_account() {
  Command c("account");
  c.group(ArgGroup("Account"));
  c = build_account_commands(std::move(c));
  // Bare `olva account` ends with its help as a usage error, so read_account can read a subcommand
  // without asking whether there is one. The org and share commands rely on the same rule.
  c.require_subcommand_with_help();
  c.about("Manage sign-in, devices and account access");
  return c;
}

ParseResult<Commands> read_account(const Matches& m) { return Commands{OLVA_TRY(read_account_command(m))}; }

Command build_org() {
  Command c("org");
  c.group(ArgGroup("Org"));
  c = build_org_commands(std::move(c));
  c.require_subcommand_with_help();
  c.about("Manage organizations, who can reach them and their secrets");
  // Names subcommands a reader would not find in the command list; restore, for one, is hidden
  // there.
  c.after_help("More: restore, decline, rename, rm, ca, service.\nEach has its own --help.");
  return c;
}

ParseResult<Commands> read_org(const Matches& m) { return Commands{OLVA_TRY(read_org_command(m))}; }

Command build_share() {
  Command c("share");
  c.group(ArgGroup("Share"));
  c = build_share_commands(std::move(c));
  c.require_subcommand_with_help();
  c.about("Share agent conversations with people in your organization");
  return c;
}

ParseResult<Commands> read_share(const Matches& m) { return Commands{OLVA_TRY(read_share_command(m))}; }

}  // namespace olva::cli
