// `olva crash`, `olva config`, `olva theme` and `olva doctor`: the local installation.
#include "cli/commands/grammars.h"
#include "cli/commands/hooks.h"

namespace olva::cli {

// Builds and reads the commands that look after the local installation: crash, config, theme and
// doctor. A builder declares the arguments and its reader maps the matches to a record in
// `Commands`. Subcommand names are plain strings repeated in both halves, so a new one needs a
// branch in the reader as well as a declaration. Config insists on a subcommand, whereas crash and
// doctor give the bare command a meaning of its own by leaving the record's command empty.
Command build_crash() {
  Command c("crash");
  c.group(ArgGroup("Crash"));
  c.subcommand(Command("send").about("Save it on the control plane without an account, then remove the local copy"));
  c.subcommand(Command("dismiss").about("Forget it without sending"));
  c.about("Inspect or report a crash").hide();
  return c;
}

// `olva crash` alone yields an empty command, the inspecting form, while `olva crash send` yields
// `CrashCommand::send`. A name without a branch is an error and is not mistaken for the bare form.
ParseResult<Commands> read_crash(const Matches& m) {
  Crash r;
  if (auto name = m.subcommand_name()) {
    if (*name == "send")
      r.command = CrashCommand::send;
    else if (*name == "dismiss")
      r.command = CrashCommand::dismiss;
    else
      return std::unexpected(grammar::unrecognized_subcommand_error(*name));
  }
  return Commands{r};
}

Command build_config() {
  Command c("config");
  c.group(ArgGroup("Config"));
  Command machine("machine");
  machine.group(ArgGroup("Machine", {"set"}));
  // The value stays text: `read_config` passes it on without parsing the JSON. When it is left
  // out, the record's `set` is empty and the command only reads settings.
  machine.arg(text_option("set", "set", "JSON", R"({"setting":"browser_automation","value":true}, or history)").hide());
  machine.about("Read settings for agents on a machine");
  c.subcommand(std::move(machine));
  c.subcommand(Command("path").about("Print the config file path (honours XDG_CONFIG_HOME)"));
  c.subcommand(Command("check").about("Validate settings, shortcuts and the selected theme without changing anything"));
  c.subcommand(Command("reload").about("Validate and request a refresh in running Olva clients on this machine"));
  // Built as a separate command because it takes a flag of its own; it is moved into the parent
  // once complete, so later changes to it must come before that move.
  Command reset("reset");
  reset.group(ArgGroup("Reset", {"yes"}));
  reset.arg(flag_option("yes", "yes", "Confirm the reset without an interactive prompt"));
  reset.about("Restore all local settings and shortcuts to defaults");
  c.subcommand(std::move(reset));
  const std::string example =
      "Print preference defaults and a commented font-family example as TOML; merge edits into the existing file";
  c.subcommand(Command("example")
                   .about(example)
                   .long_about(example +
                               "\n\nUnder [appearance], font selects the terminal, code and file editor font, by an "
                               "installed family name. Unset follows the theme. After editing, run `olva config "
                               "check` and `olva config reload`."));
  // The variant in `Config` has no alternative for "nothing chosen", so a bare `olva config`
  // cannot be expressed as a record.
  c.require_subcommand_with_help();
  c.about("Read or edit local settings");
  return c;
}

// Picks the variant alternative from the subcommand name. Only machine and reset carry a value,
// and it is read from the subcommand's own matches, where those arguments were declared: `olva
// config reset --yes` becomes `config::Reset{true}`.
ParseResult<Commands> read_config(const Matches& m) {
  auto name = m.subcommand_name();
  // Must come before the next step, which dereferences the subcommand's matches and needs a
  // subcommand to exist.
  if (!name) return std::unexpected(grammar::missing_subcommand_error());
  const Matches& sub = *m.subcommand_matches();
  if (*name == "machine") return Commands{Config{config::Machine{sub.text("set")}}};
  if (*name == "path") return Commands{Config{config::Path{}}};
  if (*name == "check") return Commands{Config{config::Check{}}};
  if (*name == "reload") return Commands{Config{config::Reload{}}};
  if (*name == "reset") return Commands{Config{config::Reset{OLVA_TRY(sub.flag("yes"))}}};
  if (*name == "example") return Commands{Config{config::Example{}}};
  return std::unexpected(grammar::unrecognized_subcommand_error(*name));
}

Command build_theme() {
  Command c("theme");
  c.group(ArgGroup("Theme", {"name", "example"}));
  c.arg(Arg::positional_arg("name").value("NAME").about("Which one, by the name `olva theme` lists. Left out to see them"));
  c.arg(flag_option("example", "example", "Print a complete custom theme file to standard output").conflicts_with("name"));
  c.about("List or choose a desktop theme").hide();
  return c;
}

// The record has three useful shapes: a name chooses that theme, `example` prints a sample file,
// and neither lists the themes. The grammar refuses the fourth, both at once.
ParseResult<Commands> read_theme(const Matches& m) {
  Theme r;
  r.name = m.text("name");
  r.example = OLVA_TRY(m.flag("example"));
  return Commands{r};
}

Command build_doctor() {
  Command c("doctor");
  c.group(ArgGroup("Doctor", {"json"}));
  Command install("install");
  install.group(ArgGroup("Install", {"tool", "remote"}));
  // The type label given here has to match the one `read_doctor_command` passes to `typed` when it
  // fetches the word.
  install.arg(Arg::positional_arg("tool").value("TOOL").choices(kPrerequisiteWords, "PrerequisiteId"));
  install.arg(text_option("remote", "remote", "MACHINE",
                          "On this machine instead of here, by a name `olva machine ls` lists or an ssh destination"));
  install.about("Install missing prerequisites, or only the one named");
  c.subcommand(std::move(install));
  // Global, so it may also be typed after the subcommand, as in `olva doctor install --json`. It
  // is stored on `Doctor` and not on `Install`, hence `read_doctor` reads it from the outer
  // matches.
  c.arg(flag_option("json", "json", "Print prerequisite status as JSON").make_global());
  c.about("Check or install local prerequisites");
  return c;
}

// Reads just the install part for `read_doctor`. It checks the name again, so it gives a proper
// error even if called without that caller's test.
ParseResult<Install> read_doctor_command(const Matches& m) {
  auto name = m.subcommand_name();
  if (!name) return std::unexpected(grammar::missing_subcommand_error());
  if (*name != "install") return std::unexpected(grammar::unrecognized_subcommand_error(*name));
  const Matches& sub = *m.subcommand_matches();
  Install r;
  // Without a word `tool` stays empty, which means everything missing is installed, not nothing.
  if (auto word = sub.typed("tool", "PrerequisiteId")) r.tool = prerequisite_from_word(*word);
  r.remote = sub.text("remote");
  return r;
}

ParseResult<Commands> read_doctor(const Matches& m) {
  Doctor r;
  // The name is tested before it is dereferenced, and a bare `olva doctor` skips the branch,
  // leaving `command` empty for a plain check.
  if (auto name = m.subcommand_name(); name && *name == "install") r.command = OLVA_TRY(read_doctor_command(m));
  r.json = OLVA_TRY(m.flag("json"));
  return Commands{r};
}

}  // namespace olva::cli
