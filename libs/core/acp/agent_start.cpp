/*
 * Turns each way of starting an agent into one launch request for `launch_acp_agent`, differing in
 * place, folder and session. For another machine the folder is first resolved over ssh, and a
 * failure there becomes a start error before anything is launched. Every launch gets the same
 * startup limit.
 */
#include "core/acp/agent_start.h"

#include "base/async/child.h"
#include "base/async/timer.h"
#include "base/text.h"
#include "core/acp/agent_command.h"

namespace olva::core::acp {

namespace async = base::async;
using async::Task;

std::string remote_folder_command(const std::optional<std::string>& remote_folder) {
  if (!remote_folder) return "pwd -P";
  std::string quoted_folder = "'";
  // Inside single quotes the shell treats all but the quote itself literally, so a quote closes
  // the string, adds an escaped quote and opens it again: `it's` becomes `'it'\''s'`.
  for (char c : *remote_folder) quoted_folder += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted_folder += "'";
  // `--` keeps a folder that starts with a dash from being read as an option. The listing fails
  // for a folder that can be entered but not read, and `&&` then stops before a path is printed.
  return "cd -- " + quoted_folder + " && ls -A . > /dev/null && pwd -P";
}

Task<base::Result<std::string>> resolve_remote_agent_folder(std::string machine, std::optional<std::string> remote_folder) {
  // Nobody can answer a prompt here, so batch mode makes ssh fail instead of asking, and an
  // unknown host key is refused. The `--` ends ssh's options, so `machine` is always taken as the
  // destination.
  auto child = async::Command("ssh")
                   .args({"-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes", "-o", "ConnectTimeout=10", "--",
                          machine, remote_folder_command(remote_folder)})
                   .set_stdin(async::Stdio::null)
                   .set_stdout(async::Stdio::pipe)
                   .set_stderr(async::Stdio::pipe)
                   .spawn(co_await boost::asio::this_coro::executor);
  if (!child) co_return base::fail(base::ErrorKind::other, machine + ": " + lookup_program_with_hint("ssh", child.error()));
  auto output = co_await async::with_timeout(kAgentStartupLimit, child->wait_with_output(1u << 20));
  if (!output) {
    if (output.error().kind == base::ErrorKind::timed_out)
      co_return base::fail(base::ErrorKind::timed_out, machine + ": resolving the agent directory timed out");
    co_return base::fail(base::ErrorKind::other, machine + ": could not open the agent directory: " + output.error().message);
  }
  if (!output->status.success())
    co_return base::fail(base::ErrorKind::other,
                         machine + ": could not open the agent directory: " +
                             std::string(base::trim_unicode_space(base::valid_utf8(output->stderr_text))));
  std::string folder = std::move(output->stdout_text);
  // The error text above may be repaired for display, but the path must be valid as it stands: a
  // repaired one could name a different folder.
  if (!base::is_valid_utf8(folder))
    co_return base::fail(base::ErrorKind::parse, machine + ": invalid agent directory: invalid utf-8 sequence");
  // Removes just the one line break that `pwd` adds: "/srv/a\n" becomes "/srv/a".
  if (folder.ends_with('\n')) folder.pop_back();
  // The empty check comes first because `front()` needs a character. A greeting printed before the
  // path also fails here.
  if (folder.empty() || folder.front() != '/')
    co_return base::fail(base::ErrorKind::parse, machine + ": did not report an absolute agent directory");
  co_return folder;
}

// Without `machine`, `remote_folder` is ignored; with it, `local_folder` and `conversation` are
// unused and the launch gets no conversation.
Task<std::expected<RunningAgent, AgentStartError>> start_agent(SessionStart start, std::string command_line,
                                                             std::string local_folder,
                                                             std::optional<std::string> conversation,
                                                             std::optional<std::string> machine,
                                                             std::optional<std::string> remote_folder) {
  if (!machine)
    co_return co_await launch_acp_agent(AgentLaunch{LaunchPlace{LaunchPlace::OwnPane{}}, std::move(local_folder),
                                                    std::move(start), kAgentStartupLimit, std::move(command_line),
                                                    std::move(conversation)});
  auto folder = co_await resolve_remote_agent_folder(*machine, std::move(remote_folder));
  if (!folder) co_return std::unexpected(AgentStartError::start(folder.error().message));
  co_return co_await launch_acp_agent(AgentLaunch{LaunchPlace{LaunchPlace::Remote{*machine}}, std::move(*folder), std::move(start),
                                                  kAgentStartupLimit, std::move(command_line), std::nullopt});
}

// Always opens a new session, as there is no parameter for resuming one.
Task<std::expected<RunningAgent, AgentStartError>> start_agent_for_endpoint(std::string folder,
                                                                          std::filesystem::path endpoint,
                                                                          std::string command_line,
                                                                          std::optional<std::string> conversation) {
  co_return co_await launch_acp_agent(AgentLaunch{LaunchPlace{LaunchPlace::AtEndpoint{std::move(endpoint)}},
                                                  std::move(folder), SessionStart{SessionStart::New{}},
                                                  kAgentStartupLimit, std::move(command_line), std::move(conversation)});
}

}  // namespace olva::core::acp
