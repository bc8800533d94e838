/*
 * Runs an agent as a child process and decides which of several endings becomes the result. The
 * line source and sink turn raw pipe bytes into whole protocol lines for the connection, while a
 * separate task drains standard error, posts events and keeps a bounded tail. The two sides meet
 * through one-shot channels: one hands the tail to the exit watcher, the other reports a failed
 * stderr read. The connection, the exit watcher and the stderr failure are raced, and the first to
 * finish settles the outcome, except that a clean end of output still waits briefly for the exit
 * status.
 */
#include "core/acp/agent_process.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <variant>

#include "base/async/task_set.h"
#include "base/async/timer.h"
#include "base/log/log.h"
#include "base/text.h"
#include "core/acp/agent_command.h"

namespace olva::core::acp {

namespace async = base::async;
using async::Task;
using olva::acp::RpcError;
using Outcome = std::expected<void, RpcError>;
using namespace std::chrono_literals;

namespace {

// Callers of read_some must pass a buffer of at least this size, because it receives a bare
// pointer and cannot check.
constexpr std::size_t kReadBuffer = 8192;
/// A stderr line longer than this is taken in pieces of this size.
constexpr std::size_t kStderrLinePiece = 1u << 20;

/// One read of at most 8 KiB; 0 at the end. Cancellation passes as operation_aborted.
Task<base::Result<std::size_t>> read_some(async::Child::Pipe& pipe, char* into) {
  boost::system::error_code ec;
  std::size_t n = co_await pipe.async_read_some(boost::asio::buffer(into, kReadBuffer),
                                                boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  // Cancellation has to travel as an exception: returned as an ordinary io error, it would look
  // like a broken pipe to the callers, which turn errors into messages.
  if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec == boost::asio::error::eof) co_return std::size_t{0};
  if (ec) co_return base::fail(base::Error(base::ErrorKind::io, ec.message(), ec.value()));
  co_return n;
}

}  // namespace

Task<std::optional<base::Result<std::string>>> PipeLineSource::next_line() {
  for (;;) {
    // One read can bring several lines, so buffered ones are handed out before the pipe is touched
    // again. With "a\nb\nc" buffered, two calls give "a" and "b" without reading, and "c" stays
    // until its newline or the end arrives.
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      co_return base::Result<std::string>(std::move(line));
    }
    // Reached when the buffer holds no newline, so this measures an unfinished line. The buffer is
    // left as it is, so a further call fails the same way.
    if (buffer_.size() > olva::acp::kMaxMessageBytes)
      co_return base::Result<std::string>(base::fail(base::ErrorKind::invalid_input,
                                                     "the agent sent a message longer than 32 MiB"));
    if (at_end_) {
      // A last line without a newline is still delivered. The exchange empties the buffer, so the
      // call after that reports the end.
      if (buffer_.empty()) co_return std::nullopt;
      co_return base::Result<std::string>(std::exchange(buffer_, {}));
    }
    char chunk[kReadBuffer];
    auto n = co_await read_some(pipe_, chunk);
    if (!n) co_return base::Result<std::string>(std::unexpected(n.error()));
    if (*n == 0) at_end_ = true;
    buffer_.append(chunk, *n);
  }
}

Task<base::Result<void>> PipeLineSink::write_line(std::string line) {
  line.push_back('\n');
  boost::system::error_code ec;
  // The line is a by-value parameter and so lives in the coroutine frame, which keeps the bytes
  // valid while the write is suspended.
  std::size_t n = co_await boost::asio::async_write(pipe_, boost::asio::buffer(line),
                                                    boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return base::fail(base::Error(base::ErrorKind::io, ec.message(), ec.value()));
  if (n < line.size()) co_return base::fail(base::ErrorKind::io, "failed to write whole buffer");
  co_return base::Result<void>{};
}

void append_to_tail(std::string& tail, std::string_view line) {
  if (!tail.empty()) tail.push_back('\n');
  tail.append(line);
  if (tail.size() <= kStderrTailBytes) return;
  // With 8190 bytes kept and a 10-byte line added, the newline makes 8201, so cut starts at 9. The
  // loop then moves past UTF-8 continuation bytes (10xxxxxx), so the tail may end up a little
  // under the limit but does not begin mid-character.
  std::size_t cut = tail.size() - kStderrTailBytes;
  while (cut < tail.size() && (static_cast<unsigned char>(tail[cut]) & 0xC0) == 0x80) ++cut;
  tail.erase(0, cut);
}

namespace {

void take_stderr_line(std::string_view raw, const EventSender& events, std::string& tail) {
  // The bytes are made valid UTF-8 first, so the events and the tail both carry clean text. Blank
  // lines post no event but still enter the tail.
  std::string line = base::valid_utf8(raw);
  while (!line.empty() && line.back() == '\r') line.pop_back();
  if (!base::trim_unicode_space(line).empty()) post(events, {SessionEvent::StderrLine{line}});
  for (std::string_view marker : {"Claude Agent process died: ", "query stream error: "}) {
    if (auto at = line.find(marker); at != std::string::npos) {
      // The text before the marker is dropped, and the break limits one line to one such event
      // even if it holds both markers.
      post(events, {SessionEvent::AgentEnded{"agent ended: " + line.substr(at), false}});
      break;
    }
  }
  append_to_tail(tail, line);
}

}  // namespace

Task<base::Result<void>> follow_agent_stderr(async::Child::Pipe pipe, EventSender events,
                                            async::oneshot::Sender<std::string> tail_tx) {
  std::string tail, pending;
  char chunk[kReadBuffer];
  for (;;) {
    auto n = co_await read_some(pipe, chunk);
    // This path returns without sending the tail, so the exit watcher has to cope with receiving
    // none.
    if (!n) co_return base::fail(base::ErrorKind::io, "Could not read the agent's stderr: " + n.error().message);
    if (*n == 0) break;
    pending.append(chunk, *n);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      take_stderr_line(std::string_view(pending).substr(start, nl - start), events, tail);
    // Complete lines are erased together after the loop rather than one at a time, and start is
    // then the length of everything consumed.
    pending.erase(0, start);
    // Whatever remains has no newline. Handing it on in pieces bounds memory when an agent prints
    // endlessly without a line break.
    while (pending.size() > kStderrLinePiece) {
      take_stderr_line(std::string_view(pending).substr(0, kStderrLinePiece), events, tail);
      pending.erase(0, kStderrLinePiece);
    }
  }
  if (!pending.empty()) take_stderr_line(pending, events, tail);
  (void)tail_tx.send(std::move(tail));
  co_return base::Result<void>{};
}

Task<Outcome> watch_agent_exit(async::Child& child, async::oneshot::Receiver<std::string>& tail, SessionCells& cells) {
  // The tail is borrowed rather than owned because serve_agent_connection may call this a second
  // time after its first watcher was cancelled.
  auto status = co_await child.wait();
  if (!status) co_return std::unexpected(olva::acp::internal_error("Failed to wait for process: " + status.error().message));
  if (status->success()) co_return Outcome{};
  cells.ended.store(false);
  // The process can be gone while its last output is still in the pipe, so this waits for the
  // stderr follower to finish. A receive that yields nothing counts as empty output.
  auto got = co_await tail.recv();
  std::string printed = got ? std::move(*got) : std::string();
  std::string text = "Process exited with " + exit_status_text(*status);
  if (!printed.empty()) {
    if (!cells.started.load()) {
      text += ": " + printed;
    } else {
      OLVA_INFO("olva_core::acp", "agent process exited", {"status", exit_status_text(*status)}, {"printed", printed});
    }
  }
  co_return std::unexpected(olva::acp::internal_error(text));
}

namespace {

/// The connection over the pipes beside the exit watcher; whichever ends first decides. When the
/// output ends first, the exit is given a moment to arrive, so that an agent that crashed is
/// reported by its status rather than as a quiet end.
Task<Outcome> serve_agent_connection(olva::acp::Connection connection, PipeLineSource& in, PipeLineSink& out,
                                     async::Child& child, async::oneshot::Receiver<std::string>& tail,
                                     SessionCells& cells) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The operator cancels the loser once one side completes. Index 0 is the connection's outcome
  // and index 1 the watcher's.
  auto first = co_await (olva::acp::serve_connection(connection, in, out) || watch_agent_exit(child, tail, cells));
  if (first.index() == 1) co_return std::get<1>(std::move(first));
  auto transport = std::get<0>(std::move(first));
  // A transport error is returned at once; the grace period below is for a connection that ended
  // without one.
  if (!transport) co_return transport;
  // The 500 ms cover both the exit and the wait for the tail. If they run out, the clean transport
  // result stands.
  auto exit = co_await async::with_timeout(500ms, watch_agent_exit(child, tail, cells));
  if (exit) co_return std::move(*exit);
  co_return transport;
}

/// Waits for the stderr follower to fail; a clean end of standard error never completes it.
Task<Outcome> stderr_failure(async::oneshot::Receiver<base::Error> failed) {
  auto error = co_await failed.recv();
  if (error) co_return std::unexpected(olva::acp::internal_error(error->message));
  // Returning here would win the race in run_agent_process and end a healthy session, so this
  // sleeps until it is cancelled.
  for (;;) co_await async::sleep(std::chrono::hours(24));
}

Task<void> run_stderr(async::Child::Pipe pipe, EventSender events, async::oneshot::Sender<std::string> tail,
                      async::oneshot::Sender<base::Error> failed) {
  auto followed = co_await follow_agent_stderr(std::move(pipe), std::move(events), std::move(tail));
  // After a clean end nothing is sent, which leaves stderr_failure in its sleeping branch.
  if (!followed) (void)failed.send(std::move(followed.error()));
}

}  // namespace

Task<Outcome> run_agent_process(AgentProcess process, olva::acp::Connection connection) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto* stdio = std::get_if<olva::acp::McpServerStdio>(&process.server);
  if (!stdio) co_return std::unexpected(olva::acp::internal_error("an agent is a command to run"));
  async::Command command(stdio->command);
  command.args(stdio->args);
  for (const auto& entry : stdio->env) command.env(entry.name, entry.value);
  command.set_stdin(async::Stdio::pipe).set_stdout(async::Stdio::pipe).set_stderr(async::Stdio::pipe);
  auto child = command.spawn(co_await boost::asio::this_coro::executor);
  if (!child) co_return std::unexpected(olva::acp::internal_error(lookup_program_with_hint(stdio->command, child.error())));
  if (!child->stdin_pipe() || !child->stdout_pipe() || !child->stderr_pipe())
    co_return std::unexpected(olva::acp::internal_error("the agent started without its pipes"));
  PipeLineSource in(std::move(*child->stdout_pipe()));
  PipeLineSink out(std::move(*child->stdin_pipe()));
  auto err = std::move(*child->stderr_pipe());
  // Moving a pipe out leaves its optional engaged, so each is reset and the child no longer
  // appears to own a stream.
  child->stdout_pipe().reset();
  child->stdin_pipe().reset();
  child->stderr_pipe().reset();
  auto [tail_tx, tail_rx] = async::oneshot::channel<std::string>();
  auto [failed_tx, failed_rx] = async::oneshot::channel<base::Error>();
  // Capturing by reference is sound because this coroutine awaits the scope to its end, so the
  // pipes, channels and child outlive the body.
  auto body = [&](async::TaskScope& scope) -> Task<Outcome> {
    // The follower must run beside the connection: it supplies the tail that watch_agent_exit
    // waits for, and it keeps the stderr pipe from filling up and stalling the agent.
    scope.spawn(run_stderr(std::move(err), process.events, std::move(tail_tx), std::move(failed_tx)));
    auto ended = co_await (serve_agent_connection(connection, in, out, *child, tail_rx, *process.cells) ||
                           stderr_failure(std::move(failed_rx)));
    // Both sides of the race yield the same Outcome type, so the visit just unwraps whichever one
    // finished.
    co_return std::visit([](auto& r) { return std::move(r); }, ended);
  };
  co_return co_await async::with_task_scope(std::move(body));
}

}  // namespace olva::core::acp
