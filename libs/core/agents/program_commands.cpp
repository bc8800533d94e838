/*
 * Finds programs and prepares the commands that start them. Two folder lists are built on the
 * entries of `PATH`: one for agent programs and a wider one for installers. `find_program_in_dirs`
 * does the lookups, and `join_search_path` turns a list back into a child's `PATH`.
 */
#include "core/agents/program_commands.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/async/timer.h"
#include "base/paths.h"

namespace olva::core::agents {

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> path_entries() {
  std::vector<fs::path> out;
  auto path = base::env_var("PATH");
  if (!path) return out;
  // Empty entries are skipped, so "/a::/b" gives `/a` and `/b`; the current folder, which an empty
  // entry stands for in a shell, is not searched.
  for (std::size_t i = 0; i <= path->size();) {
    std::size_t colon = path->find(':', i);
    if (colon == std::string::npos) colon = path->size();
    if (colon > i) out.emplace_back(path->substr(i, colon - i));
    i = colon + 1;
  }
  return out;
}

bool is_file(const fs::path& p) {
  // `stat` follows links, so a link to a program is found and a broken link is not.
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

fs::path working_folder() {
  fs::path home = base::user_home();
  if (!home.empty()) return home;
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  return ec ? fs::path("/") : temp;
}

}  // namespace

fs::path agent_tools_prefix() { return base::data_dir() / "agent-tools"; }

std::vector<fs::path> agent_program_search_path() {
  std::vector<fs::path> out = path_entries();
  out.push_back(agent_tools_prefix() / "bin");
  return out;
}

std::vector<fs::path> tool_search_dirs() {
  std::vector<fs::path> candidates;
  if (auto bin = base::env_var("XDG_BIN_HOME")) candidates.emplace_back(*bin);
  candidates.push_back(base::data_dir() / "node" / "bin");
  for (const char* folder : {"/opt/homebrew/bin", "/usr/local/bin", "/home/linuxbrew/.linuxbrew/bin", "/usr/bin"})
    candidates.emplace_back(folder);
  for (auto& entry : path_entries()) candidates.push_back(std::move(entry));
  std::vector<fs::path> out;
  // Just neighbours are compared: `/usr/bin` ends the fixed list, so a `PATH` that starts with it
  // adds nothing, while a repeat further on stays.
  for (auto& c : candidates)
    if (out.empty() || out.back() != c) out.push_back(std::move(c));
  return out;
}

std::optional<fs::path> find_program_in_dirs(std::string_view name, const std::vector<fs::path>& folders) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    // A path that names no file ends the lookup here, without trying the folders.
    if (is_file(fs::path(name))) return fs::path(name);
    return std::nullopt;
  }
  for (const auto& folder : folders)
    if (is_file(folder / name)) return folder / name;
  return std::nullopt;
}

std::optional<fs::path> find_program_in_path(std::string_view name) { return find_program_in_dirs(name, path_entries()); }

std::optional<std::string> join_search_path(const std::vector<fs::path>& folders) {
  std::string out;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const std::string& text = folders[i].native();
    // One folder with a colon would be read back as two, so the whole join is refused and the
    // callers leave the child's `PATH` as it was.
    if (text.find(':') != std::string::npos || text.find('"') != std::string::npos) return std::nullopt;
    out += (i ? ":" : "") + text;
  }
  return out;
}

base::async::Command agent_cli_command(const ProgramCommand& program) {
  base::async::Command command(program.program.string());
  command.args(program.args);
  command.env_remove("CLAUDECODE");
  // With leading arguments, such as an interpreter's script, the child's `PATH` is left alone.
  if (program.args.empty())
    if (auto joined = join_search_path(agent_program_search_path())) command.env("PATH", *joined);
  return command;
}

base::async::Command agent_installer_command(std::string program) {
  base::async::Command command(std::move(program));
  command.env_remove("CLAUDECODE");
  command.current_dir(working_folder());
  if (auto joined = join_search_path(tool_search_dirs())) command.env("PATH", *joined);
  return command;
}

base::async::Task<base::Result<base::async::Child>> spawn_retrying_busy(base::async::Command command) {
  const auto executor = co_await boost::asio::this_coro::executor;
  // The counter allows 26 starts with 25 pauses of 20 milliseconds, about half a second; after
  // that the busy error itself is returned, and other errors return at once.
  for (int retries = 25;; --retries) {
    auto child = command.spawn(executor);
    if (child || child.error().os_error != ETXTBSY || retries == 0) co_return child;
    co_await base::async::sleep(std::chrono::milliseconds(20));
  }
}

bool system_agents_mode() {
  std::error_code ec;
  // The error code overload makes a failed check count as "not there" instead of throwing.
  if (fs::exists("/etc/NIXOS", ec)) return true;
  // An unset variable compares unequal, and so does another value such as "true".
  return base::env_var("OLVA_SYSTEM_AGENTS") == std::optional<std::string>("1");
}

std::optional<std::string_view> adapter_tool_variable(std::string_view adapter) {
  if (adapter == "codex-acp") return "CODEX_PATH";
  if (adapter == "claude-agent-acp") return "CLAUDE_CODE_EXECUTABLE";
  return std::nullopt;
}

}  // namespace olva::core::agents
