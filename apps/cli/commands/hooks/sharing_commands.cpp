// Console sharing, pane, notification and maintenance commands: `olva pane`, `olva notifications`,
// `olva share`, the bookmarks reader and the value readers of `TOOL` and `TOPIC`.
#include <algorithm>
#include <array>

#include "cli/commands/grammars.h"
#include "cli/commands/hooks.h"

namespace olva::cli {

namespace {

// Every positional made here is required, so a command that can do without its value has to
// declare an option instead. That is how `rename` takes its pane. The help text may be left out
// and is then empty.
Arg positional(std::string id, std::string value, std::string help = {}) {
  return Arg::positional_arg(std::move(id)).value(std::move(value)).require().about(std::move(help));
}

// Returned by value, so a caller can chain a further rule onto its own copy, as `share file` does,
// without changing what the other commands get.
Arg remote_option() {
  return text_option("remote", "remote", "HOST", "The SSH destination of the machine the pane is on, instead of this one");
}

// The default means the value is there even when the user gives no `--access`, and that it is then
// `read-only`. Write access has to be asked for by name.
Arg access_option() {
  return text_option("access", "access", "ACCESS").choices({"read-only", "write"}).default_to("read-only");
}

}  // namespace

// Takes the command by value and hands it back, so the caller must keep the returned one. Each
// subcommand is given all its arguments before it is moved into `cmd`; the local variable is moved
// from after that, and adding an argument to it would not reach the tree.
Command build_pane_commands(Command cmd) {
  Command upgrade = leaf_command("upgrade", "Switch a pane to the prepared Olva runtime");
  upgrade.arg(positional("pane", "PANE"));
  upgrade.arg(flag_option("restart", "restart", "Restart a browser pane; save form entries first"));
  cmd.subcommand(std::move(upgrade));

  Command move = leaf_command("move", "Move a live pane, or all panes of a tab, without restarting them");
  move.arg(positional("source", "SOURCE"));
  move.arg(flag_option("whole_tab", "whole-tab", "Treat source as a tab ID and preserve its split layout"));
  move.arg(text_option("tab", "tab", "TAB", "Join an existing tab as a split"));
  move.arg(text_option("workspace", "workspace", "WORKSPACE", "Open a separate tab in this workspace"));
  move.arg(flag_option("new_workspace", "new-workspace", "Open a new workspace"));
  // Arguments have an id and a separate command line spelling: `target_pane` is the id and
  // `--target-pane` is what the user types. Rules such as `requires_arg` and groups, and the
  // readers below, go by the id. A target pane only has meaning inside an existing tab, hence the
  // tie to `tab`.
  move.arg(text_option("target_pane", "target-pane", "TARGET_PANE").requires_arg("tab"));
  move.arg(text_option("side", "side", "SIDE", "The side of the target pane it lands on")
               .choices({"left", "right", "top", "bottom"})
               .default_to("right")
               .requires_arg("tab"));
  // Gathers the three places a pane can go, by argument id, so `new_workspace` has an underscore
  // here. Renaming one of these arguments means changing it here too. Unlike the notification
  // groups, this one passes its last argument explicitly.
  move.group(ArgGroup("destination", {"tab", "workspace", "new_workspace"}, false));
  cmd.subcommand(std::move(move));

  Command swap =
      leaf_command("swap", "Trade two panes' places in their tab; what the window does when you drop one on the other");
  swap.arg(positional("source", "SOURCE", "The pane being moved, as wexel names it (`w1:p2`)"));
  swap.arg(positional("target", "TARGET", "The pane it trades places with"));
  cmd.subcommand(std::move(swap));

  Command close = leaf_command("close", "Close a pane, and whatever runs in it");
  // Required, so leaving it out is refused rather than taken to mean the pane the command runs in,
  // as it is for `rename`.
  close.arg(positional("pane", "PANE", "The pane, as `olva ls` names it"));
  cmd.subcommand(std::move(close));

  Command rename = leaf_command("rename", "Name the pane this was run from, or another");
  rename.arg(positional("label", "LABEL"));
  rename.arg(text_option("pane", "pane", "PANE", "The pane, as `olva ls` names it; the pane this runs in when left out"));
  cmd.subcommand(std::move(rename));

  Command rename_tab = leaf_command("rename-tab", "Rename the tab this was run from, or another");
  rename_tab.arg(positional("label", "LABEL"));
  rename_tab.arg(text_option("tab", "tab", "TAB", "The tab's id; the tab this pane is in when left out"));
  cmd.subcommand(std::move(rename_tab));
  return cmd;
}

// The subcommand is read first, and an error there is returned before the pane is looked at. The
// pane is then picked out by the id `pane`, whether it was declared as a positional (`upgrade`,
// `close`) or as an option (`rename`). For `close w1:p2` it is `w1:p2`. `move` and `swap` name
// their panes under other ids, so those are not found this way.
ParseResult<Pane> read_pane_command(const Matches& m) {
  Pane out{OLVA_TRY(read_unbuilt_subcommand(m)), std::nullopt};
  if (const Matches* sub = m.subcommand_matches()) out.pane = sub->text("pane");
  return out;
}

Command build_notifications_commands(Command cmd) {
  cmd.subcommand(leaf_command("enable", "Report this terminal session to your account for phone notifications"));

  Command settings = leaf_command(
      "settings", "Where notifications reach you: your account's desktop, phone and email choices, and this computer's");
  settings.group(ArgGroup("Settings", {"on", "off", "machine_warnings", "agents"}));
  settings.arg(text_option("on", "on", "KIND:CHANNEL", "Turn one on, for example agents:phone").repeatable());
  settings.arg(
      text_option("off", "off", "KIND:CHANNEL", "Turn one off, for example product-updates:email").repeatable());
  // Takes a word rather than being a flag, and has no default, so a reader can tell "leave this as
  // it is" from an explicit `false`. The same goes for `agents` below.
  settings.arg(text_option("machine_warnings", "machine-warnings", "MACHINE_WARNINGS",
                           "Low RAM and disk space warnings on this computer")
                   .choices({"true", "false"}));
  settings.arg(text_option("agents", "agents", "AGENTS",
                           "Alerts on this computer when an agent finishes, needs you or sends a message")
                   .choices({"true", "false"}));
  cmd.subcommand(std::move(settings));

  Command status = leaf_command("status", "Inspect this machine's phone notification delivery");
  status.group(ArgGroup("Status", {"socket"}));
  status.arg(text_option("socket", "socket", "SOCKET").raw_path());
  cmd.subcommand(std::move(status));

  // `source`, `install` and `run` are built from `Command` directly, without help text, and marked
  // hidden. Here the socket is required, while `status` can go without one.
  Command source("source");
  source.group(ArgGroup("Source", {"socket"}));
  source.arg(text_option("socket", "socket", "SOCKET").raw_path().require());
  cmd.subcommand(std::move(source.hide()));

  cmd.subcommand(std::move(Command("install").hide()));

  Command run("run");
  run.group(ArgGroup("Run", {"config"}));
  run.arg(text_option("config", "config", "CONFIG").raw_path().require());
  cmd.subcommand(std::move(run.hide()));
  return cmd;
}

// Adds to what `read_unbuilt_subcommand` returns, so that call has to come first: the
// configuration is appended to the words it has already filled in.
ParseResult<Notifications> read_notifications_command(const Matches& m) {
  Notifications out{OLVA_TRY(read_unbuilt_subcommand(m)), std::nullopt};
  // Only `status` and `source` declare a socket, so `contains` is asked before the value is
  // fetched. The type name given to `typed` goes with the `raw_path` declaration of the argument;
  // change the two together.
  if (const Matches* sub = m.subcommand_matches(); sub && sub->contains("socket")) out.socket = sub->typed("socket", "PathBuf");
  // `run` reads its configuration from the words, in the `--id=value` form.
  if (const Matches* sub = m.subcommand_matches(); sub && sub->contains("config"))
    if (auto config = sub->typed("config", "PathBuf")) out.command.words.push_back("--config=" + *config);
  return out;
}

// The subcommands that deal with one existing share take its `ID` first and what to do with it
// second, as in `send ID TEXT` and `navigate ID URL`. Those that start a share take a pane or
// path, and name the organization and person through required options.
Command build_share_commands(Command cmd) {
  Command pane = leaf_command("pane", "Share a pane with an organization member: a conversation, or a browser pane's page");
  pane.arg(positional("pane", "PANE"));
  pane.arg(text_option("org", "org", "ORG").require());
  pane.arg(text_option("to", "to", "TO").require());
  pane.arg(access_option());
  pane.arg(flag_option("confirm_write", "confirm-write",
                       "Confirm that this person may message the conversation's agent, or choose where the page goes"));
  pane.arg(remote_option());
  cmd.subcommand(std::move(pane));

  Command file = leaf_command("file",
                      "Share a file with an organization member. It is served from the machine it is on: this one, or "
                      "with --pane the machine of a files pane, where PATH is inside its folder");
  file.arg(positional("path", "PATH"));
  file.arg(text_option("org", "org", "ORG").require());
  file.arg(text_option("to", "to", "TO").require());
  file.arg(access_option());
  file.arg(flag_option("confirm_write", "confirm-write", "Confirm that this person may change the file"));
  file.arg(text_option("pane", "pane", "PANE"));
  // The remote host is where the pane is, so it says nothing about a plain local path. Without
  // `--pane` it is refused.
  file.arg(remote_option().requires_arg("pane"));
  cmd.subcommand(std::move(file));

  Command people = leaf_command("people", "Find coworkers you can share a pane, or with --path one of its files, with");
  people.arg(positional("pane", "PANE"));
  people.arg(text_option("path", "path", "PATH"));
  people.arg(text_option("query", "query", "QUERY"));
  people.arg(flag_option("json", "json"));
  people.arg(remote_option());
  cmd.subcommand(std::move(people));

  Command invite =
      leaf_command("invite", "Invite somebody to an organization with read-only access to a pane, or with --path one of its files");
  invite.arg(positional("pane", "PANE"));
  invite.arg(text_option("path", "path", "PATH"));
  invite.arg(text_option("org", "org", "ORG").require());
  invite.arg(text_option("to", "to", "TO").require());
  // `review_args` takes the command and returns it with its own arguments added. The result must
  // be assigned back, since `invite` has been moved from by then.
  invite = review_args(std::move(invite));
  invite.arg(remote_option());
  cmd.subcommand(std::move(invite));

  Command ls = leaf_command("ls", "List what is shared by you and with you");
  ls.arg(flag_option("json", "json"));
  cmd.subcommand(std::move(ls));

  Command read = leaf_command("read",
                      "Read something shared with you. A conversation prints what its pane says, one JSON line each; a "
                      "file prints its text each time it changes");
  read.arg(positional("id", "ID"));
  read.arg(flag_option("watch", "watch", "Keep following it until stopped"));
  cmd.subcommand(std::move(read));

  Command send = leaf_command("send", "Send an attributed message to a conversation shared with you with Write access");
  send.arg(positional("id", "ID"));
  send.arg(positional("text", "TEXT"));
  cmd.subcommand(std::move(send));

  Command navigate = leaf_command("navigate", "Take a browser pane shared with you with Write access to another address");
  navigate.arg(positional("id", "ID"));
  navigate.arg(positional("url", "URL"));
  cmd.subcommand(std::move(navigate));

  Command sync = leaf_command("sync",
                      "Exchange a CRDT revision of a file shared with you, as `olva sync file` does for a local one. "
                      "With --update, read a revision from stdin");
  sync.arg(positional("id", "ID"));
  sync.arg(flag_option("update", "update"));
  // The edit applies to a revision from stdin, and `--update` is what causes one to be read, so
  // `--text` alone is refused.
  sync.arg(text_option("text", "text", "TEXT", "Edit the revision from stdin before exchanging it with the file")
               .requires_arg("update"));
  cmd.subcommand(std::move(sync));

  Command rm = leaf_command("rm", "Revoke access to something you shared, or leave something shared with you");
  rm.arg(positional("id", "ID"));
  cmd.subcommand(std::move(rm));

  cmd.subcommand(leaf_command("host", "Serve your shares from this machine until stopped, which the machine's service manager does"));
  return cmd;
}

// Picks out no values of its own: the result holds just what `read_unbuilt_subcommand` returns,
// and an error from it is passed on.
ParseResult<Share> read_share_command(const Matches& m) { return Share{OLVA_TRY(read_unbuilt_subcommand(m))}; }

// Unlike the readers above, this one builds a typed command for each subcommand. A new bookmarks
// subcommand needs a branch here as well as its declaration, or it ends in the unrecognized
// subcommand error.
ParseResult<bookmarks::Command> read_bookmarks_command(const Matches& m) {
  bookmarks::Command c;
  c.json = OLVA_TRY(m.flag("json"));
  auto name = m.subcommand_name();
  // No subcommand is a valid call: the result then carries the `json` flag and leaves `command` as
  // it was constructed. Returning here also ensures there is a subcommand to dereference below.
  if (!name) return c;
  const Matches& sub = *m.subcommand_matches();
  if (*name == "add") {
    bookmarks::Add a;
    a.chat = sub.text("chat");
    a.file = sub.text("file");
    a.url = sub.text("url");
    a.pane = sub.text("pane");
    a.target = sub.text("target");
    a.title = sub.text("title");
    a.via = sub.text("via");
    a.check = OLVA_TRY(sub.flag("check"));
    c.command = a;
  } else if (*name == "rm") {
    // The id is mandatory here, and a missing one is returned as an error. `open` reads its id
    // with `text` instead, alongside its `target` and `source`.
    c.command = bookmarks::Rm{OLVA_TRY(sub.required_text("id"))};
  } else if (*name == "open") {
    bookmarks::Open o;
    o.id = sub.text("id");
    o.target = sub.text("target");
    o.source = sub.text("source");
    // Separate from `c.json`, which was read from the parent command. The flag lands in one field
    // or the other depending on which level it was matched at.
    o.json = OLVA_TRY(sub.flag("json"));
    c.command = o;
  } else {
    return std::unexpected(grammar::unrecognized_subcommand_error(*name));
  }
  return c;
}

// Must list the same words as `prerequisite_from_word` accepts; nothing ties the two together, so
// add to both. The vector is filled at program start, so a static initializer in another source
// file must not rely on it.
const std::vector<std::string> kPrerequisiteWords = {"wx", "agent-support", "olva", "git", "rg"};

// Matches exactly, case included, so `Git` gives no value. The words are spelled with a dash where
// the enumerator has an underscore, as in `agent-support`.
std::optional<PrerequisiteId> prerequisite_from_word(std::string_view word) {
  if (word == "wx") return PrerequisiteId::wx;
  if (word == "agent-support") return PrerequisiteId::agent_support;
  if (word == "olva") return PrerequisiteId::olva;
  if (word == "git") return PrerequisiteId::git;
  if (word == "rg") return PrerequisiteId::rg;
  return std::nullopt;
}

namespace {
// The position of each word is its `GuideTopic` value, so the order must be that of the
// enumerators. Inserting or moving a word here alone would silently open a different guide.
constexpr std::array<std::string_view, 7> kTopics = {"commands", "panes", "agents", "services",
                                                     "machines", "notes", "views"};
}

// Turns the index of the matching word into the enumerator: `agents` is at index 2 and becomes
// `GuideTopic` value 2. An empty or unknown word matches nothing and gives no value.
std::optional<GuideTopic> parse_guide_topic(std::string_view value) {
  for (std::size_t i = 0; i < kTopics.size(); ++i)
    if (kTopics[i] == value) return static_cast<GuideTopic>(i);
  return std::nullopt;
}

// The result is the refusal, so no value means the topic is fine, the reverse of
// `parse_guide_topic`. For `foo` it reads "No guide called foo; there are commands, panes, agents,
// services, machines, notes, views". The names come from `kTopics`, so the message follows any
// change to that list.
std::optional<std::string> check_guide_topic(std::string_view value) {
  if (parse_guide_topic(value)) return std::nullopt;
  std::string names;
  for (auto t : kTopics) {
    if (!names.empty()) names += ", ";
    names += t;
  }
  return "No guide called " + std::string(value) + "; there are " + names;
}

}  // namespace olva::cli
