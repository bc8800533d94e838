// Console browser, desktop and app commands: `olva browser`, `olva sign-in`, `olva app`,
// `olva desktop` and the hidden `olva reminders run`.
#include "cli/commands/hooks.h"

namespace olva::cli {

Command build_browser_commands(Command cmd) {
  cmd.group(ArgGroup("BrowserArgs", {"url", "via", "app", "mcp"}));
  cmd.arg(Arg::positional_arg("url").value("URL"));
  cmd.arg(text_option("via", "remote", "HOST"));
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
  if (auto app = m.typed("app", "PathBuf")) b.app = std::filesystem::path(*app);
  b.mcp = OLVA_TRY(m.flag("mcp"));
  return b;
}

ParseResult<SignIn> read_sign_in_command(const Matches& m) {
  auto name = m.subcommand_name();
  if (!name) return std::unexpected(grammar::missing_subcommand_error());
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
  return std::unexpected(grammar::unrecognized_subcommand_error(*name));
}

Command build_app_commands(Command cmd) {
  add_unbuilt_subcommands(cmd, {"show", "read", "submit", "render"});
  return cmd;
}

ParseResult<App> read_app_command(const Matches& m) { return App{OLVA_TRY(read_unbuilt_subcommand(m))}; }

Command build_desktop_commands(Command cmd) {
  cmd.group(ArgGroup("DesktopArgs", {"remote"}));
  cmd.arg(text_option("remote", "remote", "HOST", "The SSH destination hosting your desktop").make_global());
  add_unbuilt_subcommands(cmd, {"open", "status", "start", "stop", "password"});
  cmd.subcommands.front().about("Start your desktop if needed and open it in a pane (the default)");
  return cmd;
}

ParseResult<DesktopArgs> read_desktop_command(const Matches& m) {
  DesktopArgs d;
  d.remote = m.text("remote");
  if (m.subcommand_name()) d.command = read_unbuilt(m);
  return d;
}

Command build_reminders_commands(Command cmd) {
  cmd.subcommand(Command("run").about("Send scheduled reminders as they come due").hide());
  return cmd;
}

}  // namespace olva::cli
