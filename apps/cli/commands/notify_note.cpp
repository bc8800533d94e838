// `olva notify`, `olva note`, `olva guide` and `olva reminders`.
#include "cli/commands/grammars.h"
#include "cli/commands/hooks.h"

namespace olva::cli {

// Declares and reads notify, note, guide and reminders. Notify and guide are handled completely
// here; note hands both its grammar and its reading to helpers, and reminders takes its
// subcommands from a helper but fills its own record. Values that were checked by type during
// parsing are fetched again under the same type label, so the label in a builder and in its reader
// must stay equal.
Command build_notify() {
  Command c("notify");
  c.group(ArgGroup("Notify", {"message", "email"}));
  c.arg(Arg::positional_arg("message").value("MESSAGE").require().about("What to say; `-` reads stdin"));
  c.arg(flag_option("email", "email",
                    "Email it too. That copy passes through Olva's server and mail provider in the clear"));
  const std::string about =
      "Tell yourself something through your Olva notifications: desktop, phone and, if asked, email";
  c.about(about);
  c.long_about(about +
               "\n\nFor the rare thing the person an agent works for must hear about now. The text is sealed with "
               "this account's keys, so Olva's server relays it without being able to read it.");
  c.hide();
  return c;
}

// The message is copied as typed; a lone `-` is left in the record for the run to replace with
// stdin.
ParseResult<Commands> read_notify(const Matches& m) {
  Notify r;
  r.message = OLVA_TRY(m.required_text("message"));
  r.email = OLVA_TRY(m.flag("email"));
  return Commands{r};
}

Command build_note() {
  Command c = build_note_commands(Command("note"));
  c.about("Capture a task: \"call Kelmor tomorrow 10:00 #work\"");
  return c;
}

ParseResult<Commands> read_note(const Matches& m) { return Commands{OLVA_TRY(read_note_command(m))}; }

Command build_guide() {
  Command c("guide");
  c.group(ArgGroup("Guide", {"topic"}));
  // An unknown topic is turned away during parsing, so `read_guide` only has to convert a word
  // that has already passed the check.
  c.arg(Arg::positional_arg("topic").value("TOPIC").checked_by(check_guide_topic, "GuideTopic"));
  c.about("How Olva's common jobs are done, one topic at a time");
  return c;
}

// No topic leaves the optional empty, which keeps a bare `olva guide` apart from a request for one
// of the topics.
ParseResult<Commands> read_guide(const Matches& m) {
  Guide r;
  if (auto t = m.typed("topic", "GuideTopic")) r.topic = parse_guide_topic(*t);
  return Commands{r};
}

Command build_reminders() {
  Command c("reminders");
  c.group(ArgGroup("Reminders", {"view", "json"}));
  // The helper takes the command by move and hands it back, so the result must be assigned before
  // more arguments are added.
  c = build_reminders_commands(std::move(c));
  c.arg(Arg::option("view").long_opt("view").value("VIEW.base").raw_path().about(
      "Limit scheduled reminders to notes listed on this view"));
  c.arg(flag_option("json", "json"));
  c.about("The reminders this machine will send for the notes in its notebooks, soonest first");
  return c;
}

// Only `run` sets the command; the bare form leaves it empty and lists the reminders. View and
// json are read from the outer matches, where they are declared.
ParseResult<Commands> read_reminders(const Matches& m) {
  Reminders r;
  if (auto name = m.subcommand_name(); name && *name == "run") r.command = RemindersCommand::run;
  // Fetched as a path value to match the `raw_path` declaration, then stored as a filesystem path.
  if (auto v = m.typed("view", "PathBuf")) r.view = std::filesystem::path(*v);
  r.json = OLVA_TRY(m.flag("json"));
  return Commands{r};
}

}  // namespace olva::cli
