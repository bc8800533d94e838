/*
 * Runs the olva-desktop program locally or over SSH and turns what it prints into a desktop
 * status. A request becomes a shell line, the line a child process that is fed its input and read
 * under a time limit, and the output a parsed JSON status. Failures come back as error results
 * with a readable text. Changes are announced on one broadcast channel shared by the whole
 * process.
 */
#include "core/desktop/remote_desktop.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/async/child.h"
#include "base/async/timer.h"
#include "base/json/record.h"
#include "base/text.h"
#include "core/acp/agent_command.h"
#include "core/acp/forward.h"
#include "core/common/shell_words.h"

namespace olva::core::desktop {

namespace asio = boost::asio;
namespace async = base::async;
using base::async::Task;

namespace {

base::Error refusal(std::string text) { return base::Error(base::ErrorKind::invalid_input, std::move(text)); }

// These words go unquoted into a shell line, so they must stay free of spaces and shell
// characters.
std::string_view action_word(DesktopAction action) {
  switch (action) {
    case DesktopAction::status: return "status";
    case DesktopAction::start: return "start";
    case DesktopAction::stop: return "stop";
    case DesktopAction::password: return "password";
  }
  return "status";
}

bool holds_control_character(std::string_view text) {
  // Code points below 32 and 127 to 159, read as UTF-8 where it is valid.
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 32 || c == 127) return true;
    // UTF-8 writes code points 128 to 159 as C2 followed by 80 to 9F. So C2 85 is refused, while
    // C2 A9, the sign ©, passes.
    if (c == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

/// The program and arguments that carry `command` to the machine.
base::Result<async::Command> machine_command(const std::optional<std::string>& destination, const std::string& command) {
  if (!destination) return async::Command("sh").args({"-c", command});
  // The alias is resolved before the checks, so they apply to the very text that ssh receives.
  std::string target = acp::resolve_box_alias(*destination);
  if (target.starts_with("wexel:")) return std::unexpected(refusal("Reconnect to this machine before opening its desktop."));
  // A target that begins with a dash could be read by ssh as an option instead of a host.
  if (target.empty() || target.starts_with('-') || holds_control_character(target))
    return std::unexpected(refusal("Invalid SSH destination."));
  std::vector<std::string> args = acp::box_ssh_options(target);
  // The "--" ends ssh's own options. The command stays one argument, which ssh hands to the login
  // shell on the machine.
  args.insert(args.end(), {"--", target, command});
  return async::Command("ssh").args(args);
}

// Pipe and text are taken by value so that they live in the coroutine until the write ends; the
// buffer only points at the text. The pipe is destroyed with the coroutine, which closes the
// child's input.
Task<base::Result<void>> write_input(async::Child::Pipe pipe, std::string input) {
  boost::system::error_code ec;
  co_await asio::async_write(pipe, asio::buffer(input), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return base::fail(base::Error(base::errno_kind(ec.value()), ec.message(), ec.value()));
  co_return base::Result<void>{};
}

/// Writes the input, then collects the output and the exit: the child's input is closed once
/// written, so the two cannot block each other for a command that reads all of it first.
Task<base::Result<CommandOutput>> run_child(async::Child child, std::string input) {
  auto pipe = std::move(child.stdin_pipe());
  // Once moved from, the child's own slot is emptied, leaving the local pipe as the one handle
  // that holds the input open.
  child.stdin_pipe().reset();
  base::Result<void> written{};
  if (pipe) written = co_await write_input(std::move(*pipe), std::move(input));
  auto output = co_await child.wait_with_output(1u << 20);
  if (!output) co_return std::unexpected(refusal("Could not contact the desktop: " + output.error().message));
  CommandOutput out{base::valid_utf8(output->stdout_text), base::valid_utf8(output->stderr_text),
                    output->status.code};
  // A failed write counts only when the command reports success. A command that quits before
  // reading its input also breaks the pipe, and then its exit code and error text say more, so
  // they are returned as output.
  if (out.exit_code == 0 && !written)
    co_return std::unexpected(refusal("Could not send the desktop request: " + written.error().message));
  co_return out;
}

}  // namespace

// Where the program is missing, the line prints an "unsupported" state as JSON and succeeds, so
// the absence travels the same way as a status. With `exec` the program replaces the shell, and
// its exit code is the one seen.
std::string olva_desktop_command_line(DesktopAction action) {
  return "if command -v olva-desktop >/dev/null 2>&1; then exec olva-desktop " + std::string(action_word(action)) +
         "; else printf '%s\\n' '{\"state\":\"unsupported\"}'; fi";
}

base::Result<core::pane::protocol::DesktopStatus> parse_desktop_status(const CommandOutput& output) {
  // The exit code is checked first: after a failure the standard output is not parsed, and the
  // message comes from the error output.
  if (output.exit_code != 0)
    return std::unexpected(refusal("Desktop request failed: " + std::string(base::trim_unicode_space(output.stderr_text))));
  auto status = base::json::read<core::pane::protocol::DesktopStatus>(output.stdout_text);
  if (!status) return std::unexpected(refusal("The machine returned an invalid desktop status: " + status.error().message));
  return status;
}

Task<base::Result<CommandOutput>> run_desktop_command(std::optional<std::string> destination, std::string command,
                                                      std::string input, std::chrono::milliseconds limit) {
  auto built = OLVA_CO_TRY(machine_command(destination, command));
  auto child = built.set_stdin(async::Stdio::pipe)
                   .set_stdout(async::Stdio::pipe)
                   .set_stderr(async::Stdio::pipe)
                   .spawn(co_await asio::this_coro::executor);
  if (!child)
    co_return std::unexpected(refusal("Could not contact the desktop: " +
                                      acp::lookup_program_with_hint(destination ? "ssh" : "sh", child.error())));
  if (!child->stdin_pipe()) co_return std::unexpected(refusal("Desktop password input is unavailable"));
  // Past the limit the run is cancelled, and dropping the child kills its process group.
  auto outcome = co_await async::with_timeout(limit, run_child(std::move(*child), std::move(input)));
  // Only the time-out gets a new text here; other errors, and output with a non-zero exit code,
  // pass through unchanged. The machine may already have acted when the limit strikes, hence the
  // advice to check first.
  if (!outcome && outcome.error().kind == base::ErrorKind::timed_out)
    co_return std::unexpected(refusal("Desktop request timed out. Check its status before retrying."));
  co_return outcome;
}

Task<base::Result<core::pane::protocol::DesktopStatus>> request_desktop_action(std::optional<std::string> machine,
                                                                              DesktopAction action, bool announce) {
  std::string line = olva_desktop_command_line(action);
  // On a machine the line goes through its login shell, wrapped so that any shell runs it alike.
  std::string command = machine ? "exec /bin/sh -c " + common::quote_shell_argument(line) : line;
  // The machine's name is copied into the call, because the announcement below still needs it.
  auto output = co_await run_desktop_command(machine, std::move(command), std::string());
  base::Result<core::pane::protocol::DesktopStatus> status =
      output ? parse_desktop_status(*output) : base::Result<core::pane::protocol::DesktopStatus>(std::unexpected(output.error()));
  // Sent after failures too, since a request that timed out may still have changed the desktop.
  if (announce) announce_machine_change(std::move(machine));
  co_return status;
}

namespace {
// The channel is created on first use and then shared by subscribers and announcers, so neither
// side has to be set up before the other.
async::broadcast::Sender<std::optional<std::string>>& machine_change_sender() {
  // Only the sender is kept: its own receiver would hold every name nobody reads.
  static auto sender = async::broadcast::channel<std::optional<std::string>>(64).first;
  return sender;
}
}  // namespace

async::broadcast::Receiver<std::optional<std::string>> subscribe_machine_changes() {
  return machine_change_sender().subscribe();
}

void announce_machine_change(std::optional<std::string> machine) { machine_change_sender().send(std::move(machine)); }

}  // namespace olva::core::desktop
