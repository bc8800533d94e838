// `olva app`, `olva desktop`, `olva files`, `olva machine`, `olva sync`, `olva pane`,
// `olva terminal` and `olva notifications`: panes, machines and panels.
#include "cli/commands/grammars.h"
#include "cli/commands/hooks.h"

namespace olva::cli {

// Declares and reads the commands for panes, machines and panels. Most of them are thin: a helper
// adds the subcommands, the builder sets the help text and whether a subcommand is needed, and a
// second helper reads the matches. Terminal is the exception, with its subcommands declared and
// mapped here. Where a helper receives the command by move, it returns it, and the builder must go
// on with the returned value.
Command build_app() {
  Command c("app");
  c.group(ArgGroup("App"));
  c = build_app_commands(std::move(c));
  c.require_subcommand_with_help();
  c.about("Interactive HTML app panels and configuration forms").hide();
  return c;
}

ParseResult<Commands> read_app(const Matches& m) { return Commands{OLVA_TRY(read_app_command(m))}; }

// No subcommand is demanded at this level, in keeping with `DesktopArgs`, whose `command` is
// optional.
Command build_desktop() {
  Command c = build_desktop_commands(Command("desktop"));
  c.about("A remote desktop pane, available on machines with desktop support").hide();
  return c;
}

ParseResult<Commands> read_desktop(const Matches& m) { return Commands{OLVA_TRY(read_desktop_command(m))}; }

Command build_files() {
  Command c = build_files_commands(Command("files"));
  c.about("Browse, read or edit files");
  return c;
}

ParseResult<Commands> read_files(const Matches& m) { return Commands{OLVA_TRY(read_files_command(m))}; }

// Unlike app, sync and pane, a subcommand is not required, so a bare `olva machine` parses and
// reaches `read_machine`.
Command build_machine() {
  Command c("machine");
  c.group(ArgGroup("Machine"));
  c = build_machine_commands(std::move(c));
  c.about("Add, list, inspect and change machines, and what they run");
  // This text is written by hand and does not follow the grammar; a name added to or removed from
  // the helper's subcommands has to be edited here too.
  c.after_help(
      "More: logins, export-secrets, measure, init, carries, share, tailscale, device-access, device-access-guide, "
      "device-access-status.\nEach has its own --help.");
  return c;
}

// The helper is called only for names `is_machine_subcommand` accepts. With no name, or one it
// does not accept, `command` stays empty and the result is the same as for a bare `olva machine`.
ParseResult<Commands> read_machine(const Matches& m) {
  Machine r;
  if (auto name = m.subcommand_name(); name && is_machine_subcommand(*name)) r.command = OLVA_TRY(read_machine_command(m));
  return Commands{r};
}

Command build_sync() {
  Command c("sync");
  c.group(ArgGroup("Sync"));
  c = build_sync_commands(std::move(c));
  c.require_subcommand_with_help();
  c.about("Exchange revisions of a shared text file").hide();
  return c;
}

ParseResult<Commands> read_sync(const Matches& m) { return Commands{OLVA_TRY(read_sync_command(m))}; }

// The helper's subcommands are added before the requirement is set and the help text written, so
// the text given here is the one that stands for the command as a whole.
Command build_pane() {
  Command c("pane");
  c.group(ArgGroup("Pane"));
  c = build_pane_commands(std::move(c));
  c.require_subcommand_with_help();
  c.about("Arrange panes in the current session").hide();
  return c;
}

ParseResult<Commands> read_pane(const Matches& m) { return Commands{OLVA_TRY(read_pane_command(m))}; }

Command build_terminal() {
  Command c("terminal");
  c.group(ArgGroup("Terminal"));
  c.subcommand(Command("busy").about("What would keep running if Olva closed now"));
  c.subcommand(Command("stop").about("Stop the session, and everything running in it"));
  c.require_subcommand_with_help();
  c.about("Inspect or stop the terminal session").hide();
  return c;
}

// A missing name is reported as an error and not left to the record's default: `Terminal` starts
// out as `busy`, so a default record would look just like `olva terminal busy`.
ParseResult<Commands> read_terminal(const Matches& m) {
  auto name = m.subcommand_name();
  if (!name) return std::unexpected(grammar::missing_subcommand_error());
  if (*name == "busy") return Commands{Terminal{TerminalCommand::busy}};
  if (*name == "stop") return Commands{Terminal{TerminalCommand::stop}};
  return std::unexpected(grammar::unrecognized_subcommand_error(*name));
}

Command build_notifications() {
  Command c("notifications");
  c.group(ArgGroup("Notifications"));
  c = build_notifications_commands(std::move(c));
  c.require_subcommand_with_help();
  c.about("Control Olva agent notifications").hide();
  return c;
}

// The helper's error, if any, is passed up unchanged; otherwise its record becomes the matching
// alternative of `Commands`.
ParseResult<Commands> read_notifications(const Matches& m) {
  return Commands{OLVA_TRY(read_notifications_command(m))};
}

}  // namespace olva::cli
