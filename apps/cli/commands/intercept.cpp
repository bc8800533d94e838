// `olva intercept`: steer a running session from outside its pane.
#include "cli/commands/grammars.h"
#include "cli/commands/hooks.h"

namespace olva::cli {

// Declares the grammar of `olva intercept` and turns its parsed matches into an `Intercept`
// record. The builder holds the rules on which options may meet; the reader copies values by
// argument id and repeats none of those rules. The ids are therefore shared between the two
// functions: `no_wait` is the id, `no-wait` only what the user types, and a renamed id must change
// in the builder, its conflict lists and the reader together.
Command build_intercept() {
  Command c("intercept");
  c.group(ArgGroup("Intercept"));
  c.arg(Arg::positional_arg("id").value("ID").require().about(
      "Conversation id from `olva history` (same as --continue), or live id from `olva ls`"));
  c.arg(Arg::positional_arg("prompt").value("PROMPT").about("What to send; `-` reads stdin"));
  c.arg(text_option("model", "model", "MODEL", "Model to use, by the name or id the session offers"));
  c.arg(text_option("mode", "mode", "MODE", "Permission mode to use"));
  c.arg(text_option("effort", "effort", "EFFORT", "Reasoning effort to use"));
  // A new agent cannot be combined with model, mode or effort in one call, while those three list
  // no conflict with one another. The exclusive options build on each other: connection also lists
  // agent, and folder lists agent and connection too, so a pair such as agent with folder is
  // declared once, on the later option.
  c.arg(text_option("agent", "agent", "AGENT",
                    "Agent to run in this pane, by the name the session offers; the conversation is retold to it")
            .conflicts_with_all({"model", "mode", "effort"}));
  c.arg(text_option("connection", "connection", "ACCOUNT",
                    "One of the agent's saved accounts, by its ID or the account it signed in as; an empty value "
                    "uses its own")
            .conflicts_with_all({"agent", "model", "mode", "effort"}));
  c.arg(text_option("folder", "folder", "PATH",
                    "Folder to carry this conversation on in, at the end of a turn in flight; the conversation is "
                    "retold to a new agent process there, on the same model and settings")
            .conflicts_with_all({"agent", "connection", "model", "mode", "effort"}));
  c.group(ArgGroup("InterceptDelivery", {"interrupt", "no_wait"}));
  // The prompt must be given as an argument here, so piped text needs an explicit `-`: `olva
  // intercept ID --interrupt` alone is refused, `olva intercept ID - --interrupt` is accepted.
  c.arg(flag_option("interrupt", "interrupt", "Stop the current turn and send this prompt with any queued messages now")
            .requires_arg("prompt"));
  // Allow and decline answer permission requests during the turn, which this command does not stay
  // for when the flag is set, so the combinations are refused.
  c.arg(flag_option("no_wait", "no-wait", "Return after the session accepts the message, without waiting for its reply")
            .requires_arg("prompt")
            .conflicts_with_all({"allow", "decline"}));
  // Showing settings excludes sending and changing anything. Only the id, which stays required,
  // and json may go with it; a new option that acts on the session belongs in this list as well.
  c.arg(flag_option("options", "options", "Show current settings, pending changes, and available values")
            .conflicts_with_all({"prompt", "model", "mode", "effort", "agent", "connection", "folder", "interrupt",
                                 "no_wait", "allow", "decline"}));
  c.arg(flag_option("allow", "allow", "Allow whatever the agent asks permission for during this turn")
            .conflicts_with("decline"));
  // Kept in a string because the short help and the first paragraph of the long help must carry
  // the same sentence.
  const std::string decline = "Decline whatever the agent asks permission for during this turn";
  c.arg(flag_option("decline", "decline", decline)
            .long_about(decline +
                        "\n\nWith neither flag a permission is left for whoever is watching the pane, and this waits "
                        "for their answer."));
  c.arg(flag_option("json", "json", "Print the turn, settings, or --no-wait acceptance receipt as JSON"));
  const std::string about = "Steer a running session with a prompt or change its settings";
  c.about(about);
  c.long_about(about +
               "\n\nThe same conversation the pane and the app hold: what is said here lands in it, in front of "
               "anyone watching, and what is printed is the turn it produced. With no PROMPT the words are read "
               "from stdin when no settings flags are given. Use PROMPT `-` to read stdin alongside settings. A "
               "session mid-turn queues the message and settings for its next turn; this command waits for the "
               "reply. --interrupt stops the current turn first, then sends the queued messages together with this "
               "prompt. --no-wait returns once the session accepts the message, without waiting for the agent's "
               "reply.");
  c.hide();
  return c;
}

// Only the id is mandatory. An option that was not typed stays an empty optional, which the record
// keeps apart from an empty string; connection relies on that, since an empty value there asks for
// the agent's own account. The first read that fails returns its error and the partly filled
// record is dropped.
ParseResult<Commands> read_intercept(const Matches& m) {
  Intercept r;
  r.id = OLVA_TRY(m.required_text("id"));
  // Copied as typed, so `-` is still `-` in the record and no input is read at this point. A
  // missing prompt stays distinct from it, because stdin is then used only if no settings flags
  // were given.
  r.prompt = m.text("prompt");
  r.model = m.text("model");
  r.mode = m.text("mode");
  r.effort = m.text("effort");
  r.agent = m.text("agent");
  r.connection = m.text("connection");
  r.folder = m.text("folder");
  r.delivery = OLVA_TRY(read_intercept_delivery(m));
  r.options = OLVA_TRY(m.flag("options"));
  r.allow = OLVA_TRY(m.flag("allow"));
  r.decline = OLVA_TRY(m.flag("decline"));
  r.json = OLVA_TRY(m.flag("json"));
  return Commands{r};
}

}  // namespace olva::cli
