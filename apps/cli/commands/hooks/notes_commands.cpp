// Console notes: the review options' reader, `olva files`, `olva note` and `olva history rm`.
#include "cli/commands/hooks.h"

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

Command build_note_commands(Command cmd) {
  cmd.group(ArgGroup("NoteArgs"));
  add_unbuilt_args(cmd);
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
