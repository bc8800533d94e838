// `olva bookmarks` with `add`, `rm` and `open`.
#include "cli/commands/grammars.h"
#include "cli/commands/hooks.h"

namespace olva::cli {

Command build_bookmarks() {
  Command c("bookmarks");
  c.group(ArgGroup("Command", {"json"}));
  // Not global, so it must stand before the subcommand: `bookmarks --json open 3` sets it, and
  // `bookmarks add --json` is refused. The open subcommand declares a flag of its own.
  c.arg(flag_option("json", "json", "Print the machine's bookmarks as JSON"));

  Command add("add");
  add.group(ArgGroup("Add", {"chat", "file", "url", "pane", "target", "title", "via", "check"}));
  // At most one of these may be given, so `--pane P --url U` is refused. The Add group above names
  // them as well but lets its members be combined, which `--via` with `--url` needs.
  add.group(ArgGroup("destination", {"chat", "file", "url", "pane", "target"}, false));
  add.arg(text_option("chat", "chat", "CHAT"));
  add.arg(text_option("file", "file", "FILE"));
  add.arg(text_option("url", "url", "URL"));
  add.arg(text_option("pane", "pane", "PANE"));
  add.arg(text_option("target", "target", "TARGET", "Structured destination used by Olva clients").hide());
  add.arg(text_option("title", "title", "TITLE"));
  // Goes only with a web address. `--chat c --via v` is refused because `--url` is missing.
  add.arg(text_option("via", "via", "VIA").requires_arg("url"));
  add.arg(flag_option("check", "check", "Look up the bookmark without saving it or its content"));
  add.about("Bookmark a chat, file, webpage or open pane");
  c.subcommand(std::move(add));

  Command rm("rm");
  rm.group(ArgGroup("Rm", {"id"}));
  rm.arg(Arg::positional_arg("id").value("ID").require());
  rm.about("Remove a bookmark without deleting its content");
  c.subcommand(std::move(rm));

  Command open("open");
  open.group(ArgGroup("Open", {"id", "target", "source", "json"}));
  // The two rules together ask for exactly one of ID and `--target`: neither gives a missing
  // argument, both give a conflict.
  open.arg(Arg::positional_arg("id").value("ID").required_unless_given("target").conflicts_with("target"));
  open.arg(text_option("target", "target", "TARGET", "Open a structured destination without bookmarking it"));
  open.arg(text_option("source", "source", "SOURCE"));
  open.arg(flag_option("json", "json"));
  open.about("Open a saved bookmark");
  c.subcommand(std::move(open));

  c.about("Save and open bookmarks on this machine").hide();
  return c;
}

ParseResult<Commands> read_bookmarks(const Matches& m) { return Commands{OLVA_TRY(read_bookmarks_command(m))}; }

}  // namespace olva::cli
