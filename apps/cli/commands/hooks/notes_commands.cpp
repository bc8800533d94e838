// Console notes: the review options' reader, `olva files`, `olva note` and `olva history rm`.
#include "cli/commands/hooks.h"
#include "cli/grammar/values.h"

namespace olva::cli {

ParseResult<Review> review_from_matches(const Matches& m) {
  Review r;
  r.dry_run = OLVA_TRY(m.flag("dry_run"));
  r.yes = OLVA_TRY(m.flag("yes"));
  return r;
}

Command build_files_commands(Command cmd) {
  cmd.group(ArgGroup("FilesArgs"));
  add_unbuilt_args(cmd);
  return cmd;
}

ParseResult<FilesArgs> read_files_command(const Matches& m) { return FilesArgs{read_unbuilt(m)}; }

namespace {

std::optional<std::string> check_priority(std::string_view v) {
  if (auto e = grammar::check_u64(v)) return e;
  if (v != "1" && v != "2" && v != "3" && v != "+1" && v != "+2" && v != "+3") return std::string(v) + " is not in 1..=3";
  return std::nullopt;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A property the note starts with: a key, trimmed and not empty, then "=" and its value.
std::optional<std::string> check_property(std::string_view v) {
  auto eq = v.find('=');
  std::string_view key = eq == std::string_view::npos ? std::string_view() : v.substr(0, eq);
  while (!key.empty() && is_space(key.front())) key.remove_prefix(1);
  if (key.empty()) return std::string(v) + " is not a property: write it as key=value";
  return std::nullopt;
}

}  // namespace

Command build_note_commands(Command cmd) {
  cmd.group(ArgGroup("NoteArgs", {"text", "due", "remind", "notify", "priority", "tag", "assignee", "into", "notebook",
                                  "task", "note", "ask", "done", "choices", "view", "save_view", "attach", "plain",
                                  "set", "each_line", "zone", "at", "json"}));
  cmd.arg(Arg::positional_arg("text")
              .value("TEXT")
              .many()
              .required_unless_given("choices")
              .required_unless_given("save_view")
              .required_unless_given("done")
              .about("What to note down; `-` reads stdin. The first line is the note's name and may say when it is "
                     "due, its #tags, an @handle:organization it is for, p1 to p3 for its priority and +project for "
                     "a folder at the top of its notebook. The rest of the input is the note body. It goes to the "
                     "notebook the working directory is in, else this machine's default one, where that notebook's "
                     "tasks or quick notes land"));
  cmd.arg(text_option("due", "due", "WHEN", "When it is due where TEXT names no date: \"fri 3pm\", \"2026-11-06 15:00\""));
  cmd.arg(text_option("remind", "remind", "WHEN",
                      "A reminder, as `remind` writes one: 30m, 2h, 1d, 09:00. `none` reminds nobody")
              .repeatable());
  cmd.arg(text_option("notify", "notify", "PERSON", "Somebody its reminders go to, as @handle:organization")
              .repeatable());
  cmd.arg(text_option("priority", "priority", "LEVEL", "1, 2 or 3, where TEXT says no p1 to p3")
              .checked_by(check_priority, "u8"));
  cmd.arg(text_option("tag", "tag", "TAG", "A tag, beside those TEXT names").repeatable());
  cmd.arg(text_option("assignee", "assignee", "PERSON",
                      "Somebody it is for, as @handle:organization, beside those TEXT names")
              .repeatable());
  cmd.arg(text_option("into", "in", "PATH",
                      "This folder rather than a notebook: for this note and its +projects, for what --choices lists, "
                      "and for the view --save-view makes. A note for a notebook's top goes where that notebook's "
                      "notes go"));
  cmd.arg(text_option("notebook", "notebook", "NOTEBOOK",
                      "The notebook it goes to: one of this machine's by its name, or a folder, which is the notebook "
                      "that folder is in, else the default one")
              .conflicts_with_all({"into", "ask", "save_view"}));
  cmd.arg(flag_option("task", "task", "A task, with `done: false` to tick. Without --task or --note it is one when it "
                                      "has a date")
              .conflicts_with("note"));
  cmd.arg(flag_option("note", "note", "A note, with nothing to tick, whatever it has"));
  cmd.arg(flag_option("ask", "ask",
                      "Ask rather than note: TEXT is the first message of a new chat with the default agent in a pane "
                      "beside this one, the files --attach names attached to it. Prints the chat's pane")
              .conflicts_with_all({"task", "note", "each_line"}));
  cmd.arg(text_option("done", "done", "PATH",
                      "Tick the task at PATH, as --choices --task lists it, or each of several. One that repeats stays "
                      "open and moves to its next occurrence")
              .many()
              .repeatable()
              .conflicts_with_all({"text", "choices", "ask", "note", "task", "save_view"}));
  cmd.arg(flag_option("choices", "choices",
                      "List where a note can go and the tags there. Add --task for the notebook's tasks, or --note for "
                      "its quick notes")
              .conflicts_with("text"));
  cmd.arg(text_option("view", "view", "NAME", "Show this tab of the view that lists the notebook's tasks")
              .requires_arg("choices")
              .conflicts_with("note"));
  cmd.arg(text_option("save_view", "save-view", "ID",
                      "Make the view the template ID makes, in a folder of its own under --in, or under the working "
                      "directory")
              .conflicts_with_all({"choices", "text", "ask", "note", "task"}));
  cmd.arg(text_option("attach", "attach", "PATH",
                      "A file to put beside the note and show in it; repeat for more. `-` is one sent on stdin by a "
                      "device that is not the notes machine")
              .repeatable());
  cmd.arg(text_option("plain", "plain", "WORDS",
                      "Words of TEXT that are part of its name, not the date, #tag, @person, priority or +project "
                      "they would be read as; repeat for more")
              .repeatable());
  cmd.arg(text_option("set", "set", "KEY=VALUE", "A property the note starts with, as status=Todo; repeat for more")
              .checked_by(check_property, "property")
              .repeatable());
  cmd.arg(flag_option("each_line", "each-line",
                      "A note from each line of TEXT rather than one, each read as one is, with a list marker (\"- \", "
                      "\"1. \", \"- [ ] \") taken off and \"- [x] \" noted done"));
  cmd.arg(text_option("zone", "zone", "ZONE", "The zone a time in TEXT or --due is in; this machine's when not given"));
  cmd.arg(text_option("at", "at", "TIME",
                      "When TEXT was written, as RFC 3339, for a device sending it later: \"tomorrow\" is read from "
                      "then, and a note already there as this one would be is not written again"));
  cmd.arg(flag_option("json", "json", "Print the note as JSON"));
  return cmd;
}

ParseResult<NoteArgs> read_note_command(const Matches& m) { return NoteArgs{read_unbuilt(m)}; }

ParseResult<history::Rm> read_history_command(const Matches& m) {
  auto name = m.subcommand_name();
  if (!name) return std::unexpected(grammar::missing_subcommand_error());
  if (*name != "rm") return std::unexpected(grammar::unrecognized_subcommand_error(*name));
  const Matches& sub = *m.subcommand_matches();
  history::Rm rm;
  rm.id = sub.text("id");
  rm.all = OLVA_TRY(sub.flag("all"));
  rm.yes = OLVA_TRY(sub.flag("yes"));
  return rm;
}

}  // namespace olva::cli
