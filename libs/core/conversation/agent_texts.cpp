/*
 * Turns conversation state into the texts and command lines that agents and people receive. A
 * recap takes its speaker labels and its header from the same RecapKind and joins the entries of
 * those frames that give a line. Agent texts are split into views that selected_agent reads back.
 * Start errors go through failure_from_start_error, which passes sign-in needs to connect_failure
 * and recognises two other cases by sentences inside the error text. The two command builders
 * validate their id or machine name first, then quote what they insert into the shell line. No
 * state is kept between calls.
 */
#include "core/conversation/agent_texts.h"

#include "core/agents/builtin_agents.h"
#include "core/common/shell_words.h"

namespace olva::core::conversation {

namespace protocol = pane::protocol;
namespace frame = protocol::frame;

namespace {

struct Labels {
  std::string said;
  std::string ran;
};

// The last branch reads `k.name`, so it serves TakeOver, Aside and AsideUpdate; a new kind without
// a name fails to compile until it gets a branch of its own. Rewound addresses the reader as the
// earlier speaker, so its lines read "You said" and "You ran".
Labels labels_of(const RecapKind& kind) {
  return std::visit(
      [](const auto& k) -> Labels {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, RecapKind::Rewound>) return {"You said", "You ran"};
        else if constexpr (std::is_same_v<K, RecapKind::Restored>) return {"Another agent said", "Another agent ran"};
        else return {k.name + " said", k.name + " ran"};
      },
      kind.value);
}

// The final branch is the Restored wording and uses no field, so a new kind added without its own
// branch would silently get that header. The other headers stress that the reader has run nothing,
// so that recorded commands are not mistaken for its own work.
std::string header_of(const RecapKind& kind) {
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, RecapKind::TakeOver>)
          return "This conversation was " + k.name +
                 "'s until now, and you are taking it over partway. What follows is a transcript of what was said "
                 "before you started. It is a record, not your own memory: " +
                 k.name +
                 " ran those commands and you have run nothing, so anything you need from a file or a command you "
                 "must read or run again.";
        else if constexpr (std::is_same_v<K, RecapKind::Rewound>)
          return "This conversation was rewound, so you are picking it up partway. What follows is a transcript of "
                 "what was said before you started. It is a record, not your own memory: you have run nothing in "
                 "this session, and anything you need from a file or a command you must read or run again.";
        else if constexpr (std::is_same_v<K, RecapKind::Aside>)
          return "You are a side channel BESIDE a conversation the operator is having with " + k.name +
                 ". That conversation continues without you, and nothing said here reaches it: you are for the "
                 "questions the operator wants to ask around it without interrupting it. What follows is a "
                 "transcript of it so far. It is a record, not your own memory: " +
                 k.name +
                 " ran those commands and you have run nothing, so anything you need from a file or a command you "
                 "must read or run again.";
        else if constexpr (std::is_same_v<K, RecapKind::AsideUpdate>)
          return "The conversation you are beside has continued since you were last told about it. What follows "
                 "is NEW or UPDATED content; updated messages replace their earlier versions. The same holds as "
                 "before: " +
                 k.name + " ran those commands and you have run nothing.";
        else
          return "Your existing session has been restored. Other agents continued this conversation while you were "
                 "away. Only what you missed follows; keep your earlier context. These are recorded messages and "
                 "actions, not work you performed.";
      },
      kind.value);
}

// A recap speaks of tools as over, so a missing status and one still in progress both read as
// interrupted. An Other status is passed through word for word, for example "paused".
std::string tool_status_word(const std::optional<protocol::ToolStatus>& status) {
  if (!status) return "was interrupted";
  if (std::holds_alternative<protocol::open_status::Completed>(*status)) return "finished";
  if (std::holds_alternative<protocol::open_status::Failed>(*status)) return "failed";
  if (const auto* other = std::get_if<protocol::open_status::Other>(&*status)) return other->value;
  return "was interrupted";
}

// Gives no value for frame types a recap leaves out, such as thoughts, and the caller skips those.
// A user frame without an author is credited to "Operator"; one with an author shows name and id,
// as in "Ann (u1): and this".
std::optional<std::string> frame_line(const protocol::Frame& f, const Labels& labels) {
  if (const auto* user = std::get_if<frame::User>(&f)) {
    std::string author = user->author ? user->author->name + " (" + user->author->id + ")" : "Operator";
    std::string line = author + ": " + user->text;
    if (!user->attachments.empty()) {
      line += "\n(attached: ";
      for (std::size_t i = 0; i < user->attachments.size(); ++i) line += (i ? ", " : "") + user->attachments[i];
      line += ")";
    }
    return line;
  }
  if (const auto* agent = std::get_if<frame::Agent>(&f)) return labels.said + ": " + agent->text;
  if (const auto* tool = std::get_if<frame::Tool>(&f)) {
    std::string word = tool_status_word(tool->status);
    if (tool->subagent) return labels.ran + " an agent: " + tool->title + " (" + word + ")";
    return labels.ran + ": " + tool->title + " (" + word + ")";
  }
  if (const auto* connection = std::get_if<frame::Connection>(&f))
    return "Olva: " + record_headline(connection->record) + " on " + connection->record.machine + ".";
  return std::nullopt;
}

// Compares ASCII ranges directly, so the result does not depend on the locale, and bytes of
// non-ASCII characters are refused.
bool is_quiet_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

std::optional<std::string> transcript_recap(std::span<const protocol::Frame> frames, const RecapKind& kind) {
  const Labels labels = labels_of(kind);
  std::string lines;
  for (const auto& f : frames) {
    auto line = frame_line(f, labels);
    if (!line) continue;
    // The blank line goes in only once there is earlier text, so skipped frames leave no gap and
    // the first entry has no leading break.
    if (!lines.empty()) lines += "\n\n";
    lines += *line;
  }
  // Each entry holds at least a label and a colon, so an empty string here means that no frame
  // gave a line. Returning nothing keeps a header from being sent without a transcript.
  if (lines.empty()) return std::nullopt;
  return header_of(kind) + "\n\n" + lines +
         "\n\nThe transcript ends there. What comes next is what the operator is asking you now.";
}

TranscriptRecap session_recap() {
  return [](std::span<const protocol::Frame> frames, RecapStyle style) {
    return transcript_recap(frames, style == RecapStyle::own ? RecapKind{RecapKind::Rewound{}}
                                                             : RecapKind{RecapKind::Restored{}});
  };
}

// The wording's length is pinned at 386 bytes by a test, so an edit here needs that number changed
// too.
std::string with_app_preamble(const std::optional<std::string>& text) {
  std::string preamble =
      "From Olva, the app this chat runs in: background, not a request. Before delegating to agents, messaging "
      "other chats, keeping tasks or notes, or using panes, read `olva guide`; `olva --help` lists the rest. Once "
      "you know the subject, name this pane with `olva pane rename \"a few words\"`. Open panes or move the "
      "viewer's focus only when asked, and never ask for passwords or keys in chat.";
  if (!text) return preamble;
  return preamble + "\n\n" + *text;
}

std::string folder_move_note(std::string_view old_folder, std::string_view new_folder, std::string_view text) {
  std::string o(old_folder), n(new_folder);
  return "This conversation moved from the folder " + o + " to " + n + ", and " + n +
         " is your working directory now. Paths in the transcript below may belong to " + o +
         ", so look before acting on them. Anything left running in " + o + " is still running there.\n\n" +
         std::string(text);
}

// For a secret, the connection outcomes do not apply: connected, credentials added, installed and
// signed out all read "not set", as does failed. A dismissed card for a secret still reads "asked
// for", the same as pending.
std::string record_headline(const protocol::ConnectionRecord& record) {
  using S = protocol::ConnectionStatus;
  const bool secret = std::holds_alternative<protocol::connection_intent::Secret>(record.intent);
  std::string_view word;
  // There is no default case. A status added to the enum without a case here would leave the word
  // empty, and the headline would end in a bare space.
  switch (record.status) {
    case S::pending: word = secret ? "asked for" : "connection pending"; break;
    case S::dismissed: word = secret ? "asked for" : "connection pending, card dismissed"; break;
    case S::cancelled: word = secret ? "declined" : "connection cancelled"; break;
    case S::failed: word = secret ? "not set" : "connection failed"; break;
    case S::connected: word = secret ? "not set" : "connected"; break;
    case S::credentials_added: word = secret ? "not set" : "credentials added"; break;
    case S::installed: word = secret ? "not set" : "installed"; break;
    case S::signed_out: word = secret ? "not set" : "signed out"; break;
    case S::set: word = "set"; break;
  }
  return record.label + " " + std::string(word);
}

// The slash counts only after one of three exact ids, so "gemini/m" and "Claude/x" stay plain with
// the slash kept. Only the first slash splits: "claude/a/b" gives agent "claude" and connection
// "a/b".
AgentRef split_agent_ref(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return {AgentRef::Plain{text}};
  const auto before = text.substr(0, slash);
  const auto after = text.substr(slash + 1);
  // An empty remainder is accepted, so "codex/" becomes a connection form with an empty id, which
  // agent_connection_command takes as no connection.
  if (before == "codex" || before == "claude") return {AgentRef::WithConnection{before, after}};
  if (before == "olva-ai") return {AgentRef::Managed{after}};
  return {AgentRef::Plain{text}};
}

// Managed stores only the model, so its agent id is supplied here. The bare text "olva-ai" is a
// plain form and gives the same id through the first branch.
std::string_view selected_agent(const AgentRef& ref) {
  if (const auto* plain = std::get_if<AgentRef::Plain>(&ref.value)) return plain->agent;
  if (const auto* with = std::get_if<AgentRef::WithConnection>(&ref.value)) return with->agent;
  return "olva-ai";
}

protocol::AgentFailure connect_failure(std::string_view agent, std::string_view reason) {
  static constexpr std::string_view kOlvaAi =
      "Connect your Olva account to use Olva AI on this machine. Your conversation will continue after you approve "
      "access.";
  std::string message;
  // The managed agent is tested before the catalogue lookup, so its own account message applies
  // whether or not the catalogue lists it. `reason` reaches the message only for agents outside
  // the catalogue.
  if (agent == "olva-ai") {
    message = kOlvaAi;
  } else if (agents::find_catalogue_agent(agent)) {
    message = "Connect " + std::string(agents::agent_display_name(agent)) +
              " to choose an account sign-in, API key, or existing provider configuration on the machine running it.";
  } else {
    message = std::string(agent) + " is not signed in: " + std::string(reason);
  }
  return {std::string(agent), std::move(message), protocol::recovery::SignIn{}};
}

// Sign-in needs are told by type, the others by sentences found in the error's text. The two
// constants must therefore match the wording the errors carry; otherwise the failure falls through
// to the generic message with Setup recovery. The first match wins.
protocol::AgentFailure failure_from_start_error(std::string_view agent, const acp::AgentStartError& error) {
  if (const auto* auth = std::get_if<acp::AgentStartError::NeedsAuth>(&error.value))
    return connect_failure(agent, auth->said);
  const std::string text = error.to_string();
  static constexpr std::string_view kPayer = "Choose which organization pays for Olva AI.";
  static constexpr std::string_view kRepair = "Agent support needs installation or repair.";
  if (text.find(kPayer) != std::string::npos) return {std::string(agent), std::string(kPayer), protocol::recovery::Payer{}};
  if (auto at = text.find(kRepair); at != std::string::npos) {
    // Keeps the text from the repair sentence to the end of its line, so a hint after it survives:
    // "first\nAgent support needs installation or repair. Run setup.\r\nmore" gives "Agent support
    // needs installation or repair. Run setup." Without a newline the rest of the text is taken.
    auto end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // A carriage return is dropped only when a newline followed it, as half of a CRLF line end.
    if (end != std::string::npos && line.ends_with('\r')) line.pop_back();
    return {std::string(agent), std::move(line), protocol::recovery::Setup{}};
  }
  return {std::string(agent), "could not start " + std::string(agent) + ": " + text, protocol::recovery::Setup{}};
}

base::Result<std::string> agent_connection_command(std::string_view agent, std::string_view connection,
                                                   const std::optional<std::string>& folder,
                                                   std::string_view command_line, std::string_view program) {
  if (connection.empty()) return std::string(command_line);
  // The limit is 80 bytes. Since a slash is not a quiet character, the connection "a/b" that
  // split_agent_ref yields for "claude/a/b" is refused here.
  bool valid = connection.size() <= 80;
  for (char c : connection) valid = valid && is_quiet_char(c);
  if (!valid) return base::fail(base::ErrorKind::invalid_input, "Invalid agent connection ID");
  using common::quote_shell_argument;
  // With a connection, `command_line` is not used: the `agents exec` command learns which agent to
  // run from `--adapter`. Quoting keeps a folder such as "/my dir" one word, as `--cwd '/my dir'`.
  std::string line = quote_shell_argument(program.empty() ? "olva" : program) + " agents exec --connection " +
                     quote_shell_argument(connection);
  if (folder) line += " --cwd " + quote_shell_argument(*folder);
  line += " --adapter " + quote_shell_argument(agent);
  return line;
}

base::Result<std::string> ssh_agent_command(std::string_view machine, const std::optional<std::string>& folder,
                                            std::string_view line) {
  // ssh would read a name with a leading dash as an option; the `--` in the line below also ends
  // option parsing.
  if (machine.empty() || machine.front() == '-')
    return base::fail(base::ErrorKind::invalid_input, "Invalid machine name " + std::string(machine));
  using common::quote_shell_argument;
  std::string remote(line);
  // The folder is quoted here for the remote shell, and the whole remote line is quoted again
  // below for the local one, so both layers are needed. `line` is already a shell line and goes in
  // as it is. With `&&`, it does not run when the folder cannot be entered.
  if (folder) remote = "cd " + quote_shell_argument(*folder) + " && " + remote;
  // BatchMode stops ssh from prompting for a password, and strict checking makes an unknown host
  // key fail instead of asking, so the command does not wait for an answer.
  return "ssh -o BatchMode=yes -o StrictHostKeyChecking=yes -o ConnectTimeout=10 -o ServerAliveInterval=30 -- " +
         quote_shell_argument(machine) + " " + quote_shell_argument(remote);
}

}  // namespace olva::core::conversation
