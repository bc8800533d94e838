/*
 * Turns a configured command line into a server description and words the failures of starting or
 * ending a program. A line is read either as JSON or as shell words, whose leading assignments
 * become the environment. When a start fails, the search path is walked again to tell a program
 * that is absent from one that is there but would not run. The functions share no state.
 */
#include "core/acp/agent_command.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "base/paths.h"
#include "base/text.h"
#include "core/common/shell_words.h"

namespace olva::core::acp {

namespace fs = std::filesystem;
using olva::acp::EnvVariable;
using olva::acp::McpServer;
using olva::acp::McpServerStdio;

base::Result<std::vector<std::string>> split_shell_words(std::string_view text) {
  return common::split_shell_words(text);
}

namespace {

// Splits at the first `=`, so `A_1=x=y` gives `A_1` and `x=y`, while `=x` and `1A=x` are not
// assignments. The outputs are views into `word` and are set only on true.
bool is_env_word(std::string_view word, std::string_view& name, std::string_view& value) {
  auto eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  auto head = word.substr(0, eq);
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(head[0])) return false;
  for (char c : head)
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  name = head;
  value = word.substr(eq + 1);
  return true;
}

}  // namespace

base::Result<McpServer> read_agent_command(std::string_view command_line) {
  auto text = base::trim_unicode_space(command_line);
  if (text.empty()) return base::fail(base::ErrorKind::invalid_input, "Arguments cannot be empty");
  // Decided after trimming, so a shell command can never begin with an unquoted brace.
  if (text.front() == '{') {
    auto server = base::json::read<McpServer>(text);
    if (!server) return base::fail(base::ErrorKind::parse, "Failed to parse JSON: " + server.error().message);
    return std::move(*server);
  }
  auto words = split_shell_words(text);
  if (!words) return base::fail(base::ErrorKind::parse, "Failed to parse command: " + words.error().message);
  if (words->empty()) return base::fail(base::ErrorKind::invalid_input, "Arguments cannot be empty");
  McpServerStdio stdio;
  std::size_t i = 0;
  // Stops at the first word that is no assignment: `A=1 run B=2` gives A to the environment, `run`
  // as the command and `B=2` as an argument.
  for (; i < words->size(); ++i) {
    std::string_view name, value;
    if (!is_env_word((*words)[i], name, value)) break;
    stdio.env.push_back(EnvVariable{std::string(name), std::string(value), std::nullopt});
  }
  // Also guards the index below, which needs a word left at `i`.
  if (i == words->size())
    return base::fail(base::ErrorKind::invalid_input, "No command found (only environment variables provided)");
  stdio.command = (*words)[i];
  stdio.args.assign(words->begin() + static_cast<std::ptrdiff_t>(i) + 1, words->end());
  // Empty for a command ending in a slash; that case and a name that is not valid UTF-8 fall back
  // to "agent".
  auto file = fs::path(stdio.command).filename().string();
  stdio.name = !file.empty() && base::is_valid_utf8(file) ? file : "agent";
  return McpServer(std::move(stdio));
}

// Empty parts are kept: `a::b` gives three folders, and a set but empty value gives one empty
// folder, unlike an unset one.
std::vector<std::string> path_folders(const std::optional<std::string>& path) {
  std::vector<std::string> out;
  if (!path) return out;
  std::size_t start = 0;
  for (;;) {
    auto colon = path->find(':', start);
    out.push_back(path->substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return out;
}

std::optional<std::string> find_on_path(std::string_view name, const std::vector<std::string>& folders) {
  for (const auto& folder : folders) {
    // An empty folder stands for the current directory, as is the custom for `PATH`.
    fs::path candidate = fs::path(folder.empty() ? "." : folder) / name;
    std::error_code ec;
    // Both tests are needed, since a directory can pass the execute check too. With `ec` a folder
    // that cannot be read counts as no match and does not throw.
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

namespace {

// Falls back to the whole text when nothing is left, as for a path ending in a slash or a file
// named just `.exe`.
std::string shown_name(std::string_view program) {
  std::string name = fs::path(program).filename().string();
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  return name.empty() ? std::string(program) : name;
}

}  // namespace

std::string lookup_program_with_hint(std::string_view program, const base::Error& error) {
  std::string name = shown_name(program);
  // A program given with a slash is not looked up on the search path, so its failure gets the
  // general text. So does a bare name that is found there, since not_found can also come from a
  // script's missing interpreter.
  bool bare = program.find('/') == std::string_view::npos;
  if (error.kind == base::ErrorKind::not_found && bare &&
      !find_on_path(program, path_folders(base::env_var("PATH")))) {
    if (name == "git") return "git is not installed on this computer. Install https://git-scm.com/downloads";
    if (name == "codex" || name == "claude") {
      std::string tool = name == "codex" ? "Codex" : "Claude";
      return "Agent support needs installation or repair. " + tool +
             " is not installed on this computer, or its configured launcher is missing: install it in "
             "Settings \xE2\x86\x92 Agents, or repair its configured path.";
    }
    return name + " is not installed on this computer";
  }
  return "Could not run " + name + ": " + base::os_error_text(error);
}

std::string exit_status_text(const base::async::ExitStatus& status) {
  if (status.code) {
    // The unsigned view exposes the top bit of negative codes: -1 is shown as 0xffffffff, while 3
    // stays decimal.
    auto code = static_cast<std::uint32_t>(*status.code);
    if (code & 0x80000000u) {
      char buf[24];
      std::snprintf(buf, sizeof buf, "0x%x", code);
      return std::string("exit code: ") + buf;
    }
    return "exit code: " + std::to_string(*status.code);
  }
  if (status.signal) return "signal: " + std::to_string(*status.signal);
  return "exit code: unknown";
}

}  // namespace olva::core::acp
