// Console notes: the review options' reader, `olva files`, `olva note` and `olva history rm`.
#include <string>
#include <vector>

#include "cli/commands/hooks.h"
#include "cli/grammar/values.h"

namespace olva::cli {

// Reads the two flags by id, so a command that uses this has to declare both `dry_run` and `yes`.
// The first that cannot be read ends the function with its error. Giving both is not refused here;
// the caller decides which one counts.
ParseResult<Review> review_from_matches(const Matches& m) {
  Review r;
  r.dry_run = OLVA_TRY(m.flag("dry_run"));
  r.yes = OLVA_TRY(m.flag("yes"));
  return r;
}

// All actions of `olva files` are options of one command and not subcommands, so the rules between
// options are what keep two actions from being asked for at once. Most pairs are declared once,
// usually on the option that comes later in this function. A new action therefore needs a conflict
// with the earlier ones and may also need adding to the lists of those that follow.
Command build_files_commands(Command cmd) {
  cmd.group(ArgGroup("FilesArgs",
                     {"property_help", "templates", "templates_folder", "template", "insert_template",
                      "save_template", "note_action", "notes", "backlinks", "resolve_note", "root", "pane", "create",
                      "directory", "markdown", "view", "examples", "rename", "delete", "trash", "restore", "search",
                      "hidden", "presence", "diff", "run", "yes", "encrypt", "for_group", "org", "decrypt", "extract",
                      "archive", "format", "output"}));
  // What one note or template action cannot be combined with.
  const std::vector<std::string> beside_notes = {"pane",   "create",   "rename", "delete", "trash",   "restore",
                                                 "search", "presence", "diff",   "run",    "extract", "archive"};
  // Wraps each note and template action so that they share one conflict list. `view`, `encrypt`
  // and `decrypt` are absent from that list because they declare the conflict themselves, against
  // the `notes_operation` group at the end. A new note action needs both this wrapper and a place
  // in that group. The lambda holds the list by reference, which is fine as it is used only inside
  // this function.
  auto notes_option = [&](Arg a) { return a.conflicts_with_all(beside_notes); };
  // The value may be left out: `--property-help` explains all the names and `--property-help due`
  // asks about one.
  cmd.arg(notes_option(text_option("property_help", "property-help", "NAME",
                                   "Explain Olva-recognized property names as JSON; optionally filter by name")
                           .optional_value()));
  cmd.arg(notes_option(flag_option("templates", "templates", "List Markdown templates and their source folder as JSON")));
  cmd.arg(notes_option(text_option("templates_folder", "templates-folder", "PATH",
                                   "Set this notes folder's templates directory; an empty value disables templates")));
  // Not wrapped by notes_option, because that would forbid `--create`, which this option requires.
  // A template fills a file, so creating a directory is refused beside it.
  cmd.arg(text_option("template", "template", "NAME",
                      "Create --create PATH from this template, relative to the templates folder")
              .requires_arg("create")
              .conflicts_with("directory"));
  // ROOT normally defaults to the current directory, but here it has to be a Markdown file to
  // append to, so it must be given.
  cmd.arg(notes_option(text_option("insert_template", "insert-template", "NAME",
                                   "Append a template to ROOT (a Markdown file), preserving existing properties")
                           .requires_arg("root")));
  cmd.arg(notes_option(text_option(
      "save_template", "save-template", "PATH[#VIEW]",
      "Keep PATH, a .base beneath ROOT, as a template in the templates folder named after the file, which New view, "
      "\"+\" and --view then offer by its name. PATH#VIEW keeps only that view, with the filter, formulas and display "
      "names it reads, named after the view")));
  cmd.arg(notes_option(text_option(
      "note_action", "note-action", "JSON",
      "Run a note action as JSON and exit: find, resolve, backlinks, history, recover, base, save_base, set_property, "
      "templates, configure_templates, create_from_template, insert_template or save_view_template. Paths are "
      "relative to ROOT")));
  cmd.arg(notes_option(text_option("notes", "notes", "QUERY",
                                   "Find Markdown notes by title, path or alias; print JSON and exit")
                           .optional_value()));
  cmd.arg(notes_option(text_option("backlinks", "backlinks", "PATH", "Show incoming links to a note as JSON")));
  // Each occurrence takes exactly two values, the note that holds the link and then the link
  // itself, as in `--resolve-note daily.md Plan`. Repeating the flag asks about another pair, and
  // a single value is a parse error.
  cmd.arg(notes_option(text_option("resolve_note", "resolve-note", "FROM",
                                   "Resolve a wikilink from a note, including its heading or block, as JSON")
                           .many(2, 2)
                           .repeatable()));
  // Left optional, since browsing and most actions can start from the current directory. The
  // options that cannot work with that default, `--pane`, `--insert-template` and `--run`, each
  // require it themselves.
  cmd.arg(Arg::positional_arg("root").value("ROOT").raw_path().about(
      "The directory or file to open. Defaults to the current directory"));
  // Opening something in another pane is an action of its own. This list covers part of the
  // others; the rest, such as `trash`, `diff` and `archive`, name `pane` in their own lists
  // further down.
  cmd.arg(text_option("pane", "pane", "ID",
                      "Open ROOT in an existing files pane (`olva ls` lists pane IDs) and exit. Relative paths resolve "
                      "against that pane's current root on its host")
              .requires_arg("root")
              .conflicts_with_all({"create", "rename", "delete", "search", "presence", "directory", "hidden"}));
  // Carries no rules itself. The options that shape a new file (`template`, `directory`,
  // `markdown`, `examples`) require it, and the competing actions declare their conflict with it.
  cmd.arg(text_option("create", "create", "PATH",
                      "Create a file beneath ROOT and exit, without replacing an existing path"));
  cmd.arg(flag_option("directory", "directory", "Create a directory instead of a file").requires_arg("create"));
  // A directory cannot be a Markdown note, so the two ways of shaping what is created exclude each
  // other.
  cmd.arg(flag_option("markdown", "markdown",
                      "Create a Markdown note. A PATH without .md is read as a line typed to add one: \"Call dentist "
                      "fri 3pm #health\" makes `Call dentist.md`, due that Friday at 15:00, tagged health")
              .requires_arg("create")
              .conflicts_with("directory"));
  // Works with `--create`, where it makes a new view file, and without it, where it adds to ROOT,
  // so `create` is missing from the conflicts on purpose. `notes_operation` in the list is a group
  // that is declared only at the end of this function, and it stands for all nine note actions at
  // once.
  cmd.arg(text_option("view", "view", "NAME",
                      "A layout (table, list, kanban or calendar) or a view template that `olva catalog --only views` "
                      "or `olva files --templates` lists. With --create, makes a property view at that path, adding "
                      ".base when needed; without it, adds the view to ROOT, a .base: a layout named after itself "
                      "showing the first view's fields, or every view of the template")
              .conflicts_with_all({"directory", "markdown", "template", "notes_operation", "pane", "rename", "delete",
                                   "trash", "restore", "search", "presence", "diff", "run", "extract", "archive"}));
  // Example notes belong to a view template and are placed beside a newly made view, so both other
  // options have to be there. `--create Tasks --examples` is refused for want of `--view`.
  cmd.arg(flag_option("examples", "examples",
                      "With --create and --view, also add the template's example notes, in an Examples folder beside "
                      "the view")
              .requires_arg("create")
              .requires_arg("view"));
  // Two values per occurrence, the old path and the new one. `--rename a.md b.md --rename c.md
  // d.md` asks for two moves in one run.
  cmd.arg(text_option("rename", "rename", "FROM",
                      "Move a file or folder to another path beneath ROOT and exit, which is also how one is renamed; "
                      "never replaces an existing path")
              .many(2, 2)
              .repeatable()
              .conflicts_with("create"));
  cmd.arg(text_option("delete", "delete", "PATH",
                      "Move a file, or a folder and everything in it, beneath ROOT to the trash and exit")
              .conflicts_with_all({"create", "rename"}));
  // The list here does not name `restore`, which is declared next and excludes `trash` from its
  // side.
  cmd.arg(flag_option("trash", "trash",
                      "List what was deleted from beneath ROOT and is still in the trash, newest first, and exit")
              .conflicts_with_all({"pane", "create", "rename", "delete", "search", "presence", "diff", "run", "extract",
                                   "archive"}));
  cmd.arg(text_option("restore", "restore", "PATH",
                      "Put PATH beneath ROOT back from the trash, the last thing deleted there, and exit")
              .conflicts_with_all({"pane", "create", "rename", "delete", "search", "presence", "diff", "run", "extract",
                                   "archive", "trash"}));
  cmd.arg(text_option("search", "search", "TEXT", "Search file contents with ripgrep and exit")
              .conflicts_with_all({"create", "rename", "delete"}));
  // This affects content search and nothing else in the command, so it is refused without
  // `--search`.
  cmd.arg(flag_option("hidden", "hidden", "Include hidden files in content search").requires_arg("search"));
  cmd.arg(flag_option("presence", "presence", "Print people and agents active beneath ROOT as JSON and exit")
              .conflicts_with_all({"create", "rename", "delete", "search"}));
  // The path is optional, so `--diff` covers everything and `--diff notes` narrows it. Because a
  // word after the flag is read as that path, ROOT is clearer when written before it.
  cmd.arg(text_option("diff", "diff", "PATH", "Review saved Git changes against HEAD and exit; optionally limit to PATH")
              .optional_value()
              .conflicts_with_all({"pane", "create", "rename", "delete", "search", "presence"}));
  // The script is ROOT itself, so the default of the current directory would name nothing to run.
  cmd.arg(flag_option("run", "run", "Run the shell script at ROOT on this machine, after confirmation")
              .requires_arg("root")
              .conflicts_with_all({"pane", "create", "rename", "delete", "search", "presence", "diff"}));
  // `confirmable` is the group of `run`, `encrypt` and `decrypt`, and one of them is enough.
  // `--decrypt a.age --yes` passes, while `--delete a.md --yes` is refused, since deleting is not
  // in the group.
  cmd.arg(flag_option("yes", "yes", "Confirm running the script, encrypting or decrypting without an interactive prompt")
              .requires_arg("confirmable"));
  cmd.arg(text_option("encrypt", "encrypt", "PATH",
                      "Encrypt a file beneath ROOT so only you can open it, or a group with --for. Agents and anything "
                      "else on this machine without the key then read ciphertext, and it opens without Olva with age "
                      "1.3 and `olva account keys --export`")
              .conflicts_with_all({"pane", "create", "rename", "delete", "trash", "restore", "search", "presence",
                                   "diff", "run", "extract", "archive", "notes_operation", "view"}));
  // The flag is typed `--for`, while rules and readers use the id `for_group`. It chooses who can
  // open the result, a choice that exists only when encrypting.
  cmd.arg(text_option("for_group", "for", "GROUP", "The group in your organization to encrypt for, instead of only you")
              .requires_arg("encrypt"));
  cmd.arg(text_option("org", "org", "ORG", "The organization whose keys to use, instead of this machine's or your own")
              .requires_arg("encrypt"));
  // Has the same exclusions as `encrypt` plus `encrypt` itself, so the conflict between the two is
  // stated once, here.
  cmd.arg(text_option("decrypt", "decrypt", "PATH", "Decrypt a file beneath ROOT, giving it its name back")
              .conflicts_with_all({"pane", "create", "rename", "delete", "trash", "restore", "search", "presence",
                                   "diff", "run", "extract", "archive", "notes_operation", "view", "encrypt"}));
  cmd.arg(text_option("extract", "extract", "PATH", "Extract PATH into a sibling folder, without replacing existing files")
              .conflicts_with_all({"pane", "create", "rename", "delete", "search", "presence", "diff", "run",
                                   "archive"}));
  cmd.arg(text_option("archive", "archive", "PATH", "Archive a file or folder beneath ROOT and exit")
              .conflicts_with_all({"pane", "create", "rename", "delete", "search", "presence", "diff", "run"}));
  // Needed only for writing an archive, so it requires `archive` alone. `--output` below requires
  // the wider `archive_operation`, so `--extract a.zip --output b` passes and `--extract a.zip
  // --format zip` is refused.
  cmd.arg(text_option("format", "format", "FORMAT", "Archive format").choices({"tar.gz", "zip"}).requires_arg("archive"));
  cmd.arg(text_option("output", "output", "PATH", "Destination path beneath ROOT; defaults to a sibling named after PATH")
              .requires_arg("archive_operation"));
  // These last three groups exist so that rules above can name several options by one id. The
  // rules use those ids before the groups are declared, so the order does not matter, but renaming
  // a group means changing the strings that refer to it.
  cmd.group(ArgGroup("archive_operation", {"extract", "archive"}, false));
  cmd.group(ArgGroup("confirmable", {"run", "encrypt", "decrypt"}, false));
  cmd.group(ArgGroup("notes_operation",
                     {"notes", "backlinks", "resolve_note", "note_action", "templates", "templates_folder",
                      "insert_template", "save_template", "property_help"},
                     false));
  // Plain text with its own line breaks. The sizes are not enforced or computed here, so they have
  // to be edited by hand when the previews' limits change.
  cmd.after_help(
      "previews in Olva:\n  text and code, Markdown, CSV/TSV tables, images, PDF, audio and video\n  text up to 1 MB, "
      "CSV/TSV up to 32 MB, Office documents up to 10 MB,\n  images, PDF, audio and video of any size\n\nin the pane:\n"
      "  open Olva            browse the rooted directory\n  ctrl-c twice         end the pane for everyone");
  return cmd;
}

// Passes the options on as parsed; which action was asked for is not worked out here.
ParseResult<FilesArgs> read_files_command(const Matches& m) { return FilesArgs{read_unbuilt(m)}; }

namespace {

// Returns the message to show, or nothing when the value is fine. The number check goes first so
// that `high` gets its message about numbers and not one about the range.
std::optional<std::string> check_priority(std::string_view v) {
  if (auto e = grammar::check_u64(v)) return e;
  // Compares spellings and not numbers, so just these six pass. `4` is a number but gives "4 is
  // not in 1..=3".
  if (v != "1" && v != "2" && v != "3" && v != "+1" && v != "+2" && v != "+3") return std::string(v) + " is not in 1..=3";
  return std::nullopt;
}

// The six ASCII whitespace characters, spelled out so that the answer depends neither on the
// locale nor on the sign of `char`.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A property the note starts with: a key, trimmed and not empty, then "=" and its value.
std::optional<std::string> check_property(std::string_view v) {
  // Splits at the first `=`, so `a=b=c` has the key `a`. Text without any `=` has to be given an
  // empty key explicitly, because substr with npos would return all of it and `status` would pass
  // as a key.
  auto eq = v.find('=');
  std::string_view key = eq == std::string_view::npos ? std::string_view() : v.substr(0, eq);
  while (!key.empty() && is_space(key.front())) key.remove_prefix(1);
  if (key.empty()) return std::string(v) + " is not a property: write it as key=value";
  return std::nullopt;
}

}  // namespace

// One command with four ways to use it: note down TEXT, tick tasks with `--done`, list with
// `--choices`, or make a view with `--save-view`. The rules on those four options require one of
// them and refuse two together; the other options refine what the chosen one does.
Command build_note_commands(Command cmd) {
  cmd.group(ArgGroup("NoteArgs", {"text", "due", "remind", "notify", "priority", "tag", "assignee", "into", "notebook",
                                  "task", "note", "ask", "done", "choices", "view", "save_view", "attach", "plain",
                                  "set", "each_line", "zone", "at", "json"}));
  // Each of the three exceptions is enough alone, and each also conflicts with `text`, so TEXT is
  // either required or refused. Several words are accepted, so `olva note Call dentist` needs no
  // quotes.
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
  // The check runs on the typed text, so a level such as `4` is refused while parsing and before
  // any note is written.
  cmd.arg(text_option("priority", "priority", "LEVEL", "1, 2 or 3, where TEXT says no p1 to p3")
              .checked_by(check_priority, "u8"));
  cmd.arg(text_option("tag", "tag", "TAG", "A tag, beside those TEXT names").repeatable());
  cmd.arg(text_option("assignee", "assignee", "PERSON",
                      "Somebody it is for, as @handle:organization, beside those TEXT names")
              .repeatable());
  // The id is `into` although the flag is `--in`, so the conflict in `--notebook` below names
  // `into`.
  cmd.arg(text_option("into", "in", "PATH",
                      "This folder rather than a notebook: for this note and its +projects, for what --choices lists, "
                      "and for the view --save-view makes. A note for a notebook's top goes where that notebook's "
                      "notes go"));
  // A folder given with `--in` takes the place of a notebook, so both together would name two
  // destinations. A chat and a saved view do not go to a notebook, hence the other two conflicts.
  cmd.arg(text_option("notebook", "notebook", "NOTEBOOK",
                      "The notebook it goes to: one of this machine's by its name, or a folder, which is the notebook "
                      "that folder is in, else the default one")
              .conflicts_with_all({"into", "ask", "save_view"}));
  // Giving neither this nor `--note` is valid and leaves it to whether the note has a date, so the
  // conflict only rules out asking for both.
  cmd.arg(flag_option("task", "task", "A task, with `done: false` to tick. Without --task or --note it is one when it "
                                      "has a date")
              .conflicts_with("note"));
  cmd.arg(flag_option("note", "note", "A note, with nothing to tick, whatever it has"));
  // The text becomes a chat message here and no note is written, so the options that decide what
  // kind of note it is, or how many, are refused.
  cmd.arg(flag_option("ask", "ask",
                      "Ask rather than note: TEXT is the first message of a new chat with the default agent in a pane "
                      "beside this one, the files --attach names attached to it. Prints the chat's pane")
              .conflicts_with_all({"task", "note", "each_line"}));
  // Takes several paths after one flag or through repeated flags, so `--done a.md b.md` and
  // `--done a.md --done b.md` are both accepted. Words after it are read as paths, which fits the
  // conflict with TEXT.
  cmd.arg(text_option("done", "done", "PATH",
                      "Tick the task at PATH, as --choices --task lists it, or each of several. One that repeats stays "
                      "open and moves to its next occurrence")
              .many()
              .repeatable()
              .conflicts_with_all({"text", "choices", "ask", "note", "task", "save_view"}));
  // `--task` and `--note` are left out of the conflicts because here they choose what is listed,
  // rather than what kind of note is made.
  cmd.arg(flag_option("choices", "choices",
                      "List where a note can go and the tags there. Add --task for the notebook's tasks, or --note for "
                      "its quick notes")
              .conflicts_with("text"));
  // The tabs belong to the view of the notebook's tasks, so the option needs the listing and is
  // refused with `--note`, which lists quick notes.
  cmd.arg(text_option("view", "view", "NAME", "Show this tab of the view that lists the notebook's tasks")
              .requires_arg("choices")
              .conflicts_with("note"));
  // Creates a view and no note, so it excludes the other uses and both note kinds. `--in` stays
  // allowed, as it says where the view's folder goes.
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
  // Fixes the moment that relative dates count from. Text written on Monday and sent on Wednesday
  // with Monday's time reads "tomorrow" as Tuesday, not Thursday.
  cmd.arg(text_option("at", "at", "TIME",
                      "When TEXT was written, as RFC 3339, for a device sending it later: \"tomorrow\" is read from "
                      "then, and a note already there as this one would be is not written again"));
  cmd.arg(flag_option("json", "json", "Print the note as JSON"));
  return cmd;
}

// The rules between options were applied while parsing, so this wraps the values without checking
// them again.
ParseResult<NoteArgs> read_note_command(const Matches& m) { return NoteArgs{read_unbuilt(m)}; }

// `rm` is the one subcommand read here, and its fields are picked out by id instead of going
// through the general reader. The id and `--all` are passed on as parsed, with no check between
// them at this point.
ParseResult<history::Rm> read_history_command(const Matches& m) {
  auto name = m.subcommand_name();
  // Separate errors for no subcommand and for an unknown one, so the user learns which it was.
  // Both checks come before the dereference below, which relies on a subcommand having been found.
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
