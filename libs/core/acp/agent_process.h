#pragma once
// Running one agent program for one conversation: started with its three standard streams piped,
// its output and input handed to the protocol connection, its standard error followed, its end
// watched. Every error made here is an internal error (-32603) whose data is the explanation.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "acp/connection.h"
#include "acp/schema.h"
#include "base/async/child.h"
#include "base/async/oneshot.h"
#include "core/acp/agent_events.h"

namespace olva::core::acp {

/// The stderr tail kept for the exit message, at most this many bytes.
inline constexpr std::size_t kStderrTailBytes = 8192;

/// What the agent's process is run from.
struct AgentProcess {
  olva::acp::McpServer server;
  EventSender events;
  std::shared_ptr<SessionCells> cells;
};

/// The agent's standard output as the connection's incoming lines (8 KiB reads; a line longer
/// than the protocol's message limit ends the stream with an error).
class PipeLineSource : public olva::acp::LineSource {
 public:
  explicit PipeLineSource(base::async::Child::Pipe pipe) : pipe_(std::move(pipe)) {}
  base::async::Task<std::optional<base::Result<std::string>>> next_line() override;

 private:
  base::async::Child::Pipe pipe_;
  std::string buffer_;
  bool at_end_ = false;
};

/// The agent's standard input as the connection's outgoing lines: each message and "\n", in full.
class PipeLineSink : public olva::acp::LineSink {
 public:
  explicit PipeLineSink(base::async::Child::Pipe pipe) : pipe_(std::move(pipe)) {}
  base::async::Task<base::Result<void>> write_line(std::string line) override;

 private:
  base::async::Child::Pipe pipe_;
};

/// Follows the agent's standard error: each non-blank line as an event, the two end markers of the
/// Claude adapter as an error event, and the last 8192 bytes as the tail sent at the end.
base::async::Task<base::Result<void>> follow_agent_stderr(base::async::Child::Pipe pipe, EventSender events,
                                                         base::async::oneshot::Sender<std::string> tail);

/// Appends one line to the tail, keeping at most its last 8192 bytes on a character boundary.
void append_to_tail(std::string& tail, std::string_view line);

/// Waits for the process to end: success for a success status; else the exit error, with the
/// tail when the session had not opened yet (after it opened, the tail goes to the log instead).
base::async::Task<std::expected<void, olva::acp::RpcError>> watch_agent_exit(
    base::async::Child& child, base::async::oneshot::Receiver<std::string>& tail, SessionCells& cells);

/// Runs the agent's process and serves `connection` over its pipes until either ends.
base::async::Task<std::expected<void, olva::acp::RpcError>> run_agent_process(AgentProcess process,
                                                                             olva::acp::Connection connection);

}  // namespace olva::core::acp
