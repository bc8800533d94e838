// Commands in a pseudo-terminal: started in a session of their own on the terminal's other side,
// their output read from the master into the run's screen lines, their input written through a
// queue, so a slow program never holds up the caller that types.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include "base/log/log.h"
#include "core/acp/terminal_run.h"

namespace olva::core::acp {

namespace async = base::async;
using async::Task;

namespace {

constexpr std::string_view kTarget = "olva_core::acp::terminal";
constexpr std::uint16_t kRows = 40;
constexpr std::uint16_t kColumns = 100;
constexpr std::size_t kReadPiece = 8192;

struct Pty {
  int master = -1;
  std::string slave;
  ~Pty() {
    if (master >= 0) ::close(master);
  }
};

/// A new pseudo-terminal of 40 rows by 100 columns.
base::Result<void> open_pty(Pty& pty) {
  pty.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pty.master < 0) return base::fail(base::os_error("could not open a pseudo-terminal"));
  char name[128];
  if (::grantpt(pty.master) != 0 || ::unlockpt(pty.master) != 0 || ::ptsname_r(pty.master, name, sizeof name) != 0)
    return base::fail(base::os_error("could not prepare the pseudo-terminal"));
  pty.slave = name;
  winsize size{};
  size.ws_row = kRows;
  size.ws_col = kColumns;
  if (::ioctl(pty.master, TIOCSWINSZ, &size) != 0) return base::fail(base::os_error("could not size the pseudo-terminal"));
  return {};
}

Task<void> write_input(async::Child::Pipe master, async::mpsc::Receiver<std::string> input) {
  for (;;) {
    auto block = co_await input.recv();
    if (!block) co_return;  // the run is gone
    boost::system::error_code ec;
    co_await boost::asio::async_write(master, boost::asio::buffer(*block),
                                      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return;  // the terminal is closed: later typing is dropped
  }
}

/// Typed or pasted text as the program should get it.
std::string typed_text(std::string_view text, bool bracketed) {
  std::string out;
  out.reserve(text.size() + 12);
  if (bracketed) out += "\x1b[200~";
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\x1b') continue;
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    out.push_back(c == '\n' ? '\r' : c);
  }
  if (bracketed) out += "\x1b[201~";
  return out;
}

}  // namespace

Task<void> read_screen(async::Child::Pipe master, std::string id, std::shared_ptr<TerminalRegistry::Terminal> terminal) {
  std::vector<char> buf(kReadPiece);
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await master.async_read_some(boost::asio::buffer(buf),
                                                    boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (n > 0) {
      std::lock_guard lock(terminal->mutex);
      terminal->screen->feed(std::string_view(buf.data(), n));
      terminal->changed = true;
    }
    // The master reads EIO once nothing holds the other side open any more.
    if (ec == boost::asio::error::eof || ec.value() == EIO) co_return;
    if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) {
      OLVA_WARN(kTarget, "could not read command output", {"terminal", id}, {"error", ec.message()});
      co_return;
    }
  }
}

std::expected<std::string, TerminalError> TerminalRegistry::create_in_pty(TerminalCommand command) {
  std::string id = "term-" + std::to_string(next_.fetch_add(1));
  auto could_not_run = [&](std::string error) {
    return std::unexpected(TerminalError{TerminalError::Kind::could_not_run, "", command.command, std::move(error)});
  };
  Pty pty;
  if (auto opened = open_pty(pty); !opened) return could_not_run(opened.error().message);
  // One descriptor for reading and one for writing, so the reader and the writer never share one.
  int reader_fd = ::fcntl(pty.master, F_DUPFD_CLOEXEC, 0);
  if (reader_fd < 0) return could_not_run(base::os_error("could not share the pseudo-terminal").message);
  async::Child::Pipe reader(ex_, reader_fd);
  async::Child::Pipe writer(ex_, std::exchange(pty.master, -1));

  async::Command cmd(command.command);
  cmd.args(command.args).in_terminal(pty.slave);
  for (auto& [name, value] : command.env) cmd.env(name, value);
  if (command.cwd) cmd.current_dir(*command.cwd);
  auto child = cmd.spawn(ex_);
  if (!child) return could_not_run(child.error().message);

  // Everything the run needs exists before it is registered: a run is never left in the registry
  // without the task that reads and watches it.
  auto terminal = std::make_shared<Terminal>();
  terminal->limit = command.output_byte_limit.value_or(kDefaultTerminalOutputLimit);
  terminal->screen = std::make_unique<TerminalLines>(kRows, terminal->limit);
  auto [control_tx, control_rx] = async::mpsc::unbounded_channel<bool>();
  auto [exited_tx, exited_rx] = async::watch::channel<bool>(false);
  auto [input_tx, input_rx] = async::mpsc::unbounded_channel<std::string>();
  terminal->control = std::move(control_tx);
  terminal->exited = std::move(exited_rx);
  terminal->input = std::move(input_tx);
  {
    std::lock_guard lock(mutex_);
    terminals_.insert_or_assign(id, terminal);
  }
  tasks_.spawn(write_input(std::move(writer), std::move(input_rx)));
  tasks_.spawn(run_terminal(id, std::move(*child), std::move(reader), terminal, std::move(control_rx),
                            std::move(exited_tx), observer_));
  return id;
}

std::expected<void, TerminalError> TerminalRegistry::type(const std::string& id, std::string_view data, bool as_text) {
  auto terminal = find(id);
  if (!terminal) return std::unexpected(TerminalError{TerminalError::Kind::no_terminal, id, "", ""});
  std::optional<async::mpsc::Sender<std::string>> input;
  bool bracketed = false;
  {
    std::lock_guard lock(terminal->mutex);
    input = terminal->input;
    if (terminal->screen) bracketed = terminal->screen->bracketed_paste();
  }
  if (!input) return std::unexpected(TerminalError{TerminalError::Kind::takes_no_typing, id, "", ""});
  (void)input->try_send(as_text ? typed_text(data, bracketed) : std::string(data));
  return {};
}

}  // namespace olva::core::acp
