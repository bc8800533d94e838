/*
 * Signs an agent account in with a typed API key and out again, on this computer or on a named
 * agent machine. An absent `machine` means local file calls; otherwise the same step runs as a
 * small `sh` script there, with secrets and settings fed through standard input. For Claude, a
 * sign-in reads the settings, plans the change, saves the key, writes the settings and then asks
 * Claude for its status; a sign-out undoes the settings before the key and checks the status last.
 * Codex goes through its app-server instead and touches none of these files.
 */
#include "core/acp/agent_keys.h"

#include <filesystem>
#include <system_error>

#include "base/fs.h"
#include "base/json/parse.h"
#include "base/json/write.h"
#include "base/text.h"
#include "core/acp/launch.h"
#include "core/agents/agent_login.h"
#include "core/agents/codex_account.h"
#include "core/agents/connections.h"
#include "core/agents/machine_query.h"
#include "core/agents/usage_reading.h"
#include "core/common/shell_words.h"

namespace olva::core::acp {

namespace async = base::async;
namespace fs = std::filesystem;
namespace json = base::json;
using base::ErrorKind;

namespace {

base::Error message(std::string text) { return base::Error(ErrorKind::other, std::move(text)); }

// 4 << 20 is 4,194,304 bytes; it is the limit given to `wait_with_output`.
constexpr std::size_t kMaxOutput = 4 << 20;

// A run without an exit code is read as -1, so it cannot pass for a clean exit with code 0.
bool signed_in(const async::Output& run) {
  return agents::read_agent_login_state(true, run.status.code.value_or(-1), run.stdout_text) == agents::LoginState::signed_in;
}

}  // namespace

// The returned view points into `text`, so the caller must keep that text alive or copy the key.
// Space around the key is trimmed before the checks, so " abc " gives "abc", while "a b" and an
// empty text are refused.
base::Result<std::string_view> validate_api_key(std::string_view text) {
  std::string_view key = base::trim_unicode_space(text);
  bool ok = !key.empty() && key.size() <= 4096;
  // 0x21 to 0x7e is printable ASCII without the space, so control characters, line breaks and
  // bytes of non-ASCII letters all fail.
  for (char c : key) ok = ok && static_cast<unsigned char>(c) >= 0x21 && static_cast<unsigned char>(c) <= 0x7e;
  if (!ok) return base::fail(base::ErrorKind::invalid_input, "Enter a valid API key without spaces or line breaks");
  return key;
}

// Without a machine the arguments go to the program as they are, with no shell between. With one,
// everything becomes a single command line for that machine.
base::Result<async::Command> agent_launch_command(std::string program, std::vector<std::string> args,
                                                  const std::optional<std::string>& machine) {
  if (!machine) {
    async::Command command(std::move(program));
    command.args(std::move(args));
    return command;
  }
  // Each word is quoted on its own, so a whole script given after `-c` arrives as one argument and
  // its `$HOME` is expanded by the `sh` on the machine, not earlier.
  std::string line = common::quote_shell_argument(program);
  for (const auto& a : args) line += " " + common::quote_shell_argument(a);
  return agents::console_program_command(*machine, line);
}

// Succeeds whenever the program ran and its output was read, even if it exited with an error;
// callers must look at `status` themselves. `context` opens each error text.
async::Task<base::Result<async::Output>> run_command_output(async::Command command, std::string context) {
  // A null standard input keeps a program that asks a question from waiting for an answer nobody
  // can give.
  command.set_stdin(async::Stdio::null).set_stdout(async::Stdio::pipe).set_stderr(async::Stdio::pipe);
  auto child = command.spawn(co_await boost::asio::this_coro::executor);
  if (!child) {
    std::string why = child.error().kind == ErrorKind::not_found
                          ? fs::path(command.program()).filename().string() + " is not installed on this computer"
                          : child.error().message;
    co_return base::fail(message(context + ": " + why));
  }
  auto out = co_await child->wait_with_output(kMaxOutput);
  if (!out) co_return base::fail(message(context + ": " + out.error().message));
  co_return std::move(*out);
}

// Passes `input` through the pipe and not as an argument, so a key stays out of the process's
// argument list. Output is discarded, so after a successful start a failure is told by `sentence`
// alone.
async::Task<base::Result<void>> run_command_with_input(async::Command command, std::string input, std::string sentence) {
  command.set_stdin(async::Stdio::pipe).set_stdout(async::Stdio::null).set_stderr(async::Stdio::null);
  auto child = command.spawn(co_await boost::asio::this_coro::executor);
  if (!child) co_return base::fail(message(sentence + ": " + child.error().message));
  auto wrote = co_await async::write_all(*child->stdin_pipe(), input);
  // Closing the pipe gives the reader its end of input. The scripts' `cat` would otherwise keep
  // reading and the wait below would not end.
  child->stdin_pipe().reset();
  if (!wrote) co_return base::fail(message(sentence));
  auto status = co_await child->wait();
  if (!status || !status->success()) co_return base::fail(message(sentence));
  co_return base::Result<void>{};
}

base::Result<void> write_credential_file(const fs::path& path, std::string_view bytes) {
  // The folder has to exist before the write, because `create_parents` is off there; mode 0600
  // leaves the file to its owner.
  OLVA_TRY(base::ensure_private_dir(path.parent_path()));
  return base::write_file_atomic(path, bytes, base::AtomicWriteOptions{.mode = 0600, .create_parents = false});
}

async::Task<base::Result<void>> save_agent_api_key(std::string agent, std::string key, std::optional<std::string> machine) {
  fs::path path = OLVA_CO_TRY(agent_key_path(agent));
  if (!machine) {
    // The folders above the key are this user's; the key's own folder is private.
    if (auto made = base::create_dirs(path.parent_path().parent_path(), 0700); !made) co_return base::fail(std::move(made.error()));
    co_return write_credential_file(path, key);
  }
  // The temporary file sits in the destination folder so that `mv` is a rename and readers see the
  // old key or the whole new one. The byte count catches input that was cut short: for a 51-byte
  // key the test is `-eq 51`, and a mismatch ends the script under `set -e`, with the trap
  // deleting the temporary file. The size is taken here, before `key` is moved away below.
  const std::string script =
      R"SH(set -eu; umask 077; mkdir -p "$HOME/.olva/agent-keys"; file=$(mktemp "$HOME/.olva/agent-keys/.key.XXXXXX"); )SH"
      R"SH(trap 'rm -f "$file"' EXIT; cat > "$file"; test "$(wc -c < "$file")" -eq )SH" +
      std::to_string(key.size()) + R"SH(; mv -f "$file" "$HOME/.olva/agent-keys/)SH" + agent + "\"";
  auto command = agent_launch_command("sh", {"-c", script}, machine);
  if (!command) co_return base::fail(message("Could not save the API key on the agent machine: " + command.error().message));
  co_return co_await run_command_with_input(std::move(*command), std::move(key), "Could not save the API key on the agent machine");
}

// A missing settings file is not an error but an empty text, which `plan_claude_key_helper` takes
// as empty settings. Text that is not UTF-8 is refused.
async::Task<base::Result<std::string>> read_claude_settings(std::optional<std::string> machine) {
  constexpr const char* kCannot = "Could not read Claude's settings";
  if (!machine) {
    fs::path dir = OLVA_CO_TRY(agents::claude_config_dir(std::nullopt));
    auto text = base::read_file_if_exists(dir / "settings.json");
    if (!text || (*text && !base::is_valid_utf8(**text))) co_return base::fail(message(kCannot));
    co_return text->value_or(std::string());
  }
  // The script prints nothing and exits with 0 when the file is missing, while a failing `cat`
  // gives a bad exit status, so the two cases stay apart.
  auto command = agent_launch_command("sh", {"-c", R"SH(f="${CLAUDE_CONFIG_DIR:-$HOME/.claude}/settings.json"; [ ! -e "$f" ] || cat "$f")SH"}, machine);
  if (!command) co_return base::fail(message(std::string(kCannot) + ": " + command.error().message));
  auto run = OLVA_CO_TRY(co_await run_command_output(std::move(*command), kCannot));
  if (!run.status.success() || !base::is_valid_utf8(run.stdout_text)) co_return base::fail(message(kCannot));
  co_return std::move(run.stdout_text);
}

async::Task<base::Result<void>> write_claude_settings(std::string text, std::optional<std::string> machine) {
  constexpr const char* kCannot = "Could not update Claude's settings";
  if (!machine) {
    auto dir = agents::claude_config_dir(std::nullopt);
    if (!dir) co_return base::fail(std::move(dir.error()));
    if (!base::create_dirs(*dir, 0700) || !agents::write_file_atomically(*dir / "settings.json", text))
      co_return base::fail(message(kCannot));
    co_return base::Result<void>{};
  }
  // Works like the key script, with a temporary file, a byte count and a rename. It also stops
  // when settings.json is a symbolic link, since `mv` would replace the link itself with a plain
  // file.
  const std::string script =
      R"SH(set -eu; d="${CLAUDE_CONFIG_DIR:-$HOME/.claude}"; mkdir -p "$d"; test ! -L "$d/settings.json"; )SH"
      R"SH(f=$(mktemp "$d/.settings.XXXXXX"); trap 'rm -f "$f"' EXIT; cat > "$f"; test "$(wc -c < "$f")" -eq )SH" +
      std::to_string(text.size()) + R"SH(; mv -f "$f" "$d/settings.json")SH";
  auto command = agent_launch_command("sh", {"-c", script}, machine);
  if (!command) co_return base::fail(message(std::string(kCannot) + ": " + command.error().message));
  co_return co_await run_command_with_input(std::move(*command), std::move(text), kCannot);
}

// Returns the whole new settings text, or no value when the file should stay as it is. Nothing is
// written here, so a caller can learn of a refusal before it changes anything.
base::Result<std::optional<std::string>> plan_claude_key_helper(std::string_view text, bool sign_in) {
  json::Object settings;
  if (!base::trim_unicode_space(text).empty()) {
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) {
      // Unreadable settings stop a sign-in, but a sign-out just leaves them alone.
      if (sign_in) return base::fail(message("Claude's settings file is not valid JSON, so no API key was saved"));
      return std::optional<std::string>();
    }
    settings = std::move(parsed->as_object());
  }
  const json::Value* helper = settings.find("apiKeyHelper");
  // Only an exact match with our helper counts; a sign-out leaves a different helper in place, and
  // a sign-in refuses to replace one given as a string.
  const bool ours = helper && helper->is_string() && helper->as_string() == kClaudeKeyHelper;
  if (sign_in) {
    if (ours) return std::optional<std::string>();
    if (helper && helper->is_string())
      return base::fail(message(
          "Claude already takes its API key from a helper in its settings file. Remove that helper to use a key saved "
          "here."));
    settings.insert("apiKeyHelper", std::string(kClaudeKeyHelper));
  } else {
    if (!ours) return std::optional<std::string>();
    // The last member takes the removed member's place, as Claude's own settings writer does.
    std::vector<json::Member> members(settings.begin(), settings.end());
    // For members a, apiKeyHelper, b, c the result is a, c, b. When the helper is already last it
    // is simply dropped, which also avoids moving a member onto itself.
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members[i].key != "apiKeyHelper") continue;
      if (i + 1 != members.size()) members[i] = std::move(members.back());
      members.pop_back();
      break;
    }
    settings = json::Object(std::move(members));
  }
  return std::optional<std::string>(json::write_pretty(json::Value(std::move(settings))));
}

// `answers` is held by reference across suspensions, so it must outlive the task.
async::Task<base::Result<void>> sign_in_with_api_key(std::string agent, std::optional<std::string> machine,
                                                     std::optional<agents::ProgressSender> progress,
                                                     agents::AnswerReceiver& answers) {
  agents::send_sign_in_progress(progress, agents::progress::ApiKey{});
  auto typed = co_await answers.recv();
  if (!typed) co_return base::fail(message("Sign-in cancelled"));
  std::string key(OLVA_CO_TRY(validate_api_key(*typed)));
  agents::send_sign_in_progress(progress, agents::progress::Checking{});
  if (agent == "codex") {
    auto command = machine ? agent_launch_command("codex", {"app-server"}, machine)
                           : agents::agent_connection_command("codex", {"app-server"}, std::nullopt);
    if (!command) co_return base::fail(std::move(command.error()));
    OLVA_CO_TRY(co_await agents::run_codex_account_operation(std::move(*command), agents::codex_op::SaveApiKey{key},
                                                             std::nullopt));
    co_return base::Result<void>{};
  }
  std::string settings = OLVA_CO_TRY(co_await read_claude_settings(machine));
  // Planned before the key is saved, so a refusal leaves no key behind. The key is then stored
  // before the settings start naming the helper.
  auto plan = OLVA_CO_TRY(plan_claude_key_helper(settings, true));
  OLVA_CO_TRY(co_await save_agent_api_key("claude", std::move(key), machine));
  if (plan) OLVA_CO_TRY(co_await write_claude_settings(std::move(*plan), machine));
  auto status = OLVA_CO_TRY(agents::agent_connection_command("claude", {"auth", "status"}, std::nullopt, machine));
  auto run = OLVA_CO_TRY(co_await run_command_output(std::move(status), "Could not verify Claude's API key"));
  // The saved key and the changed settings stay in place when this check fails.
  if (!signed_in(run)) co_return base::fail(message("Claude saved the API key but does not report it as its sign-in"));
  co_return base::Result<void>{};
}

async::Task<base::Result<void>> sign_out_agent_account(std::string agent, std::optional<std::string> connection,
                                                       std::optional<std::string> machine) {
  if (agent == "codex") {
    auto command = OLVA_CO_TRY(agents::agent_connection_command("codex", {"app-server"}, connection, machine));
    OLVA_CO_TRY(co_await agents::run_codex_account_operation(std::move(command), agents::codex_op::SignOut{}, std::nullopt));
    co_return base::Result<void>{};
  }
  if (agent != "claude") co_return base::fail(message("Olva cannot sign out of " + agent + " automatically"));
  if (!connection) {
    // A connection keeps its own account folder: only the machine's own account has our key.
    std::string settings = OLVA_CO_TRY(co_await read_claude_settings(machine));
    // The helper setting goes before the key file, the reverse of the sign-in, so the settings do
    // not name our helper once its key is gone.
    if (auto plan = OLVA_CO_TRY(plan_claude_key_helper(settings, false)))
      OLVA_CO_TRY(co_await write_claude_settings(std::move(*plan), machine));
    constexpr const char* kCannot = "Could not remove Claude's saved API key";
    if (machine) {
      auto command = agent_launch_command("sh", {"-c", R"SH(rm -f "$HOME/.olva/agent-keys/claude")SH"}, machine);
      if (!command) co_return base::fail(message(std::string(kCannot) + ": " + command.error().message));
      auto run = OLVA_CO_TRY(co_await run_command_output(std::move(*command), kCannot));
      if (!run.status.success()) co_return base::fail(message(kCannot));
    } else {
      fs::path path = OLVA_CO_TRY(agent_key_path("claude"));
      std::error_code ec;
      fs::remove(path, ec);
      // `fs::remove` sets no error for a file that does not exist, so signing out without a saved
      // key succeeds, as `rm -f` does on a machine.
      if (ec) co_return base::fail(message(kCannot));
    }
  }
  auto logout = OLVA_CO_TRY(agents::agent_connection_command("claude", {"auth", "logout"}, connection, machine));
  auto out = OLVA_CO_TRY(co_await run_command_output(std::move(logout), "Could not sign out of Claude"));
  if (!out.status.success()) co_return base::fail(message("Claude could not remove its saved login on this machine"));
  auto status = OLVA_CO_TRY(agents::agent_connection_command("claude", {"auth", "status"}, connection, machine));
  auto run = OLVA_CO_TRY(co_await run_command_output(std::move(status), "Could not verify Claude sign-out"));
  // Requires a definite signed-out reading; testing for "not signed in" would let an unknown state
  // pass as success.
  if (agents::read_agent_login_state(true, run.status.code.value_or(-1), run.stdout_text) != agents::LoginState::signed_out)
    co_return base::fail(message(
        "Claude still reports an active or unknown login. Check credentials supplied by the machine's environment."));
  co_return base::Result<void>{};
}

}  // namespace olva::core::acp
