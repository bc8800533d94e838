#pragma once
// The fixed texts the conversation host hands to agents and people around an agent's start and
// change: the recap of a transcript for an agent that joins partway, the app's standing note, the
// folder move note, the setup failure a start error becomes, the agent text's forms, and the
// command that runs an agent through a saved connection.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "core/acp/start_error.h"
#include "core/conversation/native_sessions.h"
#include "core/pane/protocol/conversation_records.h"
#include "core/pane/protocol/frame.h"

namespace olva::core::conversation {

/// For whom a recap is written, with the name of the agent that had the conversation where it
/// matters.
struct RecapKind {
  /// An agent, account or folder change: the new agent takes the conversation over.
  struct TakeOver {
    std::string name;
  };
  /// The conversation was rewound; also the wording a transcript position fingerprints.
  struct Rewound {};
  /// A side conversation opening beside the main one.
  struct Aside {
    std::string name;
  };
  /// What the main conversation added since the side conversation was last told.
  struct AsideUpdate {
    std::string name;
  };
  /// A resumed session, for the frames it has not seen.
  struct Restored {};
  std::variant<TakeOver, Rewound, Aside, AsideUpdate, Restored> value;
};

/// The plain-text account of the frames under the kind's header; none when no frame gives a line.
std::optional<std::string> transcript_recap(std::span<const pane::protocol::Frame> frames, const RecapKind& kind);

/// The recap in the two wordings saved sessions use (own: Rewound, another agent: Restored).
TranscriptRecap session_recap();

/// The app's standing note to a new agent, alone or before `text` after a blank line.
std::string with_app_preamble(const std::optional<std::string>& text);

/// The note that the conversation moved from `old_folder` to `new_folder`, before `text`.
std::string folder_move_note(std::string_view old_folder, std::string_view new_folder, std::string_view text);

/// "{label} {status word}" of a connection card's record.
std::string record_headline(const pane::protocol::ConnectionRecord& record);

/// An agent text's three forms: a plain agent id (the whole text), "claude" or "codex" with a
/// saved connection after the first "/", or "olva-ai" with a model after it.
struct AgentRef {
  struct Plain {
    std::string_view agent;
  };
  struct WithConnection {
    std::string_view agent;
    std::string_view connection;
  };
  struct Managed {
    std::string_view model;
  };
  std::variant<Plain, WithConnection, Managed> value;
};

/// Splits at the first "/" (byte-exact prefixes); never fails. The views point into `text`.
AgentRef split_agent_ref(std::string_view text);
/// The agent the text selects: "olva-ai" for a managed model, else the text before the "/" or the
/// whole text.
std::string_view selected_agent(const AgentRef& ref);

/// The setup failure shown when `agent` needs signing in (recovery SignIn).
pane::protocol::AgentFailure connect_failure(std::string_view agent, std::string_view reason);
/// The setup failure a start error of `agent` becomes: a sign-in need through connect_failure; the
/// payer sentence; the support repair line; else "could not start {}: {}" (recovery Setup).
pane::protocol::AgentFailure failure_from_start_error(std::string_view agent, const acp::AgentStartError& error);

/// The line that runs `agent` through saved connection `connection` (`olva agents exec`); with an
/// empty connection the agent's own `command_line` unchanged. The id must be 1 to 80 of
/// [A-Za-z0-9_-] ("Invalid agent connection ID"); every word is quoted for a POSIX shell.
/// `program` is the console program to run ("olva" when none is known).
base::Result<std::string> agent_connection_command(std::string_view agent, std::string_view connection,
                                                   const std::optional<std::string>& folder,
                                                   std::string_view command_line, std::string_view program);

/// The line that runs `line` on `machine` over `ssh` (batch mode, strict host keys), in `folder`
/// there when given; every word quoted for the shell. A machine name beginning with "-" is refused.
base::Result<std::string> ssh_agent_command(std::string_view machine, const std::optional<std::string>& folder,
                                            std::string_view line);

}  // namespace olva::core::conversation
