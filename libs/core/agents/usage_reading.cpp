/*
 * Reads the subscription usage of a Claude or Codex account, on this machine or another, and keeps
 * readings for later. read_subscription_usage picks the route: a named machine is asked for its
 * own report, otherwise the agent's reader yields an identity and an availability that become a
 * snapshot. settle_usage_reading stores a good result in a cache file, or answers a failure with
 * the last stored copy marked stale. Separately, three functions share an in-memory map of recent
 * readings behind one mutex. These steps do not call one another; joining them is left to the
 * caller.
 */
#include "core/agents/usage_reading.h"

#include <map>
#include <mutex>
#include <tuple>

#include "base/async/timer.h"
#include "base/fs.h"
#include "base/json/parse.h"
#include "base/json/write.h"
#include "base/paths.h"
#include "base/text.h"
#include "client/http_client.h"
#include "core/agents/agent_login.h"
#include "core/agents/codex_account.h"
#include "core/agents/connections.h"
#include "core/common/shell_words.h"

namespace olva::core::agents {

namespace async = base::async;
namespace fs = std::filesystem;
namespace json = base::json;
using base::ErrorKind;

namespace {

base::Error message(std::string text) { return base::Error(ErrorKind::other, std::move(text)); }

}  // namespace

// A named connection always uses its own directory. The environment variable and the home
// directory serve only the default account, so they cannot point a connection at another account's
// files.
base::Result<fs::path> claude_config_dir(const std::optional<std::string>& connection) {
  if (connection) return agent_connection_dir(*connection);
  if (auto dir = base::env_var("CLAUDE_CONFIG_DIR")) return fs::path(*dir);
  fs::path home = base::user_home();
  if (home.empty()) return base::fail(message("This account has no Claude configuration directory"));
  return home / ".claude";
}

namespace {

using Reading = std::pair<std::optional<AgentIdentity>, Availability>;

constexpr auto kUsageRequestLimit = std::chrono::seconds(12);
// 1 << 20 is 1,048,576 bytes. The size is tested between reads, so the body can pass this by the
// last piece read before it is refused.
constexpr std::size_t kMaxUsageBody = 1 << 20;

// Follows the keys downwards; a gap at any level, or a final value that is not text, gives
// nullptr. A null start is allowed, which lets callers pass settings that do not exist.
const json::Value* text_at(const json::Value* v, std::initializer_list<std::string_view> path) {
  for (auto key : path) v = v ? v->find(key) : nullptr;
  return v && v->is_string() ? v : nullptr;
}

/// The usage endpoint's answer body, or the reading's failure. The token goes only into the
/// request's authorization header.
base::Result<std::string> fetch_claude_usage(std::string token) {
  client::HttpRequest request;
  request.url = anthropic_api_base() + "/api/oauth/usage";
  request.authorization = "Bearer " + token;
  request.headers = {{"anthropic-beta", "oauth-2025-04-20"}, {"User-Agent", "claude-code/2.1.0"}};
  if (client::check_request(request)) return base::fail(message("Could not prepare the Claude subscription usage request"));
  auto http = client::build_client();
  auto deadline = client::Clock::now() + kUsageRequestLimit;
  // Redirects are not followed: the answer must come from the usage endpoint itself.
  // Connecting, the head and the body all fall within the whole request's 12 seconds.
  auto opened = http->open_stream(request, deadline);
  if (!opened) return base::fail(message("Could not reach Claude subscription usage"));
  // These two statuses get their own message because signing in again can cure them, whereas 429
  // below only needs waiting.
  if (opened->status == 401 || opened->status == 403)
    return base::fail(message("Claude rejected the subscription usage sign-in. Reconnect this account."));
  if (opened->status == 429) return base::fail(message("Claude is limiting usage checks. Try again later."));
  // Since redirects are not followed, a 3xx status also ends here as a failure.
  if (opened->status != 200 || !opened->stream) return base::fail(message("Claude could not report subscription usage"));
  std::string body;
  for (;;) {
    // The time left is worked out anew for each read, so many slow pieces cannot stretch the
    // limit: after 9 seconds, the next read may wait 3 at most.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - client::Clock::now());
    if (left.count() <= 0 || body.size() > kMaxUsageBody)
      return base::fail(message("Claude returned an invalid subscription usage response"));
    auto read = opened->stream->read(body, left);
    // The body is handed back only once the stream has ended, so an answer that was cut short does
    // not reach the parser.
    if (read == client::AnswerStream::Read::End) return body;
    if (read != client::AnswerStream::Read::Data)
      return base::fail(message("Claude returned an invalid subscription usage response"));
  }
}

async::Task<base::Result<Reading>> codex_reading(std::optional<std::string> connection) {
  auto command = OLVA_CO_TRY(agent_connection_command("codex", {"app-server"}, connection));
  // The limit covers the whole exchange with the app server, not each step of it.
  auto answer = co_await async::with_timeout(kCodexUsageLimit, run_codex_account_operation(std::move(command), codex_op::ReadUsage{}, std::nullopt));
  // Only a timeout is reworded; other errors keep their own text.
  if (!answer && answer.error().kind == ErrorKind::timed_out) co_return base::fail(message("Checking Codex usage timed out"));
  if (!answer) co_return base::fail(std::move(answer.error()));
  co_return read_codex_usage(*answer);
}

async::Task<base::Result<async::Output>> run_captured(async::Command command) {
  // With no standard input, a command that tries to prompt meets end of file instead of waiting
  // for someone to type.
  command.set_stdin(async::Stdio::null).set_stdout(async::Stdio::pipe).set_stderr(async::Stdio::pipe);
  auto child = command.spawn(co_await boost::asio::this_coro::executor);
  if (!child) co_return base::fail(std::move(child.error()));
  co_return co_await child->wait_with_output(4 << 20);
}

// The key is the text of a JSON array, so quoting keeps the parts apart whatever characters they
// contain, and null stays distinct from empty text: ["claude",null,null] is not
// ["claude","",null]. Changing this form would orphan the entries already in the cache file.
std::string cache_key(const std::string& agent, const std::optional<std::string>& connection,
                      const std::optional<std::string>& machine) {
  return json::write(json::Value(json::Array{agent, connection ? json::Value(*connection) : json::Value(nullptr),
                                             machine ? json::Value(*machine) : json::Value(nullptr)}));
}

}  // namespace

std::string anthropic_api_base() {
  // Trailing slashes are removed because fetch_claude_usage appends a path that starts with one.
  std::string base = base::env_var("OLVA_ANTHROPIC_API").value_or("https://api.anthropic.com");
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// A file that does not exist is a success with no value, which callers read as no settings or no
// credentials. A file that cannot be read or parsed is an error.
base::Result<std::optional<json::Value>> read_claude_json_file(const fs::path& path) {
  auto text = base::read_file_if_exists(path);
  if (!text) return base::fail(message("Could not read this connection's Claude configuration"));
  if (!*text) return std::optional<json::Value>();
  auto parsed = json::parse(**text);
  if (!parsed) return base::fail(message("This connection's Claude configuration is invalid"));
  return std::optional<json::Value>(std::move(*parsed));
}

// Goes from the settings to the account status, then the token, then the request. Each stage can
// end the reading, so the usage endpoint is asked only for a signed-in account that has a token.
async::Task<base::Result<Reading>> read_claude_usage(std::optional<std::string> connection) {
  fs::path dir = OLVA_CO_TRY(claude_config_dir(connection));
  auto settings = OLVA_CO_TRY(co_await async::blocking(&read_claude_json_file, dir / "settings.json"));
  // Points into settings, which must therefore outlive it.
  const json::Value* settings_value = settings ? &*settings : nullptr;
  // This process's variables describe the default account only, so they are ignored when a
  // connection is named.
  if (claude_uses_api_or_cloud(settings_value, !connection)) {
    std::optional<AgentIdentity> identity;
    // Only a configured helper shows that the account uses a key. When a variable or another
    // address led here, the identity stays unknown.
    if (text_at(settings_value, {"apiKeyHelper"})) identity = AgentIdentity(identity::ApiKey{});
    co_return Reading{identity, subscription_limits_not_applicable()};
  }
  auto command = OLVA_CO_TRY(agent_connection_command("claude", {"auth", "status"}, connection));
  auto ran = co_await run_captured(std::move(command));
  if (!ran) co_return base::fail(message("Could not check the Claude account for subscription usage"));
  // The output is parsed before the exit code is looked at, so an answer that says "signed out"
  // counts even when the command reports failure.
  auto status = json::parse(ran->stdout_text);
  if (!status) co_return base::fail(message("Claude returned an invalid account status"));
  if (const json::Value* method = text_at(&*status, {"authMethod"}); method && method->as_string() == "api_key")
    co_return Reading{AgentIdentity(identity::ApiKey{}), subscription_limits_not_applicable()};
  const json::Value* logged = status->find("loggedIn");
  if (logged && logged->is_bool() && !logged->as_bool()) co_return Reading{std::nullopt, availability::SignedOut{}};
  // To pass, the command must have succeeded and "loggedIn" must be a real Boolean; false has
  // already been answered above.
  if (ran->status.code != 0 || !logged || !logged->is_bool())
    co_return base::fail(message("Claude could not verify its account for subscription usage"));
  identity::Anthropic who;
  if (const json::Value* email = text_at(&*status, {"email"})) who.email = email->as_string();
  AgentIdentity identity(who);
  // A token in the environment is used as it is, even empty; else the saved credentials' one.
  std::optional<std::string> token;
  if (!connection) {
    const char* env = std::getenv("CLAUDE_CODE_OAUTH_TOKEN");
    if (env && base::is_valid_utf8(env)) token = env;
  }
  if (!token) {
    auto credentials = OLVA_CO_TRY(co_await async::blocking(&read_claude_json_file, dir / ".credentials.json"));
    if (const json::Value* t = text_at(credentials ? &*credentials : nullptr, {"claudeAiOauth", "accessToken"}))
      token = t->as_string();
  }
  // An empty token from the environment ends here as well, because its presence kept the saved
  // credentials from being read. The account is known by now, so its identity is still returned.
  if (!token || token->empty())
    co_return Reading{identity, availability::Unsupported{"Claude did not provide a subscription usage credential"}};
  // The token is moved out and must not be used after this. The request waits on the network, so
  // it runs as a blocking job rather than inside the coroutine.
  auto body = OLVA_CO_TRY(co_await async::blocking(&fetch_claude_usage, std::move(*token)));
  auto reply = json::parse(body);
  if (!reply) co_return base::fail(message("Claude returned an invalid subscription usage response"));
  auto windows = OLVA_CO_TRY(read_claude_usage_windows(*reply));
  co_return Reading{identity, windows_availability(std::move(windows))};
}

// This is the text another machine runs. The agent and the connection are quoted so that each
// stays one argument even with spaces in it, and --json makes the output readable by
// read_usage_snapshot.
std::string usage_command_line(const std::string& agent, const std::optional<std::string>& connection) {
  std::string line = "olva agents usage " + common::quote_shell_argument(agent);
  if (connection) line += " --connection " + common::quote_shell_argument(*connection);
  return line + " --json";
}

async::Task<base::Result<UsageSnapshot>> read_subscription_usage(std::string agent, std::optional<std::string> connection,
                                                                 std::optional<std::string> machine,
                                                                 ProgressSink progress) {
  // The other machine resolves the connection and reads the account itself; nothing of it is
  // looked up here. Its snapshot is passed on with its own observation time.
  if (machine) {
    auto answer = OLVA_CO_TRY(co_await ask_machine_json(*machine, usage_command_line(agent, connection), std::move(progress)));
    auto snapshot = read_usage_snapshot(answer.out);
    if (!snapshot) co_return base::fail(message("The machine returned an invalid subscription usage report"));
    // Both must match what was asked, or one account's numbers would appear under another's name.
    if (snapshot->agent != agent || snapshot->connection != connection)
      co_return base::fail(message("The machine returned usage for a different agent connection"));
    co_return std::move(*snapshot);
  }
  // A saved connection that is a provider has no subscription, so it is answered without starting
  // the agent.
  if (connection) {
    auto saved = OLVA_CO_TRY(co_await async::blocking(
        [](std::string a, std::string id) { return match_agent_connection_id(a, id); }, agent, *connection));
    if (is_provider(saved))
      co_return new_usage_snapshot(agent, connection, std::nullopt, subscription_limits_not_applicable());
  }
  // Only a starting value: both branches below replace it and the remaining case returns, so the
  // empty message is never seen.
  base::Result<Reading> reading = base::fail(message(""));
  if (agent == "codex") reading = co_await codex_reading(connection);
  else if (agent == "claude") reading = co_await read_claude_usage(connection);
  else
    co_return new_usage_snapshot(agent, connection, std::nullopt,
                                 availability::Unsupported{"Subscription usage is not reported for this agent"});
  if (!reading) co_return base::fail(std::move(reading.error()));
  co_return new_usage_snapshot(agent, connection, std::move(reading->first), std::move(reading->second));
}

// The cache file is read, changed and written back as a whole under one lock, so two processes
// settling at once do not lose each other's entries. The fresh result is returned unchanged unless
// the lock fails or an earlier copy stands in for a failure.
base::Result<UsageSnapshot> settle_usage_reading(const std::string& agent, const std::optional<std::string>& connection,
                                                 const std::optional<std::string>& machine,
                                                 base::Result<UsageSnapshot> fresh) {
  fs::path file = base::olva_home() / "usage-cache.json";
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  // The lock is a file of its own next to the cache, usage-cache.lock. It is held until the
  // function returns and waited for at most 10 seconds.
  auto lock = base::FileLock::acquire(fs::path(file).replace_extension("lock"), std::chrono::seconds(10));
  if (!lock) return base::fail(message("The usage cache is unavailable"));
  // An unreadable cache is started again: it only ever holds copies of earlier readings.
  json::Object cache;
  if (auto text = base::read_file_if_exists(file); text && *text)
    if (auto parsed = json::parse(**text); parsed && parsed->is_object()) cache = std::move(parsed->as_object());
  const std::string key = cache_key(agent, connection, machine);
  if (!fresh) {
    const json::Value* kept = cache.find(key);
    auto earlier = kept ? read_usage_snapshot(json::write(*kept)) : base::Result<UsageSnapshot>(base::fail(message("")));
    // With no earlier reading, or one that no longer decodes, the original failure is returned.
    if (!earlier) return fresh;
    // Only the returned copy is marked; the file is not written on this path. The observation time
    // stays that of the earlier reading, so it still tells how old the numbers are.
    earlier->stale = true;
    earlier->error = fresh.error().message;
    return earlier;
  }
  // Writing and parsing again turns the record into a JSON value that the cache object can hold.
  // Neither a failure here nor one in the file write below spoils the fresh reading.
  auto value = json::parse(json::write(*fresh));
  if (value) cache.insert(key, std::move(*value));
  (void)base::write_file_atomic(file, json::write(json::Value(std::move(cache))), {.mode = 0600});
  return fresh;
}

namespace {

using UsageKey = std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>;
// The time is that of storing, on the steady clock, so changing the system time neither extends
// nor cuts short the reuse. It is separate from the snapshot's own observation time.
struct ReusedUsage {
  std::chrono::steady_clock::time_point at;
  UsageSnapshot snapshot;
};

std::mutex& usage_mutex() {
  static std::mutex m;
  return m;
}
// To be touched only while usage_mutex is held, as the three functions below do. Being a
// function-local static, the map is created on first use.
std::map<UsageKey, ReusedUsage>& usage_readings() {
  static std::map<UsageKey, ReusedUsage> readings;
  return readings;
}

/// An empty connection id names no connection.
UsageKey usage_key(const std::string& agent, const std::optional<std::string>& connection,
                   const std::optional<std::string>& machine) {
  return UsageKey{agent, connection && connection->empty() ? std::nullopt : connection, machine};
}

}  // namespace

std::optional<UsageSnapshot> reused_agent_usage(const std::string& agent, const std::optional<std::string>& connection,
                                                const std::optional<std::string>& machine) {
  std::lock_guard lock(usage_mutex());
  auto it = usage_readings().find(usage_key(agent, connection, machine));
  // A reading exactly as old as the limit is already too old. forget_agent_usage relies on this
  // comparison including equality.
  if (it == usage_readings().end() || std::chrono::steady_clock::now() - it->second.at >= kUsageReuseLimit)
    return std::nullopt;
  // Returns a copy, so the caller can use it after the lock is released.
  return it->second.snapshot;
}

void remember_agent_usage(const std::string& agent, const std::optional<std::string>& connection,
                          const std::optional<std::string>& machine, UsageSnapshot snapshot) {
  std::lock_guard lock(usage_mutex());
  // Replaces an earlier reading under the same key and starts its age again from zero.
  usage_readings().insert_or_assign(usage_key(agent, connection, machine),
                                    ReusedUsage{std::chrono::steady_clock::now(), std::move(snapshot)});
}

void forget_agent_usage(const std::string& agent, const std::optional<std::string>& connection,
                        const std::optional<std::string>& machine) {
  std::lock_guard lock(usage_mutex());
  auto it = usage_readings().find(usage_key(agent, connection, machine));
  if (it == usage_readings().end()) return;
  // Aged rather than dropped, so a reader holding the key still finds the reading, only too old to reuse;
  // a clock younger than the limit cannot be set back that far.
  const auto now = std::chrono::steady_clock::now();
  // Setting the time back by the full limit makes the age equal to it at once, which is just
  // enough for reused_agent_usage to refuse the reading.
  if (now.time_since_epoch() >= kUsageReuseLimit) it->second.at = now - kUsageReuseLimit;
  else usage_readings().erase(it);
}

}  // namespace olva::core::agents
