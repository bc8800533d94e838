/*
 * Turns a typed command or a code block into a program with arguments, without starting anything.
 * Typed commands go to /bin/sh here or to the login's shell over ssh. Code blocks pass through
 * three steps: the tag gives a shell, the shell gives its arguments, and the chat's place decides
 * between a local run and a remote script. Both remote ways end in the same ssh builder, which
 * checks the destination.
 */
#include "core/conversation/chat_shell.h"

#include <sys/stat.h>

#include <filesystem>

#include "base/paths.h"
#include "base/text.h"
#include "crypto/encoding.h"
#include "core/common/errors.h"
#include "core/common/shell_words.h"

namespace olva::core::conversation {

std::string remote_shell_line(std::string_view command, std::optional<std::string_view> folder) {
  // The "--" lets a folder name begin with a dash, and the "&&" below keeps the command from
  // running in the wrong folder when cd fails.
  std::string line = folder ? "cd -- " + common::quote_shell_argument(*folder) : std::string("cd");
  line += " && exec \"${SHELL:-/bin/sh}\" -c ";
  line += common::quote_shell_argument(command);
  return line;
}

base::Result<PreparedRun> ssh_shell_run(std::string_view destination, std::string line) {
  if (destination.starts_with("wexel:"))
    return base::fail(common::error_from_text("Reconnect to this machine before running shell commands."));
  // A destination that ssh would read as an option could change what it runs.
  if (destination.empty() || destination.front() == '-')
    return base::fail(common::error_from_text("This machine's address cannot be used to run shell commands."));
  PreparedRun run;
  run.program = "ssh";
  run.arguments = {"-tt"};
  // No option may leave ssh waiting for an answer: batch mode asks for no password, and an unknown
  // host key is refused. With 15 seconds between probes and 2 unanswered ones allowed, a dead
  // connection ends after about 30 seconds.
  for (const char* option : {"BatchMode=yes", "StrictHostKeyChecking=yes", "ConnectTimeout=5",
                             "ServerAliveInterval=15", "ServerAliveCountMax=2", "ControlMaster=no",
                             "ControlPath=none", "LogLevel=ERROR"}) {
    run.arguments.emplace_back("-o");
    run.arguments.emplace_back(option);
  }
  run.arguments.emplace_back("--");
  run.arguments.emplace_back(destination);
  // The line stays one argument here; the remote login shell splits it into words, so it must
  // already be quoted.
  run.arguments.push_back(std::move(line));
  return run;
}

base::Result<PreparedRun> prepare_chat_shell_command(std::string_view command,
                                                     std::optional<std::string_view> folder,
                                                     std::optional<std::string_view> ssh_address) {
  std::string_view trimmed = base::trim_unicode_space(command);
  if (trimmed.empty()) return base::fail(common::error_from_text("there is no command to run"));
  // No working folder is set for the ssh run, because the remote line does its own cd.
  if (ssh_address) return ssh_shell_run(*ssh_address, remote_shell_line(trimmed, folder));
  PreparedRun run;
  run.program = "/bin/sh";
  run.arguments = {"-c", std::string(trimmed)};
  if (folder) run.working_folder = std::string(*folder);
  return run;
}

namespace {

std::string base64_of(std::string_view bytes) {
  return crypto::base64_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), true);
}

// Quoted for a POSIX shell always, also a word that needs no quoting.
std::string single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // A single quote cannot stand inside single quotes, so the text is closed, an escaped quote
    // added and the text reopened: it's becomes 'it'\''s'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

}  // namespace

std::vector<std::string> shell_arguments(std::string_view shell, std::string_view command) {
  if (shell == "fish") return {"--no-config", "-c", std::string(command)};
  if (shell == "nu") return {"--no-config-file", "-c", std::string(command)};
  if (shell == "pwsh") {
    std::string utf16;
    for (std::size_t i = 0; i < command.size();) {
      char32_t cp = 0xFFFD;
      std::size_t len = base::utf8_char_at(command, i, cp);
      // An unreadable byte is skipped alone and becomes U+FFFD, so the loop moves on whatever the
      // input.
      i += len == 0 ? 1 : len;
      if (len == 0) cp = 0xFFFD;
      auto unit = [&](char16_t u) {
        // Low byte first, as UTF-16LE wants.
        utf16.push_back(static_cast<char>(u & 0xFF));
        utf16.push_back(static_cast<char>(u >> 8));
      };
      // Code points above U+FFFF need a surrogate pair. U+1F600 less 0x10000 is 0xF600, whose
      // upper bits 0x3D give 0xD83D and lower bits 0x200 give 0xDE00.
      if (cp >= 0x10000) {
        cp -= 0x10000;
        unit(static_cast<char16_t>(0xD800 + (cp >> 10)));
        unit(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
      } else {
        unit(static_cast<char16_t>(cp));
      }
    }
    return {"-NoProfile", "-NonInteractive", "-EncodedCommand", base64_of(utf16)};
  }
  return {"-c", std::string(command)};
}

std::optional<std::string> find_shell_program(std::string_view shell, const std::vector<std::string>& tool_dirs) {
  std::vector<std::string> folders = tool_dirs;
  if (const auto home = base::user_home(); !home.empty()) folders.push_back((home / ".cargo" / "bin").string());
  for (const char* f : {"/opt/homebrew/bin", "/usr/local/bin", "/bin", "/usr/bin"}) folders.emplace_back(f);
  std::vector<std::string> names{std::string(shell)};
  if (shell == "pwsh") names.emplace_back("powershell");
  // Names form the outer loop, so "pwsh" in the last folder still beats "powershell" in the first.
  for (const auto& name : names) {
    for (const auto& folder : folders) {
      const auto candidate = std::filesystem::path(folder) / name;
      // stat follows links, which is why a link to a folder is skipped like the folder itself.
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return base::valid_utf8(candidate.string());
    }
  }
  return std::nullopt;
}

base::Result<PreparedRun> remote_shell_command(std::string_view program, const std::vector<std::string>& arguments,
                                               std::optional<std::string_view> folder, std::string_view machine) {
  // The extra folders come after the machine's own PATH, so its own programs are found first.
  // $HOME is left for the remote shell to expand.
  std::string script =
      "PATH=\"$PATH:$HOME/.local/bin:$HOME/.cargo/bin:/opt/homebrew/bin:/usr/local/bin:/run/current-system/sw/bin\"; "
      "export PATH; ";
  script += folder ? "cd -- " + single_quoted(*folder) : std::string("cd");
  script += " && exec " + single_quoted(program) + " ";
  for (std::size_t i = 0; i < arguments.size(); ++i) script += (i ? " " : "") + single_quoted(arguments[i]);
  // Login shells differ in their quoting rules, so the script's quotes must not reach them. Base64
  // text holds no quote, blank or dollar sign and fits inside the single-quoted argument; /bin/sh
  // then decodes and evaluates it.
  std::string line = "exec /bin/sh -c 'eval \"$(printf %s " + base64_of(script) + " | base64 -d)\"'";
  return ssh_shell_run(machine, std::move(line));
}

std::optional<std::string> code_block_shell(std::string_view tag) {
  // Only ASCII letters are lowered, so " PowerShell " becomes "powershell" and gives "pwsh".
  std::string t(base::trim_unicode_space(tag));
  for (auto& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  if (t == "sh" || t == "shell") return "sh";
  if (t == "bash" || t == "zsh" || t == "ksh" || t == "fish") return t;
  if (t == "nu" || t == "nushell") return "nu";
  if (t == "pwsh" || t == "powershell" || t == "ps1") return "pwsh";
  return std::nullopt;
}

base::Result<PreparedRun> shell_run_for_chat(std::string_view shell, std::vector<std::string> arguments,
                                             const ChatPlace& place, const std::vector<std::string>& tool_dirs) {
  if (!place.machine) {
    PreparedRun run;
    // A shell that is not found keeps its bare name, so this step does not fail and finding it is
    // left to the start of the program.
    run.program = find_shell_program(shell, tool_dirs).value_or(std::string(shell));
    run.arguments = std::move(arguments);
    run.working_folder = place.folder;
    return run;
  }
  // The two optional layers differ: nothing reported yet is refused, while a report of no folder
  // runs in the remote home folder.
  if (!place.remote_folder)
    return base::fail(common::error_from_text(
        "This remote chat does not report its working directory. Reopen it before running commands."));
  const auto& folder = *place.remote_folder;
  return remote_shell_command(shell, arguments, folder ? std::optional<std::string_view>(*folder) : std::nullopt,
                              *place.machine);
}

base::Result<PreparedRun> code_block_run(std::string_view tag, std::string_view code, const ChatPlace& place,
                                         const std::vector<std::string>& tool_dirs) {
  const auto shell = code_block_shell(tag);
  if (!shell) return base::fail(common::error_from_text("This code block is not a supported shell command"));
  // Program arguments end at the first NUL, so a command holding one would be cut short. Trimming
  // is only for the test; the code is passed on unchanged.
  if (base::trim_unicode_space(code).empty() || code.find('\0') != std::string_view::npos)
    return base::fail(common::error_from_text("This code block does not contain a runnable command"));
  return shell_run_for_chat(*shell, shell_arguments(*shell, code), place, tool_dirs);
}

}  // namespace olva::core::conversation
