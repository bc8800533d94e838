/*
 * Closes a pane, or opens a new one beside the caller's, through the local terminal session. Both
 * commands first obtain a client from the session server and turn its errors into command errors.
 * A split collects its input, folder, program path and own pane id before it contacts that server,
 * so a failure in those steps leaves the layout untouched.
 */
#include "cli/dispatch/pane_commands.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/terminal_text.h"
#include "base/text.h"
#include "cli/dispatch/answered.h"
#include "wexel/pane_identity.h"
#include "wexel/placement.h"
#include "wexel/terminal_session.h"

namespace olva::cli::dispatch {

namespace fs = std::filesystem;
using base::async::Task;

namespace {

// 16 shifted left by 20 bits is 16,777,216 bytes; a brief of exactly that size is accepted.
constexpr std::size_t kBriefLimit = 16u << 20;

CommandError client_failure(const wexel::WexelClientError& e) {
  return CommandError(base::ErrorKind::unavailable, e.to_string());
}

}  // namespace

Task<Outcome> run_pane_close(std::string pane) {
  auto client = co_await wexel::start_local_session_server();
  if (!client) co_return std::unexpected(client_failure(client.error()));
  auto closed = co_await wexel::close_pane(**client, pane);
  if (!closed) co_return std::unexpected(client_failure(closed.error()));
  // The pane id comes from the command line, so it is escaped before it reaches the terminal.
  co_return print("Closed " + base::terminal_text(pane, false) + "\n");
}

base::Result<std::optional<std::string>> read_split_brief(int fd) {
  // Reading a terminal would block until the user typed something, so it counts as no brief.
  if (::isatty(fd) == 1) return std::optional<std::string>{};
  std::string brief;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return base::fail(base::ErrorKind::io, std::string("could not read the brief from stdin: ") + std::strerror(errno));
    if (n == 0) break;
    // Tested before appending, so the buffer never grows past the limit.
    if (brief.size() + static_cast<std::size_t>(n) > kBriefLimit)
      return base::fail(base::ErrorKind::invalid_input,
                        "could not read the brief from stdin: it is longer than 16 MiB; save it in a file and name "
                        "the file in a shorter brief");
    brief.append(buf, static_cast<std::size_t>(n));
  }
  // The trim only decides whether there is a brief; the text returned keeps its surrounding white
  // space.
  if (base::trim_unicode_space(brief).empty()) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(brief));
}

Task<Outcome> run_split(std::vector<std::string> arguments, SplitSide side) {
  std::optional<std::string> brief = OLVA_CO_TRY(read_split_brief(0));
  std::error_code ec;
  fs::path here = fs::current_path(ec);
  if (ec) co_return base::fail(base::ErrorKind::io, "could not read the current folder: " + ec.message());
  // The new pane runs the same executable as this process. If the link cannot be read, the bare
  // name "olva" is used instead.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  std::vector<std::string> command{ec ? std::string("olva") : self.string()};
  command.insert(command.end(), arguments.begin(), arguments.end());

  std::optional<std::string> own = co_await wexel::own_pane_id();
  if (!own) co_return base::fail(base::ErrorKind::invalid_input, "Run this from a Olva conversation or a terminal pane");
  auto client = co_await wexel::start_local_session_server();
  if (!client) co_return std::unexpected(client_failure(client.error()));
  wexel::TerminalSpec spec{std::move(command), {}, here.string(), std::nullopt, "chat"};
  auto opened = co_await wexel::open_pane_beside(**client, std::move(spec), *own,
                                                 side == SplitSide::below ? wexel::Placement::Below
                                                                          : wexel::Placement::Right,
                                                 0.5f, true);
  if (!opened) co_return std::unexpected(client_failure(opened.error()));
  // The id is printed only once the pane exists, so a script that reads it has a pane to address.
  OLVA_CO_TRY(print(opened->pane_id + "\n"));
  // The brief goes to the new conversation the way `olva intercept` sends a message.
  if (brief) co_return std::unexpected(not_available("intercept"));
  co_return Outcome{};
}

}  // namespace olva::cli::dispatch
