/*
 * Starts a child process and drives one account operation over its pipes as a small state machine
 * keyed by request id. Id 0 is the handshake, 1 an account read, 2 a login start, 3 a logout and 4
 * a rate limit read. The answer to one request decides the next request or ends the call, and a
 * device sign-in also waits for a login notification before it reads the account again. Meanwhile
 * a separate task drains the error output, so that its last line can explain an early stop.
 */
#include "core/agents/codex_account.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include <filesystem>

#include "base/async/oneshot.h"
#include "base/async/task_set.h"
#include "base/async/timer.h"
#include "base/json/parse.h"
#include "base/json/write.h"
#include "base/text.h"
#include "base/version.h"
#include "core/agents/agent_login.h"

namespace olva::core::agents {

namespace async = base::async;
namespace json = base::json;
using base::ErrorKind;

namespace {

base::Error message(std::string text) { return base::Error(ErrorKind::other, std::move(text)); }

// 4 MiB, or 4,194,304 bytes, of text still waiting for its newline. The check comes before a read,
// so the buffer can pass the limit by up to one read of 8192 bytes.
constexpr std::size_t kMaxLine = 4 << 20;

/// Newline-ended lines of a pipe through an 8 KiB buffer, each bounded in size.
class PipeLines {
 public:
  // Keeps only a reference, so the pipe must outlive the reader.
  explicit PipeLines(async::Child::Pipe& pipe) : pipe_(pipe) {}
  /// The next line without its ending; none at the end of the stream.
  async::Task<base::Result<std::optional<std::string>>> next() {
    // Buffered lines go out first, then the end of the stream is handled, and only then is more
    // read. Several lines that arrive in one read are thus returned one per call.
    for (;;) {
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        co_return std::optional<std::string>(std::move(line));
      }
      if (ended_) {
        if (pending_.empty()) co_return std::optional<std::string>();
        // A last line without a newline still counts as a line. The exchange empties the buffer,
        // so the following call reports the end.
        co_return std::optional<std::string>(std::exchange(pending_, {}));
      }
      if (pending_.size() > kMaxLine) co_return base::fail(message("the line is too long"));
      char buf[8192];
      boost::system::error_code ec;
      std::size_t n = co_await pipe_.async_read_some(boost::asio::buffer(buf),
                                                     boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      // Bytes are kept before the error code is looked at, so nothing that came with the error is
      // lost.
      pending_.append(buf, n);
      // Cancellation is thrown, not returned, so that an abandoned call unwinds instead of looking
      // like a failed read.
      if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
      // The end only sets the flag; the next round hands out what is left in the buffer.
      if (ec == boost::asio::error::eof) ended_ = true;
      else if (ec) co_return base::fail(message(ec.message()));
    }
  }

 private:
  async::Child::Pipe& pipe_;
  std::string pending_;
  bool ended_ = false;
};

/// The last line of the error output that is not blank (kept untrimmed).
async::Task<void> read_error_output_tail(async::Child::Pipe pipe, async::oneshot::Sender<std::string> done) {
  // The pipe was taken by value and lives in this coroutine's frame, which keeps the reader's
  // reference valid.
  PipeLines lines(pipe);
  std::string last;
  for (;;) {
    auto line = co_await lines.next();
    // A failed read ends the loop just as the end of the stream does, and the last line seen so
    // far is still sent.
    if (!line || !*line) break;
    if (!base::trim_unicode_space(**line).empty()) last = std::move(**line);
  }
  (void)done.send(std::move(last));
}

// Without params the key is left out entirely, as in {"id":3,"method":"account/logout"}.
json::Value request(std::uint64_t id, std::string_view method, std::optional<json::Value> params) {
  json::Object out{{"id", id}, {"method", std::string(method)}};
  if (params) out.insert("params", std::move(*params));
  return out;
}

json::Value account_read(bool refresh) { return request(1, "account/read", json::Object{{"refreshToken", refresh}}); }

/// The answer's id when the message is an answer to one of our five requests.
std::optional<std::uint64_t> answer_id(const json::Value& v) {
  const json::Value* id = v.find("id");
  // Only unsigned integers from 0 to 4 pass. An id of 1.0 or "1" gives none, and the caller then
  // skips the message.
  if (!id || !id->is_u64() || id->as_u64() > 4) return std::nullopt;
  return id->as_u64();
}

// A missing key or a value that is not an object gives a shared null, so lookups can be nested
// without checks between them. Otherwise the reference points into v and is valid only as long as
// v is.
const json::Value& member(const json::Value& v, std::string_view key) {
  static const json::Value null_value;
  const json::Value* m = v.is_object() ? v.find(key) : nullptr;
  return m ? *m : null_value;
}

bool is_text(const json::Value& v, std::string_view text) { return v.is_string() && v.as_string() == text; }

// The last branch takes whatever the others did not name, which is now SignOut. An operation added
// to the variant needs its own branch, or it gets the sign-out sentence.
std::string failure_sentence(const CodexAccountOperation& op) {
  return std::visit(
      [](const auto& o) -> std::string {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, codex_op::DeviceSignIn>)
          return "Codex could not complete sign-in. ChatGPT accepts Codex sign-in codes only when device code sign-in "
                 "for Codex is turned on in ChatGPT's Security settings.";
        else if constexpr (std::is_same_v<O, codex_op::SaveApiKey>) return "Codex could not save this API key";
        else if constexpr (std::is_same_v<O, codex_op::ReadAccount>) return "Codex could not read its account on this machine";
        else if constexpr (std::is_same_v<O, codex_op::ReadUsage>) return "Codex could not read usage for this account";
        else return "Codex could not sign out on this machine";
      },
      op);
}

// The account key must be present but may be null, which means signed out. {"account":null} alone
// is incomplete because requiresOpenaiAuth is absent.
bool complete_account_status(const json::Value& result) {
  return result.is_object() && result.find("account") && member(result, "requiresOpenaiAuth").is_bool();
}

// Copies three account fields by name, so others do not reach the caller and absent ones become
// null. The rate limits start as null and are filled in when answer 4 arrives.
json::Value usage_status(const json::Value& result) {
  const json::Value& account = member(result, "account");
  json::Value summary;
  if (!account.is_null()) {
    summary = json::Object{{"type", member(account, "type")},
                           {"email", member(account, "email")},
                           {"planType", member(account, "planType")}};
  }
  return json::Object{{"account", std::move(summary)},
                      {"requiresOpenaiAuth", member(result, "requiresOpenaiAuth")},
                      {"rateLimits", json::Value()}};
}

std::string start_failure(const std::string& program, const base::Error& error) {
  // Only the file name is shown and compared, so a full path ending in /codex is treated as codex.
  const std::string name = std::filesystem::path(program).filename().string();
  if (error.kind == ErrorKind::not_found) {
    if (name == "codex" || name == "claude") return missing_agent_tool(name);
    return name + " is not installed on this computer";
  }
  return "Could not run " + name + ": " + error.message;
}

}  // namespace

async::Task<base::Result<void>> write_app_server_line(async::Child::Pipe& pipe, const json::Value& message_value) {
  // The newline ends the message for the server. The line stays in this coroutine's frame while
  // the write is suspended.
  std::string line = json::write(message_value) + "\n";
  boost::system::error_code ec;
  co_await boost::asio::async_write(pipe, boost::asio::buffer(line), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return base::fail(message("Codex disconnected during sign-in: " + ec.message()));
  co_return base::Result<void>{};
}

std::string codex_stopped_message(const std::optional<async::ExitStatus>& status, std::string_view error_line) {
  std::string out = "Codex stopped before the account operation completed";
  if (status) out += " (" + status->to_string() + ")";
  // Trimming comes before the cut, so surrounding blanks use up none of the 300 characters.
  std::string_view cut = base::first_scalars(base::trim_unicode_space(error_line), 300);
  if (!cut.empty()) out += ": " + std::string(cut);
  return out;
}

// The usual orders of answers are 0, 1 for an account read; 0, 1, 4 for usage; 0, 2, 1 for an API
// key; 0, 3, 1 for a sign-out; and 0, 1, 2, the notification, then 1 again for a new device
// sign-in.
async::Task<base::Result<json::Value>> run_codex_account_operation(async::Command command,
                                                                   CodexAccountOperation operation,
                                                                   std::optional<ProgressSender> progress) {
  command.set_stdin(async::Stdio::pipe).set_stdout(async::Stdio::pipe).set_stderr(async::Stdio::pipe);
  auto child = command.spawn(co_await boost::asio::this_coro::executor);
  if (!child)
    co_return base::fail(message("Could not start Codex account management: " + start_failure(command.program(), child.error())));
  if (!child->stdin_pipe()) co_return base::fail(message("Codex has no sign-in input"));
  if (!child->stdout_pipe()) co_return base::fail(message("Codex has no sign-in output"));
  auto& in = *child->stdin_pipe();
  // The tail reader owns the error pipe; it ends when the set does, before the child is killed.
  auto [tail_tx, tail_rx] = async::oneshot::channel<std::string>();
  async::TaskSet tasks;
  if (child->stderr_pipe()) {
    tasks.spawn(read_error_output_tail(std::move(*child->stderr_pipe()), std::move(tail_tx)));
    child->stderr_pipe().reset();
  }
  PipeLines out(*child->stdout_pipe());
  const bool usage = std::holds_alternative<codex_op::ReadUsage>(operation);
  const auto* device = std::get_if<codex_op::DeviceSignIn>(&operation);
  const auto* key = std::get_if<codex_op::SaveApiKey>(&operation);

  json::Object client_info{{"name", "olva"}, {"version", std::string(base::kVersion)}};
  OLVA_CO_TRY(co_await write_app_server_line(in, request(0, "initialize", json::Object{{"clientInfo", std::move(client_info)}})));

  // Tells the two meanings of answer 1 apart: before it is set the account is a first look,
  // afterwards it is the check that the sign-in worked.
  bool completed = false;
  // Empty until answer 2 arrives, so a completion notification before that is ignored.
  std::optional<std::string> login_id;
  // Holds the account half of the usage status between answers 1 and 4.
  std::optional<json::Value> pending_usage;
  for (;;) {
    auto line = co_await out.next();
    if (!line) co_return base::fail(message("Could not read Codex sign-in: " + line.error().message));
    if (!*line) {
      // The server ended early: say how it ended and, when it said why, its last error line.
      std::optional<async::ExitStatus> status;
      // The waits for the exit and for the error line are bounded at 2 and 1 seconds. If the exit
      // does not come in time, the message simply leaves the status out.
      if (auto exited = co_await async::with_timeout(std::chrono::seconds(2), child->wait()); exited) status = *exited;
      std::string tail;
      if (auto got = co_await async::with_timeout(std::chrono::seconds(1), tail_rx.recv()); got) tail = std::move(*got);
      // A usage read passes an empty error line, so its message ends after the exit status.
      co_return base::fail(message(codex_stopped_message(status, usage ? std::string_view() : std::string_view(tail))));
    }
    if (!base::is_valid_utf8(**line)) co_return base::fail(message("Could not read Codex sign-in: the line is not UTF-8"));
    auto parsed = json::parse(**line);
    if (!parsed) co_return base::fail(message("Codex returned an invalid sign-in response"));
    // Valid JSON that is not an object, such as [1,2], is skipped, whereas text that is not JSON
    // has just ended the operation.
    if (!parsed->is_object()) continue;
    const json::Value& msg = *parsed;
    std::optional<std::uint64_t> id;
    json::Value result;
    // The presence of the key decides, even if its value is null or a result stands beside it.
    // That is why this comes before the answer's id is looked at.
    if (msg.find("error")) {
      const json::Value* raw_id = msg.find("id");
      // A device sign-in takes a refused account read as "no account".
      if (!(device && raw_id && raw_id->is_u64() && raw_id->as_u64() == 1))
        co_return base::fail(message(failure_sentence(operation)));
      // The result stays null, so case 1 sees no account: it starts a sign-in, or reports a failed
      // check if one was already completed.
      id = 1;
    } else if ((id = answer_id(msg))) {
      result = member(msg, "result");
    } else if (is_text(member(msg, "method"), "account/login/completed")) {
      const json::Value& params = member(msg, "params");
      const json::Value& seen = member(params, "loginId");
      // The identifier must match exactly, so the end of another login neither completes nor fails
      // this one.
      if (!login_id || !seen.is_string() || seen.as_string() != *login_id) continue;
      const json::Value& success = member(params, "success");
      if (!success.is_bool() || !success.as_bool())
        co_return base::fail(message("Codex sign-in did not finish. Connect again to try another time."));
      send_sign_in_progress(progress, progress::Completed{});
      completed = true;
      // The answer returns to case 1 with completed set. The continue is needed because a
      // notification leaves id empty, and the switch dereferences it.
      OLVA_CO_TRY(co_await write_app_server_line(in, account_read(true)));
      continue;
    } else {
      continue;
    }

    switch (*id) {
      case 0: {
        // This message carries no id and gets no answer, so the first real request follows at
        // once.
        OLVA_CO_TRY(co_await write_app_server_line(in, json::Object{{"method", "initialized"}}));
        json::Value first;
        if (std::holds_alternative<codex_op::SignOut>(operation)) first = request(3, "account/logout", std::nullopt);
        else if (key) first = request(2, "account/login/start", json::Object{{"type", "apiKey"}, {"apiKey", std::string(key->key)}});
        else first = account_read(device != nullptr);
        OLVA_CO_TRY(co_await write_app_server_line(in, first));
        break;
      }
      case 1: {
        if (device || key) {
          // An account already present is disregarded only before completion. The key is tested
          // first because device is null when a key is being saved.
          const bool restart = !completed && (key || device->force_new);
          const json::Value& account = member(result, "account");
          const json::Value& requires_auth = member(result, "requiresOpenaiAuth");
          // A null account with requiresOpenaiAuth false counts as fine, since no login is needed.
          // With true, or with the field absent, it counts as not signed in.
          const bool no_sign_in = !account.is_object() && !(requires_auth.is_bool() && !requires_auth.as_bool());
          if (restart || (no_sign_in && !completed)) {
            OLVA_CO_TRY(co_await write_app_server_line(
                in, request(2, "account/login/start", json::Object{{"type", "chatgptDeviceCode"}})));
            break;
          }
          // Reached only after completion, because the branch above took the case before it.
          if (no_sign_in) co_return base::fail(message("Codex completed sign-in but could not verify its account on this machine"));
          // After a new device sign-in this is the second Completed, the first having gone out
          // with the notification. An account that was kept gets only this one.
          send_sign_in_progress(progress, progress::Completed{});
          co_return result;
        }
        if (!complete_account_status(result)) co_return base::fail(message("Codex returned an incomplete account status"));
        if (std::holds_alternative<codex_op::SignOut>(operation)) {
          if (!member(result, "account").is_null())
            co_return base::fail(message(
                "Codex still reports an active login. Check credentials supplied by the machine's environment."));
          co_return result;
        }
        if (!usage) co_return result;
        pending_usage = usage_status(result);
        const json::Value& type = member(member(result, "account"), "type");
        // Other account types return here with null rate limits and without a further request.
        if (!is_text(type, "chatgpt") && !is_text(type, "chatgptAuthTokens")) co_return std::move(*pending_usage);
        OLVA_CO_TRY(co_await write_app_server_line(in, request(4, "account/rateLimits/read", std::nullopt)));
        break;
      }
      case 2: {
        if (key) {
          if (!is_text(member(result, "type"), "apiKey")) co_return base::fail(message("Codex could not save this API key"));
          // Set before the read is sent, so that case 1 verifies the key instead of starting a
          // device sign-in.
          completed = true;
          OLVA_CO_TRY(co_await write_app_server_line(in, account_read(false)));
          break;
        }
        const json::Value& url = member(result, "verificationUrl");
        if (!url.is_string() || !url.as_string().starts_with("https://"))
          co_return base::fail(message("Codex returned no secure sign-in page"));
        const json::Value& code = member(result, "userCode");
        if (!code.is_string()) co_return base::fail(message("Codex returned no device code"));
        const json::Value& login = member(result, "loginId");
        if (!login.is_string()) co_return base::fail(message("Codex returned no sign-in identifier"));
        // Must be stored before the loop goes on, since the completion notification is matched
        // against it. Nothing more is sent until that arrives.
        login_id = login.as_string();
        send_sign_in_progress(progress, progress::Browser{url.as_string(), code.as_string()});
        break;
      }
      case 3:
        // The logout answer alone proves nothing; the account read that follows must show a null
        // account.
        if (std::holds_alternative<codex_op::SignOut>(operation))
          OLVA_CO_TRY(co_await write_app_server_line(in, account_read(false)));
        break;
      case 4:
        if (!usage) break;
        // An answer 4 that arrives before answer 1 has no account to be joined to.
        if (!pending_usage) co_return base::fail(message("Codex returned usage before its account"));
        pending_usage->as_object().insert("rateLimits", result);
        co_return std::move(*pending_usage);
      default:
        break;
    }
  }
}

}  // namespace olva::core::agents
