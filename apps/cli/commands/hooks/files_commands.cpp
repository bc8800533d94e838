// Console files: `olva sync` and `olva recent`.
#include "cli/commands/hooks.h"

namespace olva::cli {

// Declares `olva sync` and `olva recent` and reads their matches back into typed values. Sync
// hands its subcommand to read_unbuilt_subcommand, while recent is read field by field under the
// ids its builder declares.
Command build_sync_commands(Command cmd) {
  Command file("file");
  file.about("Exchange a text file's CRDT revision. With --update, read a revision from stdin");
  file.arg(Arg::positional_arg("path").value("PATH").require().raw_path());
  file.arg(flag_option("update", "update"));
  // The edit applies to a revision read from stdin, so --text without --update is refused.
  file.arg(text_option("text", "text", "TEXT", "Edit the revision from stdin before exchanging it with the file")
               .requires_arg("update"));
  cmd.subcommand(std::move(file));
  return cmd;
}

ParseResult<Sync> read_sync_command(const Matches& m) { return Sync{OLVA_TRY(read_unbuilt_subcommand(m))}; }

Command build_recent_commands(Command cmd) {
  cmd.group(ArgGroup("Command", {"json", "files", "websites", "chats", "folder", "query"}));
  // The reader fills three separate booleans and does not compare them, so any limit on combining
  // the kinds has to come from this group.
  cmd.group(ArgGroup("kind", {"files", "websites", "chats"}, false));
  cmd.arg(flag_option("json", "json"));
  cmd.arg(flag_option("files", "files"));
  cmd.arg(flag_option("websites", "websites"));
  cmd.arg(flag_option("chats", "chats"));
  cmd.arg(text_option("folder", "folder", "FOLDER",
                      "Limit results to this folder and its subfolders. At ~, show only its direct contents"));
  cmd.arg(Arg::positional_arg("query").value("QUERY").about("Match titles, locations and conversation text"));
  return cmd;
}

// Performs no checks across fields; it copies what the grammar let through.
ParseResult<recent::Command> read_recent_command(const Matches& m) {
  recent::Command c;
  c.json = OLVA_TRY(m.flag("json"));
  c.files = OLVA_TRY(m.flag("files"));
  c.websites = OLVA_TRY(m.flag("websites"));
  c.chats = OLVA_TRY(m.flag("chats"));
  c.folder = m.text("folder");
  c.query = m.text("query");
  return c;
}

}  // namespace olva::cli
