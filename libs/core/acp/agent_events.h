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
#include "base/async/oneshot.h"
#include "base/async/watch.h"
#include "base/json/value.h"
#include "base/result.h"
#include "core/acp/session_options.h"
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

/// One message of the conversation's agent event channel.
struct AgentEvent {
  /// A line the agent wrote on its standard error.
  struct StderrLine {
    std::string line;
  };
  /// The agent or its connection ended or failed; `expected` is true when the host asked for the end.
  struct Failed {
    std::string message;
    bool expected = false;
  };
  /// The session's settings after it opened.
  struct Options {
    std::vector<SessionOption> options;
  };
  /// A setting change was refused without asking the agent.
  struct SettingRefused {
    int code = 1;
    std::string message;
    std::string option;
    std::string value;
  };
  /// A session update the host shows (updates the agent replays while reopening a session the host
  /// already holds are not passed on).
  struct Update {
    base::json::Value update;
  };
  /// A prompt turn ended: the agent's stop reason, or the error of the turn.
  struct TurnEnded {
    std::optional<std::string> stop_reason;
    std::optional<std::string> error;
  };
  std::variant<StderrLine, Failed, Options, SettingRefused, Update, TurnEnded> value;
};

using EventSender = base::async::mpsc::Sender<AgentEvent>;
using EventReceiver = base::async::mpsc::Receiver<AgentEvent>;

/// Posts an event; one the host no longer receives is dropped.
inline void post(EventSender events, AgentEvent event) { (void)events.try_send(std::move(event)); }

/// The content of one prompt turn, as the host made it (agent protocol content blocks).
struct PromptTurn {
  base::json::Array prompt;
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

/// The terminals the system runs for the agent, each with a channel of yes/no signals.
class TerminalRegistry {
 public:
  void add(std::string id, base::async::mpsc::Sender<bool> signals);
  void remove(const std::string& id);
  /// Puts `value` on the terminal's channel; fails with the reason when none is registered.
  base::Result<void> deliver(const std::string& id, bool value);

 private:
  std::mutex mutex_;
  std::map<std::string, base::async::mpsc::Sender<bool>> terminals_;
};

/// The cells the parts of one connection share (the launch makes them, empty or false).
struct SessionCells {
  std::mutex auth_mutex;
  std::vector<AuthChoice> auth_methods;
  /// Set while a reopen whose updates the host already holds is under way.
  std::atomic<bool> replay{false};
  std::mutex session_mutex;
  std::optional<std::string> session_id;
  OptionStore options;
  /// The session is open.
  std::atomic<bool> started{false};
  /// The end of the agent was asked for (the session is being closed); cleared when it exits badly.
  std::atomic<bool> ended{false};
  std::mutex report_mutex;
  std::optional<base::async::oneshot::Sender<StartReport>> report;
  std::mutex shutdown_mutex;
  std::optional<base::async::oneshot::Sender<std::monostate>> shutdown;
  std::atomic<bool> cancel{false};
  /// Bumped on every cancel: a running turn waits for it to move.
  base::async::watch::Sender<std::uint64_t> cancel_waiters = base::async::watch::channel<std::uint64_t>(0).first;
  std::mutex answers_mutex;
  std::map<std::uint64_t, base::async::oneshot::Sender<std::optional<std::string>>> pending_answers;
  TerminalRegistry terminals;
  std::atomic<std::uint64_t> launched_at{1};

  /// Sends the report once, to whoever still waits for it.
  void report_once(StartReport report_value);
};

}  // namespace olva::core::acp
