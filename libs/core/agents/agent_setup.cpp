/*
 * Installs a missing agent command-line tool through npm, or asks a present one to update itself,
 * then passes the agent's adapter name to a callback the caller supplies. setup_agent_cli is the
 * entry: it turns away agents it cannot handle and machines where Nix is in charge, waits for the
 * process-wide turn, and picks install_tool or update_tool. Both run their command through
 * run_setup_command, which streams standard output as progress and keeps the last error line for
 * the failure text. Both then start the tool with --version, because an exit code of zero alone
 * does not show that it runs.
 */
#include "core/agents/agent_setup.h"

#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <mutex>

#include "base/async/timer.h"
#include "base/paths.h"
#include "base/text.h"
#include "core/agents/agent_tools.h"
#include "core/agents/versions.h"
#include "core/common/shell_words.h"

namespace olva::core::agents {

namespace fs = std::filesystem;
namespace async = base::async;
using base::ErrorKind;

namespace {

base::Error message(std::string text) { return base::Error(ErrorKind::other, std::move(text)); }

// The limit counts Unicode scalars rather than bytes, so a long message is not cut in the middle
// of a multi-byte character.
std::string cut(std::string text, std::size_t scalars) {
  return std::string(base::first_scalars(text, scalars));
}

// Needs both tests: a folder can carry the execute bit too. Links are followed, and the error_code
// overload makes a missing path false instead of throwing.
bool executable(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// One set-up at a time in this process: the others wait their turn.
std::mutex g_setup_mutex;
// Guarded by g_setup_mutex. A flag marks the turn instead of a held mutex because a coroutine may
// resume on another thread, and a std::mutex must be unlocked by the thread that locked it.
bool g_setup_busy = false;

bool try_take_setup() {
  std::lock_guard lock(g_setup_mutex);
  if (g_setup_busy) return false;
  g_setup_busy = true;
  return true;
}

// Gives the turn back on every way out of the scope, early returns and exceptions included. It
// does not take the turn itself, so create it only after wait_for_setup_turn has finished;
// otherwise it would free a turn that another set-up holds.
struct SetupTurn {
  ~SetupTurn() {
    std::lock_guard lock(g_setup_mutex);
    g_setup_busy = false;
  }
};

// Polls every 20 ms and suspends in between, so waiting does not block a thread. There is no
// queue: whichever waiter polls first after a release gets the turn.
async::Task<void> wait_for_setup_turn() {
  while (!try_take_setup()) co_await async::sleep(std::chrono::milliseconds(20));
}

// Hands each line to take without its newline, including a last line that has none. The pipe is
// held by reference, so it must outlive this task. An absent pipe counts as no output.
async::Task<void> read_lines(std::optional<async::Child::Pipe>& pipe, std::function<void(std::string_view)> take) {
  if (!pipe) co_return;
  std::string pending;
  char buf[8192];
  for (;;) {
    boost::system::error_code ec;
    // Errors land in ec instead of being thrown, since end of file is the normal way for this loop
    // to finish.
    std::size_t n = co_await pipe->async_read_some(boost::asio::buffer(buf),
                                                   boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    pending.append(buf, n);
    // One read may hold several lines or part of one: "ab\ncd" delivers "ab" and leaves "cd"
    // pending until a newline or the end arrives.
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      take(std::string_view(pending).substr(0, nl));
      pending.erase(0, nl + 1);
    }
    // Cancellation has to travel on as an exception; treated like end of file, a cancelled run
    // would look like one whose output was complete.
    if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) break;
  }
  if (!pending.empty()) take(pending);
}

async::Task<base::Result<async::ExitStatus>> wait_child(async::Child& child) { co_return co_await child.wait(); }

async::Command setup_process_command(std::string program) {
  async::Command cmd = agent_installer_command(std::move(program));
  // With no input to read, an installer that asks a question gets end of file instead of waiting
  // for an answer nobody can type.
  cmd.set_stdin(async::Stdio::null);
  return cmd;
}

// Negative codes are shown as 32-bit hexadecimal: 3 gives "exit code: 3", while the -1 that
// run_setup_command uses for a missing code gives "exit code: 0xFFFFFFFF".
std::string exit_code_text(int code) {
  if (code < 0 || (static_cast<unsigned>(code) & 0x80000000u)) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%X", static_cast<unsigned>(code));
    return std::string("exit code: ") + buf;
  }
  return "exit code: " + std::to_string(code);
}

// Learns the release, runs npm, then looks the tool up afresh and checks what it finds. The time
// limit covers the npm run alone, not the registry lookup or the --version check.
async::Task<base::Result<void>> install_tool(const BuiltinAgent& row, ProgressSink progress, std::chrono::seconds limit) {
  const std::string label(row.label);
  auto report = [&](const std::string& line) {
    if (progress) progress(line);
  };
  auto package = agent_tool_package(row.id);
  if (!package) co_return base::fail(message("Unknown agent"));
  // The package is installed at the release the registry names now, never an open "latest".
  auto release = co_await newest_agent_release(std::string(row.id));
  if (!release)
    co_return base::fail(message("Could not learn the newest " + label +
                                 " release from the npm registry. Check the connection and try again."));
  report("Installing " + label + " " + *release + " from its npm package\u2026");
  // npm as the person's own PATH finds it; its child then sees the tool search folders.
  auto npm = find_program_in_path("npm");
  auto cmd = setup_process_command(npm ? npm->string() : std::string("npm"));
  cmd.args({"install", "--global", "--no-fund", "--no-audit", "--prefix", agent_tools_prefix().string(),
            std::string(*package) + "@" + *release});
  // npm ranks this variable above the user's .npmrc, so a registry configured there does not
  // replace this one.
  cmd.env("npm_config_registry", npm_registry_base());
  auto run = co_await async::with_timeout(limit, run_setup_command(std::move(cmd), progress));
  if (!run && run.error().kind == ErrorKind::timed_out)
    co_return base::fail(message("Installation timed out. Try again to finish setup."));
  if (!run) co_return base::fail(run.error());
  if (run->exit_code != 0)
    co_return base::fail(message(label + " installation failed: " +
                                 cut(run->last_error_line.value_or("The installer did not finish."), 500) +
                                 ". Open the installation guide for help."));
  report("Checking " + label + "\u2026");
  // Uses the same lookup as setup_agent_cli instead of assuming the new file's place, so the copy
  // checked below is the one that lookup really finds.
  auto tool = agent_launch_override_var(row.id);
  if (!tool)
    co_return base::fail(message("The installer finished, but " + label +
                                 " is still missing. Open the installation guide and check again."));
  auto checked = co_await check_agent_cli(tool->string(), {"--version"});
  if (!checked) co_return base::fail(checked.error());
  if (checked->exit_code != 0)
    co_return base::fail(message(label + " installed but could not start. Open its installation guide for help."));
  auto version = read_tool_version(base::valid_utf8(checked->out));
  // Another copy earlier on the search path can hide the new one, or npm may leave an old one:
  // finding 1.9.9 after asking for 2.0.0 fails here. A version that cannot be compared is let
  // through.
  if (compare_version_texts(version, *release) == VersionOrder::older)
    co_return base::fail(message("The installer finished, but Olva still finds an older " + label + " at " +
                                 tool->string() +
                                 ". Update that installation with its package manager, then check again."));
  co_return base::Result<void>{};
}

async::Task<base::Result<void>> update_tool(const BuiltinAgent& row, const fs::path& tool, ProgressSink progress,
                                            std::chrono::seconds limit) {
  const std::string label(row.label);
  if (progress) progress("Asking " + label + " to update\u2026");
  auto cmd = agent_cli_command({tool, {}});
  cmd.arg("update");
  cmd.set_stdin(async::Stdio::null);
  fs::path home = base::user_home();
  // Gives the updater a fixed working folder, whatever folder this process was started in.
  cmd.current_dir(home.empty() ? fs::temp_directory_path() : home);
  auto run = co_await async::with_timeout(limit, run_setup_command(std::move(cmd), progress));
  if (!run && run.error().kind == ErrorKind::timed_out)
    co_return base::fail(message(label + " update timed out. Check its installation and try again."));
  if (!run) co_return base::fail(run.error());
  // Prefers the tool's own last error line, such as "permission denied"; a tool that fails
  // silently with 255 is reported as "exit code: 255".
  if (run->exit_code != 0)
    co_return base::fail(message(label + " could not update its installation at " + tool.string() + ": " +
                                 (run->last_error_line ? cut(*run->last_error_line, 500) : exit_code_text(run->exit_code)) +
                                 ". Update or repair it with the installer or package manager that owns it, then "
                                 "check again."));
  auto checked = co_await check_agent_cli(tool.string(), {"--version"});
  if (!checked || checked->exit_code != 0)
    co_return base::fail(message(label + " finished updating but could not start. Repair it with its installer or "
                                         "package manager, then check again."));
  co_return base::Result<void>{};
}

}  // namespace

std::optional<fs::path> agent_launch_override_var(std::string_view agent) {
  auto variable = agent_tool_variable(agent);
  if (!variable) return std::nullopt;
  std::string name = base::env_var(std::string(*variable).c_str()).value_or(std::string(agent));
  // A value with a slash is taken as a path and is not searched for; if it is not executable the
  // result is empty, with no fallback to the agent's id.
  if (name.find('/') != std::string::npos) {
    if (executable(name)) return fs::path(name);
    return std::nullopt;
  }
  // The first folder with a match wins, so the order of the search path decides between several
  // copies.
  for (const auto& folder : agent_program_search_path())
    if (executable(folder / name)) return folder / name;
  return std::nullopt;
}

base::Result<const BuiltinAgent*> find_installable_agent(std::string_view agent) {
  const BuiltinAgent* row = find_builtin_agent(agent == "olva-ai" ? "codex" : agent);
  if (!row) return base::fail(message("Unknown agent"));
  if (!row->managed_adapter)
    return base::fail(message("Install " + std::string(row->label) + " using " + std::string(row->docs_url)));
  return row;
}

// On NixOS everything outside the user's ~/.nix-profile counts as owned by Nix. The path is
// compared unresolved there, since profile entries are themselves links into /nix/store.
bool nix_manages_program(const std::optional<fs::path>& program) {
  if (!program) return false;
  std::error_code ec;
  if (fs::exists("/etc/NIXOS", ec)) {
    fs::path profile = base::user_home() / ".nix-profile";
    return !program->string().starts_with(profile.string() + "/");
  }
  // Links are resolved first, so a program reached through a link into /nix/store is recognised.
  // If resolving fails, the path is judged as given.
  fs::path resolved = fs::weakly_canonical(*program, ec);
  return (ec ? *program : resolved).string().starts_with("/nix/store/");
}

// A command that ran and failed is still a successful Result with a non-zero exit_code; an error
// means it could not be started or waited for. Callers must check both.
async::Task<base::Result<SetupRun>> run_setup_command(async::Command command, ProgressSink progress) {
  using namespace boost::asio::experimental::awaitable_operators;
  command.set_stdout(async::Stdio::pipe).set_stderr(async::Stdio::pipe);
  auto child = command.spawn(co_await boost::asio::this_coro::executor);
  if (!child) co_return base::fail(message("Could not start the installer: " + child.error().message));
  std::optional<async::Child::Pipe> out = std::move(child->stdout_pipe());
  std::optional<async::Child::Pipe> err = std::move(child->stderr_pipe());
  // A moved-from optional still holds a value, so the child's pipes are emptied explicitly once
  // this frame owns them.
  child->stdout_pipe().reset();
  child->stderr_pipe().reset();
  std::optional<std::string> last;
  auto show = [&](std::string_view line) {
    std::string_view t = base::trim_unicode_space(line);
    if (t.starts_with("==> ")) t.remove_prefix(4);
    if (!t.empty() && progress) progress(t);
  };
  // Blank lines do not replace the kept one, so an error followed by an empty line is still
  // reported.
  auto keep = [&](std::string_view line) {
    std::string_view t = base::trim_unicode_space(line);
    if (!t.empty()) last = std::string(t);
  };
  // Both pipes are drained while waiting: a child that fills an unread pipe would block and never
  // exit.
  auto status = co_await (read_lines(out, show) && read_lines(err, keep) && wait_child(*child));
  if (!status) co_return base::fail(message("The installer did not finish: " + status.error().message));
  co_return SetupRun{status->code.value_or(-1), std::move(last)};
}

async::Task<base::Result<void>> setup_agent_cli(std::string agent, ProgressSink progress,
                                                EnsureAgentSupport ensure_support, std::chrono::seconds limit) {
  const BuiltinAgent* row = OLVA_CO_TRY(find_installable_agent(agent));
  std::string id(row->id);
  auto tool = agent_launch_override_var(id);
  // A variable that is set but leads to no program stops the set-up. The lookup after an install
  // would follow the same variable and miss the new tool.
  if (!tool)
    if (auto variable = agent_tool_variable(id); variable && base::env_var(std::string(*variable).c_str()))
      co_return base::fail(message("Agent support needs installation or repair. " + id));
  if (tool && nix_manages_program(tool))
    co_return base::fail(message(std::string(row->label) +
                                 " is managed by Nix. Install or update it in your Nix configuration, rebuild, then "
                                 "check again."));
  std::error_code ec;
  if (fs::exists("/etc/NIXOS", ec))
    co_return base::fail(message("Could not add agent support to your Nix profile: this build does not change Nix "
                                 "profiles yet"));
  co_await wait_for_setup_turn();
  // Held until the coroutine ends, so the adapter step below also runs within the turn.
  SetupTurn turn;
  if (tool) OLVA_CO_TRY(co_await update_tool(*row, *tool, progress, limit));
  else OLVA_CO_TRY(co_await install_tool(*row, progress, limit));
  if (!ensure_support) co_return base::fail(message("Agent support did not start"));
  co_return co_await ensure_support(std::string(row->acp_command));
}

async::Task<base::Result<void>> prepare_agent_on_machine(std::string machine, std::string agent, ProgressSink progress) {
  // The agent name becomes part of a shell command line, so it is quoted to remain a single
  // argument. The reply's content is dropped; only failure is passed on.
  OLVA_CO_TRY(co_await ask_machine_json(std::move(machine), "olva agents prepare " + common::quote_shell_argument(agent),
                                        std::move(progress)));
  co_return base::Result<void>{};
}

}  // namespace olva::core::agents
