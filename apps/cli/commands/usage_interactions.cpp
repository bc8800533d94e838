// `olva usage` and `olva interactions`.
#include "cli/commands/grammars.h"
#include "cli/commands/hooks.h"
#include "cli/grammar/values.h"

namespace olva::cli {

Command build_usage() {
  // The builder takes the command by value and hands back the one to keep, so the summary is set
  // on its result.
  Command c = build_usage_commands(Command("usage"));
  c.about("View organization usage and Olva credits");
  return c;
}

ParseResult<Commands> read_usage(const Matches& m) { return Commands{OLVA_TRY(read_usage_command(m))}; }

Command build_interactions() {
  Command c("interactions");
  c.group(ArgGroup("InteractionsArgs", {"limit", "json"}));
  // Left out, the limit reads as 50, which is why `read_interactions` can use `required_u64`. No
  // cap below the range of u64 is set here.
  c.arg(Arg::option("limit")
            .long_opt("limit")
            .short_opt('n')
            .value("LIMIT")
            .default_to("50")
            .checked_by(grammar::check_u64, "u64")
            .about("How many of the newest to show"));
  c.arg(flag_option("json", "json"));
  c.about("See what Olva has recorded of what you did in it, on this device");
  return c;
}

ParseResult<Commands> read_interactions(const Matches& m) {
  InteractionsArgs r;
  // A limit that cannot be read ends the reader here with its error, before a record is returned.
  r.limit = OLVA_TRY(m.required_u64("limit"));
  r.json = OLVA_TRY(m.flag("json"));
  return Commands{r};
}

Command build_catalog() {
  Command c = build_catalog_commands(Command("catalog"));
  c.about("Browse apps and accounts to add to a machine, or machine templates, from Olva or your own repositories");
  return c;
}

ParseResult<Commands> read_catalog(const Matches& m) { return Commands{OLVA_TRY(read_catalog_command(m))}; }

Command build_repo() {
  Command c("repo");
  c.group(ArgGroup("Repo"));
  // `c` is moved into the call and then replaced by what comes back. Without the assignment, the
  // lines below would work on a moved-from command.
  c = build_repo_commands(std::move(c));
  c.require_subcommand_with_help();
  c.about("Work on a repository: see yours, clone one to a machine, start a chat in it");
  return c;
}

// The subcommands and their arguments are read by `read_repo_command`; this only wraps its record,
// or returns its error.
ParseResult<Commands> read_repo(const Matches& m) { return Commands{OLVA_TRY(read_repo_command(m))}; }

}  // namespace olva::cli
