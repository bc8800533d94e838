#pragma once
// API keys an agent runs on, and signing the Claude and Codex tools in with one or out of their
// accounts: the saved key files (`<home>/.olva/agent-keys/<agent>`, private to the user), the API-key
// helper this system sets in Claude's `settings.json`, and the vendor tools' own logout. Each works
// on this computer or on a machine over `ssh`, where data goes to a script on standard input,
// never on its command line.

#include <optional>
#include <string>
#include <string_view>

#include "base/async/child.h"
#include "base/async/runtime.h"
#include "base/result.h"
#include "core/agents/sign_in_progress.h"

namespace olva::core::acp {

/// The helper command this system sets for Claude: it prints the saved key.
inline constexpr std::string_view kClaudeKeyHelper = R"(cat "$HOME/.olva/agent-keys/claude")";

/// The trimmed key when it is 1 to 4096 printable ASCII bytes without spaces; else "Enter a valid
/// API key without spaces or line breaks".
base::Result<std::string_view> validate_api_key(std::string_view text);

/// A program with its arguments here, or on the machine over `ssh`.
base::Result<base::async::Command> agent_launch_command(std::string program, std::vector<std::string> args,
                                                        const std::optional<std::string>& machine);

/// Runs the command with empty input and collects its exit code and output; a start or read
/// failure is "<context>: <why>".
base::async::Task<base::Result<base::async::Output>> run_command_output(base::async::Command command, std::string context);

/// Runs the command with `input` on its standard input; anything but exit code 0 is `sentence`
/// (a start failure adds ": <why>").
base::async::Task<base::Result<void>> run_command_with_input(base::async::Command command, std::string input,
                                                             std::string sentence);

/// Writes a file only its owner can read, in a private folder, replacing it in one step.
base::Result<void> write_credential_file(const std::filesystem::path& path, std::string_view bytes);

/// Saves the key where the agent's launch finds it, here or on the machine.
base::async::Task<base::Result<void>> save_agent_api_key(std::string agent, std::string key,
                                                         std::optional<std::string> machine);

/// Claude's `settings.json` here or on the machine; the empty text when there is none.
base::async::Task<base::Result<std::string>> read_claude_settings(std::optional<std::string> machine);
base::async::Task<base::Result<void>> write_claude_settings(std::string text, std::optional<std::string> machine);

/// How `settings.json` changes so that Claude takes (sign-in) or stops taking (sign-out) its key
/// from this system's helper: none for no change, else the whole new text.
base::Result<std::optional<std::string>> plan_claude_key_helper(std::string_view text, bool sign_in);

/// Asks for an API key (`ApiKey`), then makes the agent use it: Codex through its app server's
/// key sign-in, Claude through the key file and helper, confirmed by `claude auth status`.
base::async::Task<base::Result<void>> sign_in_with_api_key(std::string agent, std::optional<std::string> machine,
                                                           std::optional<agents::ProgressSender> progress,
                                                           agents::AnswerReceiver& answers);

/// Signs the Claude or Codex tool out (through the saved connection when given) and verifies it;
/// Claude's own account also loses this system's key and helper.
base::async::Task<base::Result<void>> sign_out_agent_account(std::string agent, std::optional<std::string> connection,
                                                             std::optional<std::string> machine);

}  // namespace olva::core::acp
