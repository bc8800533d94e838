/*
 * Finds helper programs on disk and builds the tool server entries an agent is given. The browser
 * entry depends just on the running program's own file name. The computer-control entry needs a
 * driver found in tool_search_dirs() and, where a desktop helper is installed, a child process run
 * to ask whether the session is running. Failures on the way lead to no entry, not to an error for
 * the caller.
 */
#include "core/acp/tools.h"

#include <algorithm>

#include "base/json/record.h"
#include "base/log/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "core/acp/agent_command.h"

namespace olva::core::acp {

namespace fs = std::filesystem;
namespace async = base::async;

using pane::protocol::DesktopStatus;

// Reads a link that Linux provides. Where it cannot be read the result is empty, and
// browser_tool_servers() then offers nothing.
std::optional<fs::path> running_program_path() {
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return self;
}

std::vector<olva::acp::McpServer> browser_tool_servers(const fs::path& endpoint,
                                                      const std::optional<fs::path>& running_program) {
  if (!running_program) return {};
  // The entry starts this same executable again with `--mcp-bridge`, so a differently named
  // program that contains this code must not be offered.
  auto name = running_program->filename().string();
  if (name != "olva" && name != "olva.exe") return {};
  olva::acp::McpServerStdio entry;
  entry.name = "olva-browser";
  entry.command = running_program->string();
  entry.args = {"--mcp-bridge", base::valid_utf8(endpoint.string())};
  return {olva::acp::McpServer(std::move(entry))};
}

// The order is the priority, as find_tool_in_dirs() takes the first match: the fixed folders win
// over `PATH` here.
std::vector<std::string> tool_search_dirs() {
  std::vector<std::string> dirs;
  if (auto bin = base::env_var("XDG_BIN_HOME")) dirs.push_back(*bin);
  if (auto local = base::env_var("LOCALAPPDATA")) dirs.push_back((fs::path(*local) / "Programs" / "Olva" / "bin").string());
  dirs.push_back((base::data_dir() / "node" / "bin").string());
  for (const char* d : {"/opt/homebrew/bin", "/usr/local/bin", "/home/linuxbrew/.linuxbrew/bin", "/usr/bin"})
    dirs.emplace_back(d);
  for (auto& d : path_folders(base::env_var("PATH"))) dirs.push_back(std::move(d));
  // Drops neighbouring repeats only: A, A, B, A becomes A, B, A. A later repeat cannot change
  // which file is found first, whereas sorting to remove it would change the priority.
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  return dirs;
}

std::vector<std::string> agent_program_search_path() {
  auto dirs = path_folders(base::env_var("PATH"));
  for (auto& d : tool_search_dirs()) dirs.push_back(std::move(d));
  return dirs;
}

std::optional<fs::path> find_tool_in_dirs(const std::vector<std::string>& folders, std::string_view name) {
  for (const auto& folder : folders) {
    // Joining an empty folder with the name gives a bare relative path, which would be looked up
    // in the current directory.
    if (folder.empty()) continue;
    fs::path candidate = fs::path(folder) / name;
    std::error_code ec;
    // The error-code forms do not throw on a file system error, so a folder that cannot be
    // examined counts as a miss and the search goes on.
    if (fs::exists(candidate, ec) && !fs::is_directory(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

// The exit status is checked first: a failed request is explained by its standard error, and its
// standard output is not parsed.
base::Result<DesktopStatus> read_desktop_status_reply(const async::Output& output) {
  if (!output.status.success())
    return base::fail(base::ErrorKind::other,
                      "Desktop request failed: " + std::string(base::trim_unicode_space(base::valid_utf8(output.stderr_text))));
  auto status = base::json::read<DesktopStatus>(base::valid_utf8(output.stdout_text));
  if (!status)
    return base::fail(base::ErrorKind::parse, "The machine returned an invalid desktop status: " + status.error().message);
  return *status;
}

async::Task<std::optional<olva::acp::McpServer>> offer_computer_control() {
  auto dirs = tool_search_dirs();
  auto driver = find_tool_in_dirs(dirs, "cua-driver");
  if (!driver) co_return std::nullopt;
  olva::acp::McpServerStdio entry;
  entry.name = "cua";
  entry.command = driver->string();
  entry.args = {"mcp", "--direct"};
  entry.env = {{"CUA_DRIVER_RS_TELEMETRY_ENABLED", "false", std::nullopt},
               {"CUA_DRIVER_RS_UPDATE_CHECK", "false", std::nullopt}};
  auto desktop = find_tool_in_dirs(dirs, "olva-desktop");
  // With no helper to ask, the driver is offered unchecked.
  if (!desktop) co_return olva::acp::McpServer(std::move(entry));
  // A starting value that both branches below replace, so its empty message never reaches the log.
  base::Result<DesktopStatus> judged = base::fail(base::ErrorKind::other, "");
  auto child = async::Command(desktop->string())
                   .arg("status")
                   .set_stdin(async::Stdio::null)
                   .set_stdout(async::Stdio::pipe)
                   .set_stderr(async::Stdio::pipe)
                   .spawn(co_await boost::asio::this_coro::executor);
  if (!child) {
    judged = base::fail(base::ErrorKind::other,
                        "Could not contact the desktop: " + lookup_program_with_hint(desktop->string(), child.error()));
  } else {
    auto output = co_await child->wait_with_output(1u << 20);
    judged = output ? read_desktop_status_reply(*output)
                    : base::Result<DesktopStatus>(base::fail(
                          base::ErrorKind::other,
                          "Could not contact the desktop: " + lookup_program_with_hint(desktop->string(), output.error())));
  }
  // Covers a helper that could not be started, one whose output could not be collected, a failing
  // exit status and an unreadable reply; each brings its own message.
  if (!judged) {
    std::string warning = "Computer control is not offered: " + judged.error().message;
    OLVA_WARN("olva_core::acp", warning);
    co_return std::nullopt;
  }
  // A desktop that answers but is not running is an ordinary state, so nothing is logged.
  if (!std::holds_alternative<pane::protocol::desktop_status::Running>(*judged)) co_return std::nullopt;
  co_return olva::acp::McpServer(std::move(entry));
}

}  // namespace olva::core::acp
