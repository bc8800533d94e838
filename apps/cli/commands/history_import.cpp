// `olva history` (with `rm`) and `olva import`, and the shared review options.
#include "cli/commands/grammars.h"
#include "cli/commands/hooks.h"

namespace olva::cli {

// Declares the command lines of `history`, `import`, `log` and `timing`, and turns each one's
// parse result into a record wrapped in `Commands`. A builder registers arguments under string ids
// and its reader looks up the same ids, so renaming one means changing both sides. The dry-run and
// yes pair is kept apart from the rest: `import` sends its command through this function and reads
// the pair back through `review_from_matches`.
Command review_args(Command cmd) {
  cmd.group(ArgGroup("Review", {"dry_run", "yes"}));
  cmd.arg(flag_option("dry_run", "dry-run", "Print the review and stop: nothing is changed").conflicts_with("yes"));
  cmd.arg(flag_option("yes", "yes", "Go ahead after the review without asking"));
  return cmd;
}

Command build_history() {
  Command c("history");
  c.group(ArgGroup("History", {"json"}));
  c.exclude_subcommands_after_args();
  c.arg(flag_option("json", "json", "The same list as JSON, for a client asking this box what it holds"));
  Command rm("rm");
  rm.group(ArgGroup("Rm", {"id", "all", "yes"}));
  // One of id and `--all` must be given, and not both: `rm abc` and `rm --all` pass, while a bare
  // `rm` and `rm abc --all` are refused.
  rm.arg(Arg::positional_arg("id").value("ID").required_unless_given("all"));
  rm.arg(flag_option("all", "all", "Every conversation on this device").conflicts_with("id"));
  rm.arg(flag_option("yes", "yes", "With --all, forget them without asking first").requires_arg("all"));
  rm.about("Forget one conversation on this device by id, or with --all every one. There is no undo");
  c.subcommand(std::move(rm));
  c.about("List or manage saved conversations");
  return c;
}

ParseResult<Commands> read_history(const Matches& m) {
  History r;
  // A bare `olva history` has no subcommand, so `command` keeps its initial value and only `json`
  // is read.
  if (auto name = m.subcommand_name(); name && *name == "rm") r.command = OLVA_TRY(read_history_command(m));
  r.json = OLVA_TRY(m.flag("json"));
  return Commands{r};
}

Command build_import() {
  Command c("import");
  c.group(ArgGroup("Import"));
  // The command is moved in and handed back, so the result has to be assigned or the options are
  // lost.
  c = review_args(std::move(c));
  c.arg(text_option("from", "from", "FROM", "Only from this app").repeatable().choices({"claude", "codex"}, "ImportSource"));
  c.arg(flag_option("json", "json", "What was found with --dry-run, or the outcome with --yes, as JSON"));
  c.arg(text_option("remote", "remote", "HOST", "Import on this SSH machine instead of here"));
  const std::string about = "Bring in Claude Code and Codex conversations and the folders they ran in";
  c.about(about);
  c.long_about(about +
               "\n\nPrints what it found and asks before importing. Reads ~/.claude and ~/.codex without changing "
               "them, and adds only what is new, so running it again is safe.");
  return c;
}

ParseResult<Commands> read_import(const Matches& m) {
  Import r;
  r.review = OLVA_TRY(review_from_matches(m));
  // Whatever is not `claude` becomes codex. That holds because the option's choices admit just
  // these two words, so a third choice needs its own case here.
  for (const auto& v : m.list("from")) r.from.push_back(v == "claude" ? ImportSource::claude : ImportSource::codex);
  r.json = OLVA_TRY(m.flag("json"));
  r.remote = m.text("remote");
  return Commands{r};
}

Command build_log() {
  Command c("log");
  c.about("Find local diagnostic logs").hide();
  return c;
}

// The command declares no arguments, so the matches are ignored and the record is empty.
ParseResult<Commands> read_log(const Matches&) { return Commands{Log{}}; }

Command build_timing() {
  Command c("timing");
  c.group(ArgGroup("Timing", {"id", "json"}));
  c.arg(Arg::positional_arg("id").value("ID").require());
  c.arg(flag_option("json", "json"));
  c.about("Show measured activity time in a saved conversation").hide();
  return c;
}

ParseResult<Commands> read_timing(const Matches& m) {
  Timing r;
  r.id = OLVA_TRY(m.required_text("id"));
  r.json = OLVA_TRY(m.flag("json"));
  return Commands{r};
}

}  // namespace olva::cli
