/*
 * Declares the `olva` command line and turns its parse result into a `Cli`. `root_with` builds the
 * tree for both public builders, which differ only in how many top-level commands they ask for.
 * `read_cli` then fetches each value by the string id under which `root_with` declared it. Those
 * ids tie the two functions together, so an option must be added or renamed in both.
 */
#include "cli/root.h"

#include "base/version.h"
#include "cli/commands/top_level.h"

namespace olva::cli {

namespace {

// Where the after-help points for the full documentation.
constexpr const char* kDocumentationAddress = "https://olva.dev/docs";

constexpr const char* kAfterHelp =
    "start working:\n"
    "  olva                         chat with your agent\n"
    "  olva --agent codex           choose an agent\n"
    "  olva --remote box            work on another machine\n"
    "  git diff | olva -p           ask once and print the answer\n"
    "\n"
    "inspect before changing:\n"
    "  olva account status          check sign-in and unlock status\n"
    "  olva org ls                  find your organization\n"
    "  olva machine ls              find accessible machines\n"
    "  olva integrations ls --machine MACHINE\n"
    "\n"
    "configure an organization:\n"
    "  olva org new NAME            create one if needed\n"
    "  olva org export ORG --into DIR\n"
    "  olva org plan ORG --from DIR --json\n"
    "  olva org apply ORG --from DIR\n"
    "\n"
    "more commands: crash, theme, ai, open, sign-in, app, desktop, sync, pane,\n"
    "  terminal, notifications, notify, wexel, ls, intercept, bookmarks, log, timing\n"
    "\n"
    "use COMMAND --help for its options; alt-s shows chat keybindings";

}  // namespace

namespace {

// `only` limits the top-level commands: `nullopt` builds the full set, a name builds that command,
// and an empty view builds none.
Command root_with(Command root, std::optional<std::string_view> only) {
  // The group repeats the ids of the options declared below, so a new option has to be listed here
  // too.
  root.group(ArgGroup("Cli", {"version", "agent", "connection", "private", "model", "mode", "effort", "no_images",
                              "ssh", "dir", "carry_on", "pending_messages", "print", "allow", "json", "split"}));
  root.arg(Arg::version_flag("version").long_opt("version").short_opt('V').visible_short_alias('v'));
  root.arg(text_option("agent", "agent", "AGENT",
                       "Agent to chat with, by name or ACP command; otherwise use the configured default")
               .short_opt('a'));
  root.arg(text_option("connection", "connection", "ACCOUNT",
                       "A saved account on the agent's machine, by its ID or the account it signed in as"));
  root.arg(flag_option("private", "private", "Use the configured private agent").conflicts_with("carry_on"));
  root.arg(text_option("model", "model", "MODEL", "Model to start on, by the name or the id the picker shows")
               .short_opt('m'));
  root.arg(text_option("mode", "mode", "MODE", "Permission mode to start in").short_opt('i'));
  root.arg(text_option("effort", "effort", "EFFORT", "Reasoning effort to start on").short_opt('t'));
  root.arg(flag_option("no_images", "no-images",
                       "Show image labels instead of inline terminal images (also OLVA_GRAPHICS=off)"));
  // The id and the typed name differ here: users write `--remote`, while `requires_arg` and
  // `read_cli` use `ssh`. In the same way `--continue` has the id `carry_on`.
  root.arg(text_option("ssh", "remote", "MACHINE",
                       "Run the agent on this machine, by a name `olva machine ls` lists or an ssh destination; the "
                       "chat stays right here"));
  // The folder is one on the remote machine, so `--dir` without `--remote` is refused.
  root.arg(text_option("dir", "dir", "PATH", "Where on MACHINE the agent works (default: the login home)")
               .requires_arg("ssh"));
  // A bare `-c` is valid and means something other than leaving the option out; `read_cli` keeps
  // the two apart.
  root.arg(text_option("carry_on", "continue", "ID_OR_PATH",
                       "Carry on a conversation by id or absolute history file path; omit to pick one")
               .short_opt('c')
               .optional_value());
  // Kept out of the help, and read back as a path rather than as text.
  root.arg(Arg::option("pending_messages")
               .long_opt("pending-messages")
               .value("PENDING_MESSAGES")
               .raw_path()
               .conflicts_with("print")
               .hide());
  root.arg(text_option("print", "print", "PROMPT", "Ask this and print the answer; no text reads the prompt from stdin")
               .short_opt('p')
               .optional_value());
  // This and `--json` only alter how a `-p` question is answered, so each is refused without it.
  root.arg(flag_option("allow", "allow", "With `-p`, answer permission prompts with yes").requires_arg("print"));
  root.arg(flag_option("json", "json", "With `-p`, print the whole turn as json rather than the agent's prose")
               .requires_arg("print"));
  // A bare `--split` means `right`. The type name "SplitSide" given with the choices is the same
  // one `read_cli` passes to `typed`, so change both together.
  root.arg(text_option("split", "split", "SIDE",
                       "Open the conversation in a new pane split off this one, to the right unless `below`, without "
                       "moving focus, and print the pane's id; text on stdin becomes its first message")
               .optional_value("right")
               .choices({"right", "below"}, "SplitSide")
               .conflicts_with_all({"print", "pending_messages"}));
  root = build_top_level_commands(std::move(root), only);
  root.version(base::kVersion);
  // Once a root option is given, no subcommand may follow. `build_root_command_for` relies on this
  // rule when it builds a single command.
  root.exclude_subcommands_after_args();
  root.about("Chat with agents and manage organizations, machines and connections");
  root.after_help(std::string(kAfterHelp) + "\n\n" + kDocumentationAddress);
  return root;
}

}  // namespace

Command build_root_command(Command root) { return root_with(std::move(root), std::nullopt); }

// Only the first word decides. `account status` builds just `account`, while `-p hi` or a mistyped
// command name gets the whole tree, so its parse and errors match those of the full root.
Command build_root_command_for(Command root, const std::vector<std::string>& args) {
  if (args.empty()) return build_root_command(std::move(root));
  const std::string& first = args.front();
  // The version flag's forms; an attached value ("--version=x") is an error that names the usage.
  if (first == "--version" || first == "-V" || first == "-v") return root_with(std::move(root), std::string_view());
  if (is_top_level_command(first)) return root_with(std::move(root), first);
  return build_root_command(std::move(root));
}

ParseResult<Cli> read_cli(const Matches& m) {
  Cli c;
  c.agent = m.text("agent");
  c.connection = m.text("connection");
  c.private_ = OLVA_TRY(m.flag("private"));
  c.model = m.text("model");
  c.mode = m.text("mode");
  c.effort = m.text("effort");
  c.no_images = OLVA_TRY(m.flag("no_images"));
  c.ssh = m.text("ssh");
  c.dir = m.text("dir");
  // `MaybeValue` has two levels: without `-c` the field stays empty, a bare `-c` sets it with no
  // value inside, and `-c ID` sets it to ID. Dropping the `given` check would make a missing
  // option look like a bare one. `print` follows the same pattern.
  if (m.given("carry_on")) c.carry_on = m.text("carry_on");
  if (auto p = m.typed("pending_messages", "PathBuf")) c.pending_messages = std::filesystem::path(*p);
  if (m.given("print")) c.print = m.text("print");
  c.allow = OLVA_TRY(m.flag("allow"));
  c.json = OLVA_TRY(m.flag("json"));
  // The declared choices admit only `right` and `below`, so whatever is not `below` is `right`.
  if (auto s = m.typed("split", "SplitSide")) c.split = *s == "below" ? SplitSide::below : SplitSide::right;
  // The subcommand's matches are dereferenced only once a name is known; a line without a command
  // leaves `command` empty, which stands for the chat.
  if (auto name = m.subcommand_name()) c.command = OLVA_TRY(read_top_level_command(*name, *m.subcommand_matches()));
  return c;
}

}  // namespace olva::cli
