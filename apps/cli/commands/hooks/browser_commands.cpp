// Console browser, desktop and app commands: `olva browser`, `olva sign-in`, `olva app`,
// `olva desktop` and the hidden `olva reminders run`.
#include "cli/commands/hooks.h"
#include "cli/grammar/values.h"

namespace olva::cli {

// Declares the command lines for the browser, app, desktop and reminders commands, and turns
// parsed matches into typed values for browser, sign-in, app and desktop. Each builder takes a
// Command by value, adds to it and hands it back. The readers look values up by string id, so an
// id such as "via" must be spelled alike in builder and reader. The app and desktop readers pick
// out no subcommand fields themselves: they pass the matches on to read_unbuilt_subcommand and
// read_unbuilt.
Command build_browser_commands(Command cmd) {
  cmd.group(ArgGroup("BrowserArgs", {"url", "via", "app", "mcp"}));
  cmd.arg(Arg::positional_arg("url").value("URL"));
  cmd.arg(text_option("via", "remote", "HOST"));
  // The app and mcp pair is declared on this side alone; the mcp flag lists just url and via. A
  // URL and --via do not exclude each other, so they can be given together.
  cmd.arg(Arg::option("app").long_opt("app").value("FILE").raw_path().conflicts_with_all({"url", "via", "mcp"}));
  cmd.arg(flag_option("mcp", "mcp").conflicts_with_all({"url", "via"}));
  cmd.after_help(
      "in the pane:\n  type a url + enter   navigate (every attached client follows)\n"
      "  ctrl-c twice         end the pane for everyone");
  return cmd;
}

ParseResult<BrowserArgs> read_browser_command(const Matches& m) {
  BrowserArgs b;
  b.url = m.text("url");
  b.via = m.text("via");
  // The "PathBuf" tag goes with raw_path() on the option. The field is assigned only when a value
  // came back, so without --app it keeps its default.
  if (auto app = m.typed("app", "PathBuf")) b.app = std::filesystem::path(*app);
  b.mcp = OLVA_TRY(m.flag("mcp"));
  return b;
}

ParseResult<SignIn> read_sign_in_command(const Matches& m) {
  auto name = m.subcommand_name();
  if (!name) return std::unexpected(grammar::missing_subcommand_error());
  // Dereferenced only after the name check above, since there are no nested matches to read when
  // no subcommand was given.
  const Matches& sub = *m.subcommand_matches();
  if (*name == "link") {
    sign_in::Link link;
    link.url = OLVA_TRY(sub.required_text("url"));
    link.callback = sub.text("callback");
    link.state = sub.text("state");
    return SignIn{link};
  }
  if (*name == "open") {
    sign_in::Open open;
    open.url = OLVA_TRY(sub.required_text("url"));
    open.remote = sub.text("remote");
    return SignIn{open};
  }
  // Reached by any name other than link and open, so a subcommand added to the grammar needs its
  // own branch above.
  return std::unexpected(grammar::unrecognized_subcommand_error(*name));
}

Command build_app_commands(Command cmd) {
  Command show = leaf_command("show", "Show HTML or generate an interactive form from a JSON schema");
  show.long_about(
      "Show HTML or generate an interactive form from a JSON schema\n\nFrom an agent pane, submissions return to that "
      "conversation automatically.");
  show.arg(Arg::positional_arg("file").value("FILE").require().raw_path().about(
      "JSON containing title, html or schema, and optional initial values"));
  show.arg(text_option("pane", "pane", "PANE", "Use this browser pane instead of opening the current tab's content pane"));
  cmd.subcommand(std::move(show));

  Command read = leaf_command("read", "Read submitted actions and current values as JSON");
  read.arg(Arg::positional_arg("pane").value("PANE").require());
  // The default is text like a typed value, so leaving --after out reads the same as --after 0.
  read.arg(text_option("after", "after", "AFTER").default_to("0").checked_by(grammar::check_u64, "u64"));
  cmd.subcommand(std::move(read));

  Command submit = leaf_command("submit", "Submit values through the same validation as the interactive form");
  submit.arg(Arg::positional_arg("pane").value("PANE").require());
  submit.arg(Arg::positional_arg("values").value("VALUES").require().about(
      "A JSON object matching the panel's configuration schema"));
  // Leaving --action out means the same as --action submit, while --id has no default and stays
  // absent unless given.
  submit.arg(text_option("action", "action", "ACTION").default_to("submit"));
  submit.arg(text_option("id", "id", "ID", "Reuse this id when retrying the same submission"));
  cmd.subcommand(std::move(submit));

  Command render =
      leaf_command("render", "Write a standalone themed HTML preview to stdout; actions need a Olva host");
  render.arg(Arg::positional_arg("file").value("FILE").require().raw_path());
  cmd.subcommand(std::move(render));
  return cmd;
}

ParseResult<App> read_app_command(const Matches& m) { return App{OLVA_TRY(read_unbuilt_subcommand(m))}; }

Command build_desktop_commands(Command cmd) {
  cmd.group(ArgGroup("DesktopArgs", {"remote"}));
  // Declared once on the parent and global, so it is also accepted after a subcommand, as in `olva
  // desktop status --remote HOST`. The reader looks it up on the parent's matches.
  cmd.arg(text_option("remote", "remote", "HOST", "The SSH destination hosting your desktop").make_global());
  cmd.subcommand(leaf_command("open", "Start your desktop if needed and open it in a pane (the default)"));
  Command status = leaf_command("status", "Inspect support and session state without starting anything");
  status.group(ArgGroup("Status", {"json"}));
  status.arg(flag_option("json", "json"));
  cmd.subcommand(std::move(status));
  cmd.subcommand(leaf_command("start", "Start your desktop session on demand"));
  cmd.subcommand(leaf_command("stop", "End your desktop session and close its applications"));
  Command password = leaf_command("password", "Set the password used by the desktop viewer");
  password.group(ArgGroup("Password", {"stdin", "restart"}));
  password.arg(flag_option("stdin", "stdin", "Read the new password from stdin instead of prompting in the terminal"));
  // --restart is accepted only beside --stdin: `password --stdin --restart` parses, `password
  // --restart` alone does not.
  password.arg(flag_option("restart", "restart",
                           "Stop desktop applications and restart the desktop after changing its password")
                   .requires_arg("stdin"));
  cmd.subcommand(std::move(password));
  return cmd;
}

ParseResult<DesktopArgs> read_desktop_command(const Matches& m) {
  DesktopArgs d;
  d.remote = m.text("remote");
  // A bare `olva desktop` is valid, so a missing subcommand is no error here, unlike in
  // read_sign_in_command; the command field then keeps its default.
  if (m.subcommand_name()) d.command = read_unbuilt(m);
  return d;
}

Command build_reminders_commands(Command cmd) {
  // Hidden from help listings, yet it still parses when typed.
  cmd.subcommand(Command("run").about("Send scheduled reminders as they come due").hide());
  return cmd;
}

}  // namespace olva::cli
