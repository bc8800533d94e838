#pragma once
// What passes between the conversation host and a running agent: the start preference and the
// start report, the host's commands, the events the connection reports, and the cells the
// connection's parts share.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "acp/rpc.h"
#include "base/async/mpsc.h"
#include "base/async/mutex.h"
#include "base/async/oneshot.h"
#include "base/async/watch.h"
#include "base/json/value.h"
#include "base/result.h"
#include "core/acp/session_options.h"
#include "core/acp/update_readers.h"
#include "core/pane/protocol/conversation_records.h"
#include "core/pane/protocol/frame.h"
#include "core/acp/start_error.h"

namespace olva::core::acp {

/// How the session is opened: always new, or the saved session again (resume first, or load first).
struct SessionStart {
  struct New {
    bool operator==(const New&) const = default;
  };
  struct Resume {
    std::string session_id;
    bool operator==(const Resume&) const = default;
  };
  struct Load {
    std::string session_id;
    bool operator==(const Load&) const = default;
  };
  std::variant<New, Resume, Load> value;
  bool operator==(const SessionStart&) const = default;
};

/// The driver's start report.
struct SessionStarted {
  std::string session_id;
  bool resumed = false;
  bool forkable = false;
  bool operator==(const SessionStarted&) const = default;
};

/// What the launch waits for: the report, or the error the connection ended with first.
using StartReport = std::expected<SessionStarted, olva::acp::RpcError>;

/// How a setting change ended.
struct SettingOutcome {
  struct Applied {
    bool operator==(const Applied&) const = default;
  };
  struct RateLimited {
    std::string text;
    bool operator==(const RateLimited&) const = default;
  };
  struct Other {
    std::string text;
    bool operator==(const Other&) const = default;
  };
  std::variant<Applied, RateLimited, Other> value;
  bool operator==(const SettingOutcome&) const = default;
};

/// How a prompt turn ended.
struct TurnOutcome {
  /// The agent answered, with its stop reason.
  struct Stopped {
    std::string reason;
    bool operator==(const Stopped&) const = default;
  };
  struct Cancelled {
    bool operator==(const Cancelled&) const = default;
  };
  struct Failed {
    std::string text;
    bool operator==(const Failed&) const = default;
  };
  /// The agent's error asks for a sign-in.
  struct SignInRequired {
    std::string text;
    bool operator==(const SignInRequired&) const = default;
  };
  std::variant<Stopped, Cancelled, Failed, SignInRequired> value;
  bool operator==(const TurnOutcome&) const = default;
};

/// The exit of a terminal: its code, or the signal that ended it.
struct TerminalExitStatus {
  std::optional<std::uint32_t> exit_code;
  std::optional<std::string> signal;
  bool operator==(const TerminalExitStatus&) const = default;
};

/// The output and state of one terminal, for the conversation.
struct TerminalReport {
  std::string terminal_id;
  std::string output;
  std::optional<TerminalExitStatus> exit;
  bool truncated = false;
  bool operator==(const TerminalReport&) const = default;
};

/// One message of the connection's event channel, for the conversation host.
struct SessionEvent {
  struct Frame {
    pane::protocol::Frame frame;
  };
  /// A session update as JSON, for the history.
  struct Raw {
    base::json::Value update;
  };
  struct Usage {
    UsageReading reading;
  };
  struct Permission {
    pane::protocol::PermissionRequest request;
  };
  /// The session's whole option list after a change.
  struct Options {
    std::vector<SessionOption> options;
  };
  struct SettingResult {
    SettingOutcome outcome;
    std::string id;
    std::string value;
  };
  struct Terminal {
    TerminalReport report;
  };
  struct TurnEnded {
    TurnOutcome outcome;
  };
  struct Running {};
  struct Idle {};
  struct AsyncTask {
    AsyncTaskUpdate update;
  };
  struct AsyncTaskStopFailed {
    std::string task_id;
    std::string error;
  };
  /// The agent or its connection ended; `flag` is the ended flag (the host asked for the end).
  struct AgentEnded {
    std::string message;
    bool flag = false;
  };
  /// A line the agent wrote on its standard error.
  struct StderrLine {
    std::string line;
  };
  std::variant<Frame, Raw, Usage, Permission, Options, SettingResult, Terminal, TurnEnded, Running, Idle, AsyncTask,
               AsyncTaskStopFailed, AgentEnded, StderrLine>
      value;
};

using EventSender = base::async::mpsc::Sender<SessionEvent>;
using EventReceiver = base::async::mpsc::Receiver<SessionEvent>;

/// Posts an event; one the host no longer receives is dropped.
inline void post(EventSender events, SessionEvent event) { (void)events.try_send(std::move(event)); }

/// One message for the agent: its text and attachments, the attachments of earlier messages
/// that are sent again before it, who wrote it, and a preface sent first.
struct PromptTurn {
  std::vector<pane::protocol::Attachment> earlier_attachments;
  std::vector<pane::protocol::Attachment> attachments;
  std::string text;
  std::optional<pane::protocol::MessageAuthor> author;
  std::optional<std::string> preface;
};

/// What the host tells a running agent.
struct AgentCommand {
  struct Fork {
    base::async::oneshot::Sender<std::expected<std::string, AgentStartError>> reply;
  };
  struct Prompt {
    PromptTurn turn;
  };
  struct Cancel {};
  struct Close {
    base::async::oneshot::Sender<std::monostate> done;
  };
  struct Answer {
    std::optional<std::string> text;
    std::uint64_t request = 0;
  };
  struct SetConfigOption {
    std::string option;
    std::string value;
  };
  struct Signal {
    std::string terminal;
    bool value = false;
  };
  struct StopAsyncTask {
    std::string task;
  };
  std::variant<Fork, Prompt, Cancel, Close, Answer, SetConfigOption, Signal, StopAsyncTask> value;
};

using CommandSender = base::async::mpsc::Sender<AgentCommand>;
using CommandReceiver = base::async::mpsc::Receiver<AgentCommand>;

class TerminalRegistry;

/// What is remembered of a tool call the agent reported: its latest non-empty title and the tool
/// call it runs under.
struct ToolCallEntry {
  std::optional<std::string> title;
  std::optional<std::string> parent;
};

/// The tool calls of one connection, by id; it only grows.
struct ToolCallIndex {
  std::mutex mutex;
  std::map<std::string, ToolCallEntry> entries;
};

/// The cells the parts of one connection share (the launch makes them, empty or false).
struct SessionCells {
  std::mutex auth_mutex;
  std::vector<AuthChoice> auth_methods;
  /// Set while a reopen whose updates the host already holds is under way.
  std::atomic<bool> replay{false};
  std::mutex session_mutex;
  std::optional<std::string> session_id;
  /// Session updates are dropped while set.
  std::atomic<bool> stop{false};
  /// Held while the options change and while their copy is sent.
  std::mutex options_mutex;
  SessionOptionState options;
  ToolCallIndex tool_calls;
  /// The session is open.
  std::atomic<bool> started{false};
  /// The end of the agent was asked for (the session is being closed); cleared when it exits badly.
  std::atomic<bool> ended{false};
  /// The session-start slot. An asynchronous lock: the agent session takes it as it reports, and
  /// the connection's end waits for it without holding a thread.
  base::async::AsyncMutex report_mutex;
  std::optional<base::async::oneshot::Sender<StartReport>> report;
  std::mutex shutdown_mutex;
  std::optional<base::async::oneshot::Sender<std::monostate>> shutdown;
  std::atomic<bool> cancel{false};
  /// Bumped on every cancel: a running turn waits for it to move.
  base::async::watch::Sender<std::uint64_t> cancel_waiters = base::async::watch::channel<std::uint64_t>(0).first;
  /// The permission requests waiting for their answer, by number.
  std::mutex permissions_mutex;
  std::map<std::uint64_t, base::async::oneshot::Sender<std::optional<std::string>>> pending_permissions;
  /// The number of the next permission request (the launch time in milliseconds to begin with).
  std::atomic<std::uint64_t> permission_counter{1};
  std::shared_ptr<TerminalRegistry> terminals;

  /// Sends the report once, to whoever still waits for it.
  base::async::Task<void> report_once(StartReport report_value);
};

}  // namespace olva::core::acp
