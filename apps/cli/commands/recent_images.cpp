// `olva recent` and `olva images`.
#include "cli/commands/grammars.h"
#include "cli/commands/hooks.h"
#include "cli/grammar/values.h"

namespace olva::cli {

// Declares and reads `olva recent` and `olva images`. Recent takes its grammar from a helper and
// only sets the help line; images declares its options here, and both leave the reading to
// helpers. Images either lists or saves, and the option rules keep those two uses apart.
Command build_recent() {
  Command c = build_recent_commands(Command("recent"));
  c.about("Recently opened chats, files and websites on this machine");
  return c;
}

ParseResult<Commands> read_recent(const Matches& m) { return Commands{OLVA_TRY(read_recent_command(m))}; }

Command build_images() {
  Command c("images");
  c.group(ArgGroup("Command", {"conversation", "save", "output", "force", "json"}));
  c.arg(Arg::positional_arg("conversation").value("CONVERSATION").require().about(
      "Conversation ID from `olva history`, or its history file"));
  // Save and output require each other, and force needs save, so a save names both a number and a
  // destination. Json belongs to listing: `--force --json` cannot succeed, because force needs
  // save and save excludes json.
  c.arg(text_option("save", "save", "SAVE", "Save the image with this number (starting at 1)")
            .checked_by(grammar::check_u64, "u64")
            .requires_arg("output")
            .conflicts_with("json"));
  c.arg(Arg::option("output").long_opt("output").short_opt('o').value("OUTPUT").raw_path().about("Destination file")
            .requires_arg("save"));
  c.arg(flag_option("force", "force", "Replace an existing destination").requires_arg("save"));
  c.arg(flag_option("json", "json"));
  c.about("List or save embedded images from a saved conversation");
  return c;
}

ParseResult<Commands> read_images(const Matches& m) { return Commands{OLVA_TRY(read_images_command(m))}; }

}  // namespace olva::cli
