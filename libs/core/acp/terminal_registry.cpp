/*
 * Starts commands as child processes, collects what they print and lets callers read it, wait for
 * the exit or stop the command. create() stores a shared Terminal under its id and hands the child
 * to run_terminal(), whose reader tasks append to that Terminal while it reports changes and
 * watches for the exit. The other calls look the Terminal up under the registry's mutex and then
 * use its own mutex for the output and exit. Stop requests reach the run task through the control
 * channel, and the end of the run reaches waiters through the `exited` watch, which is set after
 * the exit status is stored.
 */
#include "core/acp/terminal_registry.h"

#include <csignal>
#include <cstring>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>

#include "base/async/child.h"
#include "base/async/mpsc.h"
#include "base/async/timer.h"
#include "base/async/watch.h"
#include "base/log/log.h"
#include "base/text.h"
#include "core/acp/start_error.h"
#include "core/acp/terminal_run.h"
#include "core/acp/utf8_chunks.h"

namespace olva::core::acp {

namespace async = base::async;
using async::Task;
using namespace std::chrono_literals;

namespace {
constexpr std::string_view kTarget = "olva_core::acp::terminal";
constexpr std::size_t kReadPiece = 8192;
constexpr auto kReportEvery = 50ms;
// Processes the command left behind can hold its pipes open after it has exited, so waiting for
// end of file needs a bound.
constexpr auto kDrainLimit = 500ms;

// Signal 9 becomes "KILL" and then "SIGKILL"; a number without an abbreviation is given as plain
// digits.
std::string signal_name(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev ? std::string("SIG") + abbrev : std::to_string(sig);
}

TerminalExitStatus exit_status_of(const async::ExitStatus& status) {
  TerminalExitStatus out;
  if (status.code) out.exit_code = static_cast<std::uint32_t>(*status.code);
  if (status.signal) out.signal = signal_name(*status.signal);
  return out;
}
}  // namespace

std::string TerminalError::text() const {
  switch (kind) {
    case Kind::no_terminal: return "no terminal " + id;
    case Kind::could_not_run: return "could not run " + debug_quoted(command) + ": " + error;
    case Kind::takes_no_typing: return "terminal " + id + " takes no typing";
  }
  return {};
}

// With limit 4, "abc" and then "def" make 6 bytes: head moves to 2 and "cdef" is kept. Adding "gh"
// moves head to 4, which reaches the limit, so the front is erased and the buffer is "efgh".
// Delaying the erase this way avoids shifting the text on every append. `truncated` is never
// cleared here.
void append_bounded(std::string& buffer, std::size_t& head, bool& truncated, std::string_view piece,
                    std::uint64_t limit) {
  buffer.append(piece);
  std::size_t kept = buffer.size() - head;
  if (kept > limit) {
    // Cannot underflow, as more than `limit` bytes are kept. If the cut lands inside a character,
    // the loop below skips its remaining bytes, so less than the limit may stay: with limit 1, a
    // two-byte character is dropped whole.
    std::size_t cut = buffer.size() - static_cast<std::size_t>(limit);
    while (cut < buffer.size() && (static_cast<unsigned char>(buffer[cut]) & 0xC0) == 0x80) ++cut;
    head = cut;
    truncated = true;
  }
  // The dropped head goes once it is as long as what is kept, so the buffer stays within twice the limit.
  if (head > 0 && head >= limit) {
    buffer.erase(0, head);
    head = 0;
  }
}

// Takes the mutex itself, so a caller must not hold it. A run with a screen answers from what is
// drawn, and its byte buffer is not looked at.
TerminalSnapshot TerminalRegistry::Terminal::snapshot() {
  std::lock_guard lock(mutex);
  if (screen) {
    auto drawn = screen->text_and_links();
    return TerminalSnapshot{std::move(drawn.text), {}, exit, screen->truncated(), std::move(drawn.links)};
  }
  return TerminalSnapshot{buffer.substr(head), {}, exit, truncated, {}};
}

using Terminal = TerminalRegistry::Terminal;

namespace {

// One of these runs for each pipe. Both append to the same buffer, so the two outputs mix in the
// order their reads arrive, while each has its own decoder so that half a character from one is
// not joined to bytes of the other.
Task<void> read_output(async::Child::Pipe pipe, std::shared_ptr<Terminal> terminal) {
  std::vector<char> buf(kReadPiece);
  // A character split between two reads is decoded whole, not as two replacement characters.
  Utf8Chunks decoder;
  auto append = [&](const std::string& piece) {
    // A read that held just the start of a character decodes to nothing, which is no change to
    // report.
    if (piece.empty()) return;
    std::lock_guard lock(terminal->mutex);
    append_bounded(terminal->buffer, terminal->head, terminal->truncated, piece, terminal->limit);
    terminal->changed = true;
  };
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await pipe.async_read_some(boost::asio::buffer(buf),
                                                  boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    // Comes before the error checks, so bytes delivered together with an error are still kept.
    if (n > 0) append(decoder.decode(std::string_view(buf.data(), n)));
    if (ec == boost::asio::error::eof) {
      append(decoder.finish());
      co_return;
    }
    // The read was cancelled, as happens when the drain limit runs out. It is passed on as an
    // exception, not logged as a read failure.
    if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) {
      append(decoder.finish());
      OLVA_WARN(kTarget, "could not read command output", {"error", ec.message()});
      co_return;
    }
  }
}

void report_if_changed(Terminal& terminal, const std::string& id, const TerminalObserver& observer) {
  {
    std::lock_guard lock(terminal.mutex);
    if (!terminal.changed) return;
    // Cleared before the snapshot is taken. Output arriving in between is in this snapshot and
    // sets the flag again, which costs a repeated report but never loses one. The observer then
    // runs with the mutex free.
    terminal.changed = false;
  }
  observer(id, terminal.snapshot());
}

/// One terminal's life: reports while it runs, the exit once its output is in, then stop requests
/// until it is released (the process group lives on as long as the leader is unreaped, so a stop
/// after the exit still reaches what the command left running).
}  // namespace

Task<void> run_terminal(std::string id, async::Child child, std::optional<async::Child::Pipe> screen_pipe,
                        std::shared_ptr<Terminal> terminal, async::mpsc::Receiver<bool> control,
                        async::watch::Sender<bool> exited, TerminalObserver observer) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto out = std::move(child.stdout_pipe());
  auto err = std::move(child.stderr_pipe());
  co_await async::with_task_scope([&](async::TaskScope& readers) -> Task<void> {
    if (out) readers.spawn(read_output(std::move(*out), terminal));
    if (err) readers.spawn(read_output(std::move(*err), terminal));
    if (screen_pipe) readers.spawn(read_screen(std::move(*screen_pipe), id, terminal));
    // Turns false once the control channel is closed. A closed channel would answer recv() at once
    // each time, and the loop would spin.
    bool listening = true;
    std::optional<async::ExitStatus> status;
    while (!status) {
      if (listening) {
        // The first of the three to finish decides the index: 0 is the exit, 1 the report tick,
        // which needs no branch of its own, and 2 a stop request or the channel's end.
        auto woke = co_await (child.wait() || async::sleep(kReportEvery) || control.recv());
        if (woke.index() == 0) {
          auto waited = std::get<0>(std::move(woke));
          // A failed wait gives an empty status, so the loop ends and the exit is recorded with
          // neither code nor signal.
          status = waited ? *waited : async::ExitStatus{};
        } else if (woke.index() == 2) {
          auto message = std::get<2>(std::move(woke));
          if (!message) listening = false;
          else if (auto stopped = child.signal_group(*message ? SIGKILL : SIGINT); !stopped)
            OLVA_WARN(kTarget, "could not stop command", {"error", stopped.error().message});
        }
      } else {
        auto woke = co_await (child.wait() || async::sleep(kReportEvery));
        if (woke.index() == 0) {
          auto waited = std::get<0>(std::move(woke));
          status = waited ? *waited : async::ExitStatus{};
        }
      }
      report_if_changed(*terminal, id, observer);
    }
    bool drained = co_await async::detail::race_timer(kDrainLimit, readers.join());
    if (!drained) {
      OLVA_DEBUG(kTarget, "output was still arriving when the command exited", {"terminal", id});
      readers.cancel();
    }
    {
      // The final report below carries everything collected so far, so the change flag is cleared
      // along with storing the exit.
      std::lock_guard lock(terminal->mutex);
      terminal->exit = exit_status_of(*status);
      terminal->changed = false;
    }
    observer(id, terminal->snapshot());
    // Must follow the storing of `exit`: a waiter woken by this reads it straight away.
    exited.send(true);
    // What the command left behind in its group ends with the next stop, or when the terminal goes.
    while (listening) {
      auto message = co_await control.recv();
      if (!message) break;
      (void)child.signal_group(*message ? SIGKILL : SIGINT);
    }
  });
}

// `ex` is copied first and moved last; this holds because tasks_ is declared after ex_.
TerminalRegistry::TerminalRegistry(async::Executor ex, TerminalObserver observer)
    : ex_(ex), observer_(std::move(observer)), tasks_(std::move(ex)) {}

TerminalRegistry::~TerminalRegistry() { tasks_.shutdown_blocking(); }

std::expected<std::string, TerminalError> TerminalRegistry::create(TerminalCommand command) {
  std::string id = "term-" + std::to_string(next_.fetch_add(1));
  async::Command cmd(command.command);
  cmd.args(command.args).set_stdin(async::Stdio::null).set_stdout(async::Stdio::pipe).set_stderr(async::Stdio::pipe);
  for (auto& [name, value] : command.env) cmd.env(name, value);
  if (command.cwd) cmd.current_dir(*command.cwd);
  auto child = cmd.spawn();
  // Nothing has been registered yet, so a failed start leaves no entry to release.
  if (!child)
    return std::unexpected(TerminalError{TerminalError::Kind::could_not_run, "", command.command, child.error().message});
  auto terminal = std::make_shared<Terminal>();
  terminal->limit = command.output_byte_limit.value_or(kDefaultTerminalOutputLimit);
  auto [control_tx, control_rx] = async::mpsc::unbounded_channel<bool>();
  auto [exited_tx, exited_rx] = async::watch::channel<bool>(false);
  terminal->control = std::move(control_tx);
  terminal->exited = std::move(exited_rx);
  {
    // The entry goes in before the run task starts, so an observer that looks the id up on its
    // first report finds it. The fields above are set before anyone else can reach the Terminal
    // and need no lock.
    std::lock_guard lock(mutex_);
    terminals_.insert_or_assign(id, terminal);
  }
  tasks_.spawn(run_terminal(id, std::move(*child), std::nullopt, terminal, std::move(control_rx), std::move(exited_tx), observer_));
  return id;
}

// Hands out shared ownership, so a Terminal stays valid for its caller even if it is released
// meanwhile.
std::shared_ptr<TerminalRegistry::Terminal> TerminalRegistry::find(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = terminals_.find(id);
  return it == terminals_.end() ? nullptr : it->second;
}

std::expected<TerminalSnapshot, TerminalError> TerminalRegistry::output(const std::string& id) const {
  auto terminal = find(id);
  if (!terminal) return std::unexpected(TerminalError{TerminalError::Kind::no_terminal, id, "", ""});
  return terminal->snapshot();
}

Task<std::expected<TerminalExitStatus, TerminalError>> TerminalRegistry::wait_for_exit(std::string id) const {
  auto terminal = find(id);
  if (!terminal) co_return std::unexpected(TerminalError{TerminalError::Kind::no_terminal, id, "", ""});
  // Each waiter works on its own copy of the receiver, so several can wait for the same command.
  auto exited = *terminal->exited;
  while (!*exited.borrow()) {
    if (!co_await exited.changed()) break;  // the run task is gone
  }
  std::lock_guard lock(terminal->mutex);
  // Empty if the run task went away without recording an exit.
  co_return terminal->exit.value_or(TerminalExitStatus{});
}

// Success means that the terminal is known, not that the signal has been delivered: the request is
// just queued for the run task, and the result of queueing is ignored.
std::expected<void, TerminalError> TerminalRegistry::signal(const std::string& id, bool hard) {
  auto terminal = find(id);
  if (!terminal) return std::unexpected(TerminalError{TerminalError::Kind::no_terminal, id, "", ""});
  std::lock_guard lock(terminal->mutex);
  if (terminal->control) (void)terminal->control->try_send(hard);
  return {};
}

// The two mutexes are held one after the other, never together. Once the entry is erased, a second
// release of the id reports no terminal, while a waiter that already holds the Terminal still gets
// its exit.
std::expected<void, TerminalError> TerminalRegistry::release(const std::string& id) {
  std::shared_ptr<Terminal> terminal;
  {
    std::lock_guard lock(mutex_);
    auto it = terminals_.find(id);
    if (it == terminals_.end()) return std::unexpected(TerminalError{TerminalError::Kind::no_terminal, id, "", ""});
    terminal = std::move(it->second);
    terminals_.erase(it);
  }
  // The stop, then the end of the control channel: the run task ends the group and goes.
  std::lock_guard lock(terminal->mutex);
  if (terminal->control) (void)terminal->control->try_send(true);
  terminal->control.reset();
  return {};
}

}  // namespace olva::core::acp
