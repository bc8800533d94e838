/*
 * Runs one command line on another machine through the system `ssh`, and uses that to read, save
 * and remove agent connections either here or there. A machine's program path must be recorded
 * before it can be asked anything; the table of these paths is shared by the whole process behind
 * one mutex. A request looks up the path, rewrites the leading `olva` for the remote shell, starts
 * `ssh`, and drains both output streams while it waits for the exit status. The connection
 * functions at the end validate their data on this side and choose between local storage and such
 * a request.
 */
#include "core/agents/machine_query.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>

#include <cctype>
#include <map>
#include <mutex>

#include "base/paths.h"
#include "base/text.h"
#include "core/agents/builtin_agents.h"
#include "core/common/shell_words.h"
#include "crypto/encoding.h"

namespace olva::core::agents {

namespace async = base::async;
using base::ErrorKind;

namespace {

std::mutex g_runtimes_mutex;
// Does not lock: every caller holds `g_runtimes_mutex` for as long as it uses the returned
// reference.
std::map<std::string, std::string>& runtimes() {
  static std::map<std::string, std::string> table;
  return table;
}

base::Error message(std::string text) { return base::Error(ErrorKind::other, std::move(text)); }

// Counts the bytes of the kept lines, without their line ends: 1,048,576. The limit for standard
// output below is 67,108,864 bytes.
constexpr std::size_t kMaxErrorText = 1 << 20;
constexpr std::size_t kMaxOutput = 64 << 20;

std::string_view trim(std::string_view s) { return base::trim_unicode_space(s); }

// Reads standard error line by line while the command runs: every line is kept, and the ones a
// person should see as progress are passed on at once. A read failure ends the reading quietly.
async::Task<std::vector<std::string>> read_stderr_lines(std::optional<async::Child::Pipe>& pipe,
                                                        const ProgressSink& progress) {
  std::vector<std::string> lines;
  if (!pipe) co_return lines;
  std::string pending;
  std::size_t kept = 0;
  auto take_line = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Lines beginning "olva: " are held back from progress because `ask_machine_json` turns such a
    // line into the failure sentence. The view passed on points into `line`, so a sink that keeps
    // the text must copy it.
    if (progress && !trim(line).empty() && !line.starts_with("olva: ")) progress(trim(line));
    // The count grows even for lines that are dropped, so once the limit is passed no later line
    // is kept. Progress still receives them.
    kept += line.size();
    if (kept <= kMaxErrorText) lines.push_back(std::move(line));
  };
  char buf[8192];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n =
        co_await pipe->async_read_some(boost::asio::buffer(buf), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    pending.append(buf, n);
    // One read can hold several lines or part of one: "ab\ncd" gives "ab" now, and "cd" waits in
    // `pending` for the next read.
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      take_line(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
    // Cancellation must leave as an exception; treated like the end of the stream, it would look
    // like a command that had finished.
    if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) break;
  }
  // The last line may come without a line end.
  if (!pending.empty()) take_line(std::move(pending));
  co_return lines;
}

async::Task<base::Result<std::pair<std::string, async::ExitStatus>>> read_out_and_wait(async::Child& child) {
  std::string out;
  // Output is read to its end before the wait: a child blocked on a full pipe would never exit.
  if (auto& pipe = child.stdout_pipe()) out = OLVA_CO_TRY(co_await async::read_to_end(*pipe, kMaxOutput));
  auto status = OLVA_CO_TRY(co_await child.wait());
  co_return std::pair{std::move(out), status};
}

/// A letter, ":" and a slash or backslash: a path on a Windows machine.
bool windows_drive_path(std::string_view path) {
  // The length test comes first so that the indexing stays in range, and the cast keeps `isalpha`
  // defined for bytes above 127. "C:\x" passes; "C:" and "/usr" do not.
  return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
         (path[2] == '/' || path[2] == '\\');
}

// Nothing can be escaped inside POSIX single quotes, so a quote closes the string, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'.
std::string posix_quoted(std::string_view word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// PowerShell writes a quote inside single quotes by doubling it: it's becomes 'it''s'.
std::string powershell_quoted(std::string_view word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

}  // namespace

void remember_remote_runtime(const std::string& machine, const std::string& program_path) {
  std::lock_guard lock(g_runtimes_mutex);
  // A later path for the same machine replaces the earlier one.
  runtimes()[machine] = program_path;
}

void forget_remote_runtimes() {
  std::lock_guard lock(g_runtimes_mutex);
  runtimes().clear();
}

base::Result<std::string> lookup_remote_runtime(const std::string& machine) {
  std::lock_guard lock(g_runtimes_mutex);
  auto it = runtimes().find(machine);
  if (it == runtimes().end()) return base::fail(message(machine + ": connect before using its Olva runtime"));
  return it->second;
}

// The command line is placed in the script as code, so quoting its words is the caller's work.
// `LASTEXITCODE` starts at 0 so that a line which runs no external program still counts as
// success.
std::string powershell_encoded_command(std::string_view command_line) {
  std::string script =
      "$ErrorActionPreference = 'Stop'\n$ProgressPreference = 'SilentlyContinue'\n"
      "[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false\n"
      "[Console]::InputEncoding = New-Object System.Text.UTF8Encoding $false\n"
      "$global:LASTEXITCODE = 0\n"
      "try {\n" + std::string(command_line) + "\n  if ($LASTEXITCODE -ne 0) { exit $LASTEXITCODE }\n} catch {\n"
      "  [Console]::Error.WriteLine($_.Exception.Message)\n  exit 1\n}\n";
  std::vector<std::uint8_t> utf16;
  for (std::size_t i = 0; i < script.size();) {
    char32_t cp = 0;
    i += base::utf8_char_at(script, i, cp);
    // `-EncodedCommand` expects base64 of UTF-16 with the low byte first.
    auto unit = [&](std::uint32_t u) {
      utf16.push_back(static_cast<std::uint8_t>(u & 0xff));
      utf16.push_back(static_cast<std::uint8_t>(u >> 8));
    };
    // Characters above U+FFFF need a surrogate pair: U+1F600 leaves 0xF600 after the subtraction,
    // which gives 0xD83D and 0xDE00.
    if (cp >= 0x10000) {
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3ff));
    } else {
      unit(cp);
    }
  }
  return "powershell.exe -NoLogo -NoProfile -NonInteractive -EncodedCommand " + crypto::base64_encode(utf16, true);
}

std::string console_command_on_runtime(const std::optional<std::string>& program, std::string_view command_line) {
  // Only the whole word counts: "olva" and "olva agents" match, "olvax" does not.
  const bool olva_first = command_line == "olva" || (command_line.starts_with("olva") && command_line.size() > 4 &&
                                                     std::isspace(static_cast<unsigned char>(command_line[4])));
  if (!program || !olva_first) return std::string(command_line);
  // Keeps the space after `olva`, which is why the POSIX form can append it directly: "olva
  // agents" becomes '/opt/olva' agents for a program at /opt/olva.
  std::string_view rest = command_line.substr(4);
  if (windows_drive_path(*program)) {
    auto words = common::split_shell_words(rest);
    // A line that cannot be split becomes a `throw`, which the wrapper from
    // `powershell_encoded_command` catches: the message goes to standard error and the exit code
    // is 1.
    if (!words) return "throw " + powershell_quoted("Invalid Olva command: " + words.error().message);
    // Without the call operator `&`, PowerShell would treat the quoted path as a plain string and
    // not run it.
    std::string out = "& " + powershell_quoted(*program);
    for (const auto& w : *words) out += " " + powershell_quoted(w);
    return out;
  }
  return posix_quoted(*program) + std::string(rest);
}

base::Result<async::Command> console_program_command(const std::string& machine, const std::string& command_line) {
  // `ssh` would read a leading "-" as an option. An empty name is refused too.
  if (machine.empty() || machine.front() == '-')
    return base::fail(message("Could not run SSH for " + machine + ": the machine name is not a destination"));
  std::string program = OLVA_TRY(lookup_remote_runtime(machine));
  std::string rewritten = console_command_on_runtime(program, command_line);
  std::string remote = rewritten;
  // On a Windows machine every command line is wrapped, even one that does not begin with `olva`,
  // and no session variable is added.
  if (windows_drive_path(program)) {
    remote = powershell_encoded_command(rewritten);
  } else if (rewritten != command_line) {
    // A rewritten line starts with a quote mark, so it always differs from the one given. The
    // session name comes from this computer's environment, or is "olva" when unset there.
    std::string session = base::env_var("OLVA_WEXEL_SESSION").value_or("olva");
    remote = "OLVA_WEXEL_SESSION=" + posix_quoted(session) + " " + rewritten;
  }
  async::Command cmd("ssh");
  // Batch mode makes `ssh` fail instead of prompting, and the host key must be known already.
  // Three unanswered keep-alives 15 seconds apart end a dead connection after about 45 seconds.
  // The remote command is one argument, which the remote shell parses.
  cmd.args({"-T", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes", "-o", "ConnectTimeout=15", "-o",
            "ServerAliveInterval=15", "-o", "ServerAliveCountMax=3", "--", machine, std::move(remote)});
  return cmd;
}

async::Task<base::Result<MachineAnswer>> ask_machine_json(std::string machine, std::string command_line,
                                                          ProgressSink progress) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto cmd = OLVA_CO_TRY(console_program_command(machine, command_line));
  cmd.set_stdin(async::Stdio::null).set_stdout(async::Stdio::pipe).set_stderr(async::Stdio::pipe);
  auto child = cmd.spawn(co_await boost::asio::this_coro::executor);
  if (!child) co_return base::fail(message("Could not run SSH for " + machine + ": " + child.error().message));
  // Moving out of an optional leaves it engaged, so the child's slot is cleared as well.
  // `err_pipe` lives in this coroutine because the reader holds only a reference to it.
  std::optional<async::Child::Pipe> err_pipe = std::move(child->stderr_pipe());
  child->stderr_pipe().reset();
  // Both streams are drained at the same time: reading one to its end first could stall `ssh` on
  // the other's full pipe.
  auto [lines, waited] = co_await (read_stderr_lines(err_pipe, progress) && read_out_and_wait(*child));
  if (!waited) co_return base::fail(message("Could not ask " + machine + ": " + waited.error().message));
  std::string err = joined(lines);
  if (waited->second.success()) co_return MachineAnswer{base::valid_utf8(waited->first), std::move(err)};
  std::string text;
  // With a sink the earlier lines were already shown, so only the last line that is not blank
  // becomes the error: "Copying", "olva: no such agent", "" gives "no such agent". Without a sink
  // the whole error text is used.
  if (progress) {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
      if (!trim(*it).empty()) {
        text = std::string(trim(*it));
        break;
      }
  } else {
    text = std::string(trim(err));
  }
  // The machine's console program reports its failure as "olva: <sentence>": the sentence is
  // handed up as the machine wrote it, so callers can compare it with their own.
  if (text.starts_with("olva: ")) text.erase(0, 6);
  if (text.empty()) text = machine + " could not answer `" + command_line + "`";
  co_return base::fail(message(std::move(text)));
}

std::string save_connection_command_line(const Connection& connection) {
  // Quoting keeps the JSON one word, both for a POSIX shell and for the splitting done for
  // Windows.
  return "olva agents connections --set " + common::quote_shell_argument(base::json::write(connection));
}

async::Task<base::Result<std::vector<Connection>>> read_agent_connections(std::optional<std::string> machine,
                                                                          ProgressSink progress) {
  if (!machine) co_return co_await async::blocking(&saved_agent_connections);
  auto answer = OLVA_CO_TRY(co_await ask_machine_json(*machine, "olva agents connections", std::move(progress)));
  auto list = read_connections_json(answer.out);
  if (!list) co_return base::fail(message("Could not read agent connections from " + *machine));
  // The list comes from another machine, so each entry is checked here; a single broken one fails
  // the whole read.
  for (const auto& c : *list)
    if (auto broken = validate_agent_connection(c)) co_return base::fail(message(*broken));
  co_return std::move(*list);
}

async::Task<base::Result<void>> save_agent_connection_on(std::optional<std::string> machine, Connection connection,
                                                         ProgressSink progress) {
  // Checked before the choice of place, so a broken connection is neither stored here nor sent.
  if (auto broken = validate_agent_connection(connection)) co_return base::fail(message(*broken));
  if (!machine) co_return co_await async::blocking(&save_agent_connection, std::move(connection));
  OLVA_CO_TRY(co_await ask_machine_json(*machine, save_connection_command_line(connection), std::move(progress)));
  co_return base::Result<void>{};
}

async::Task<base::Result<void>> remove_agent_connection_on(std::optional<std::string> machine, std::string id,
                                                           SignOut sign_out, ProgressSink progress) {
  if (!valid_connection_id(id)) co_return base::fail(message("Invalid agent connection ID"));
  if (machine) {
    // `sign_out` is not called on this path, since it acts on accounts of this computer.
    OLVA_CO_TRY(co_await ask_machine_json(*machine, "olva agents connections --remove " + common::quote_shell_argument(id),
                                       std::move(progress)));
    co_return base::Result<void>{};
  }
  auto list = OLVA_CO_TRY(co_await async::blocking(&saved_agent_connections));
  // An ID that is not in the list skips the sign-out and still goes to the removal below, which
  // decides the result.
  auto saved = std::find_if(list.begin(), list.end(), [&](const Connection& c) { return c.id == id; });
  if (saved != list.end() && !is_provider(*saved) && (saved->agent == "claude" || saved->agent == "codex")) {
    // Without a way to sign out, the removal is refused and the saved connection stays.
    if (!sign_out) co_return base::fail(message("Could not sign " + std::string(agent_display_name(saved->agent)) +
                                                " out of this saved account"));
    // Signing out comes before removal: if it fails, the connection is still saved and the removal
    // can be tried again.
    OLVA_CO_TRY(co_await sign_out(saved->agent, saved->id));
  }
  co_return co_await async::blocking([](std::string gone) { return remove_saved_agent_connection(gone); }, std::move(id));
}

async::Task<base::Result<std::string>> resolve_agent_connection_id(std::optional<std::string> machine,
                                                                   std::optional<std::string> agent, std::string name,
                                                                   ProgressSink progress) {
  // The name is matched on this side, so a remote machine is asked only for its list.
  auto list = OLVA_CO_TRY(co_await read_agent_connections(std::move(machine), std::move(progress)));
  auto chosen = OLVA_CO_TRY(find_agent_connection(list, agent, name));
  co_return std::move(chosen.id);
}

}  // namespace olva::core::agents
