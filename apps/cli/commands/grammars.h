#pragma once
// The grammar of each top-level command and the reader of its record, one pair per command, in
// the order of the command list. Each group of commands lives in its own file.

#include "cli/commands/support.h"

namespace olva::cli {

#define OLVA_CLI_COMMAND(name) \
  Command build_##name();      \
  ParseResult<Commands> read_##name(const Matches& m);

OLVA_CLI_COMMAND(usage)
OLVA_CLI_COMMAND(interactions)
OLVA_CLI_COMMAND(catalog)
OLVA_CLI_COMMAND(repo)
OLVA_CLI_COMMAND(runtime)
OLVA_CLI_COMMAND(update)
OLVA_CLI_COMMAND(crash)
OLVA_CLI_COMMAND(config)
OLVA_CLI_COMMAND(theme)
OLVA_CLI_COMMAND(ai)
OLVA_CLI_COMMAND(agents)
OLVA_CLI_COMMAND(doctor)
OLVA_CLI_COMMAND(integrations)
OLVA_CLI_COMMAND(browser)
OLVA_CLI_COMMAND(open)
OLVA_CLI_COMMAND(sign_in)
OLVA_CLI_COMMAND(app)
OLVA_CLI_COMMAND(desktop)
OLVA_CLI_COMMAND(files)
OLVA_CLI_COMMAND(machine)
OLVA_CLI_COMMAND(sync)
OLVA_CLI_COMMAND(pane)
OLVA_CLI_COMMAND(terminal)
OLVA_CLI_COMMAND(notifications)
OLVA_CLI_COMMAND(notify)
OLVA_CLI_COMMAND(note)
OLVA_CLI_COMMAND(guide)
OLVA_CLI_COMMAND(reminders)
OLVA_CLI_COMMAND(notebook)
OLVA_CLI_COMMAND(wexel)
OLVA_CLI_COMMAND(account)
OLVA_CLI_COMMAND(org)
OLVA_CLI_COMMAND(share)
OLVA_CLI_COMMAND(ls)
OLVA_CLI_COMMAND(jobs)
OLVA_CLI_COMMAND(intercept)
OLVA_CLI_COMMAND(bookmarks)
OLVA_CLI_COMMAND(recent)
OLVA_CLI_COMMAND(images)
OLVA_CLI_COMMAND(history)
OLVA_CLI_COMMAND(import)
OLVA_CLI_COMMAND(log)
OLVA_CLI_COMMAND(timing)

#undef OLVA_CLI_COMMAND

/// Adds the `Review` group and the options `--dry-run` and `--yes` to a command.
Command review_args(Command cmd);

/// Reads `olva doctor install`, the one subcommand of `olva doctor`.
ParseResult<Install> read_doctor_command(const Matches& m);

}  // namespace olva::cli
