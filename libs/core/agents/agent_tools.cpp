/*
 * Runs an agent's tool as a child process with a time limit, and asks the npm registry for a
 * package's newest release. `check_agent_cli` prepares the command and puts the limit around
 * `run_tool`, which waits for the child and turns its end into a `ToolRun`. A release lookup goes
 * from agent id to package name, then through `async::blocking` to the HTTP exchange. Failures
 * travel as messages in a `Result` until `newest_agent_release` reduces them to no value.
 */
#include "core/agents/agent_tools.h"

#include <chrono>
#include <filesystem>

#include "base/async/child.h"
#include "base/async/timer.h"
#include "base/json/parse.h"
#include "base/paths.h"
#include "client/http_client.h"
#include "core/agents/program_commands.h"
#include "core/agents/versions.h"

namespace olva::core::agents {

namespace async = base::async;
using base::ErrorKind;

namespace {

constexpr auto kToolLimit = std::chrono::seconds(15);
constexpr auto kRegistryLimit = std::chrono::seconds(15);

base::Error message(std::string text) { return base::Error(ErrorKind::other, std::move(text)); }

async::Task<base::Result<ToolRun>> run_tool(async::Command command) {
  auto child = co_await spawn_retrying_busy(std::move(command));
  if (!child) co_return base::fail(message("The CLI could not start: " + child.error().message));
  auto output = co_await child->wait_with_output();
  if (!output) co_return base::fail(message("The CLI could not start: " + output.error().message));
  // A tool ended by a signal has no exit code of its own; it counts as a failed one.
  co_return ToolRun{output->status.code.value_or(-1), std::move(output->stdout_text), std::move(output->stderr_text)};
}

// Holds its thread for the whole exchange, so it is meant to be run through `async::blocking`, as
// `npm_latest_version` does, and not straight from a coroutine.
base::Result<std::string> latest_version_of(std::string package) {
  client::HttpRequest request;
  request.url = npm_registry_base() + "/" + package + "/latest";
  if (auto refused = client::check_request(request)) return base::fail(message(refused->describe()));
  client::ExchangeOptions options;
  options.deadline = client::Clock::now() + kRegistryLimit;
  auto answer = client::build_client()->exchange(request, options);
  if (!answer) {
    // An error without a text would leave the person a blank message, so it is worded as a missed
    // deadline.
    std::string why = answer.error().http.text.empty() ? "the registry did not answer in time" : answer.error().http.text;
    return base::fail(message(why));
  }
  if (answer->status < 200 || answer->status > 299)
    return base::fail(message(client::api_error_from_response(answer->status, answer->text, request.url).describe()));
  auto doc = base::json::parse(answer->text);
  if (!doc) return base::fail(message(doc.error().message));
  const base::json::Value* version = doc->find("version");
  // A missing `version`, one that is not a string, such as the number 7, and a string without
  // usable numbers all end in the same failure below.
  auto numbers = version && version->is_string() ? parse_version_numbers(version->as_string()) : std::nullopt;
  if (!numbers) return base::fail(message("npm names no release of " + package));
  // The text is rebuilt from the three numbers, so nothing else the registry's string held is
  // passed on.
  return std::to_string((*numbers)[0]) + "." + std::to_string((*numbers)[1]) + "." + std::to_string((*numbers)[2]);
}

}  // namespace

std::optional<std::string_view> agent_tool_package(std::string_view agent) {
  if (agent == "claude") return "@anthropic-ai/claude-code";
  if (agent == "codex") return "@openai/codex";
  return std::nullopt;
}

std::optional<std::string_view> agent_tool_variable(std::string_view agent) {
  if (agent == "claude") return "CLAUDE_CODE_EXECUTABLE";
  if (agent == "codex") return "CODEX_PATH";
  return std::nullopt;
}

async::Task<base::Result<ToolRun>> check_agent_cli(std::string program, std::vector<std::string> args) {
  async::Command command = agent_cli_command({std::move(program), {}});
  command.args(std::move(args));
  std::filesystem::path home = base::user_home();
  // When no home folder is known, the tool runs in the temporary folder instead.
  command.current_dir(home.empty() ? std::filesystem::temp_directory_path() : home);
  // With null input a tool that asks a question reads end of file at once instead of waiting for
  // an answer until the limit. Both outputs are piped because `ToolRun` returns them.
  command.set_stdin(async::Stdio::null).set_stdout(async::Stdio::pipe).set_stderr(async::Stdio::pipe);
  auto run = co_await async::with_timeout(kToolLimit, run_tool(std::move(command)));
  // `run_tool` gives its own failures the kind `other`, so `timed_out` can only come from the
  // limit around it.
  if (!run && run.error().kind == ErrorKind::timed_out)
    co_return base::fail(message("The CLI check timed out. Try again or repair the installation."));
  co_return run;
}

std::string npm_registry_base() {
  // Trailing slashes are cut because `latest_version_of` adds its own; a base ending in one would
  // otherwise lead to `//left-pad/latest`.
  std::string base = base::env_var("OLVA_NPM_REGISTRY").value_or("https://registry.npmjs.org");
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

async::Task<base::Result<std::string>> npm_latest_version(std::string package) {
  co_return co_await async::blocking(&latest_version_of, std::move(package));
}

async::Task<std::optional<std::string>> newest_agent_release(std::string agent) {
  auto package = agent_tool_package(agent);
  // Leaves before any request is made, so agents without a package cost no network traffic.
  if (!package) co_return std::nullopt;
  auto version = co_await npm_latest_version(std::string(*package));
  if (!version) co_return std::nullopt;
  co_return std::move(*version);
}

}  // namespace olva::core::agents
