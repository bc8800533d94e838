/*
 * Starts an adapter as a child process and judges by its answer on standard output whether it
 * speaks the protocol, while a separate task gathers its error output so that a failure can quote
 * it. The entry points differ in how they find the program and prepare its environment; the trial
 * itself is `check_agent_support`, which ends the child before it returns the verdict. The
 * handshake and the error collector read their pipes through the same two helpers, `read_more` and
 * `take_line`. The collector and the trial share one `ErrorTail`, guarded by its mutex.
 */
#include "core/agents/adapter_check.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include <deque>
#include <mutex>

#include "base/async/task_set.h"
#include "base/async/timer.h"
#include "base/json/parse.h"
#include "base/json/write.h"
#include "base/text.h"
#include "core/agents/agent_runtime.h"
#include "core/agents/agent_setup.h"
#include "core/agents/agent_tools.h"
#include "core/common/shell_words.h"

namespace olva::core::agents {

namespace fs = std::filesystem;
namespace async = base::async;
using base::ErrorKind;

namespace {

base::Error message(std::string text) { return base::Error(ErrorKind::other, std::move(text)); }

constexpr std::size_t kReadBuffer = 8 * 1024;
constexpr std::size_t kTailLines = 16;
constexpr std::size_t kTailLineScalars = 1000;
// A line longer than this is not an answer we wait for; the reader keeps only its start.
constexpr std::size_t kLineLimit = 4 << 20;

// The parser may hold the number as signed or unsigned, so both forms are tried. A missing member
// (nullptr) or the string "1" does not match.
bool is_integer_one(const base::json::Value* v) {
  return v && ((v->is_i64() && v->as_i64() == 1) || (v->is_u64() && v->as_u64() == 1));
}

/// Reads one more piece of the pipe into `pending`: false at the end of the stream.
async::Task<base::Result<bool>> read_more(async::Child::Pipe& pipe, std::string& pending) {
  char buf[kReadBuffer];
  boost::system::error_code ec;
  std::size_t n =
      co_await pipe.async_read_some(boost::asio::buffer(buf), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  // Cancellation leaves as an exception, so a timeout or shutdown unwinds the waiting coroutine
  // instead of looking like a failed read.
  if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
  pending.append(buf, n);
  // Bytes that arrive together with the end still count as a piece; the next call then finds
  // nothing and reports the end.
  if (ec == boost::asio::error::eof) co_return n > 0;
  if (ec) co_return base::fail(base::Error(ErrorKind::io, ec.message()));
  co_return true;
}

/// Takes the next whole line out of `pending` (without "\n" and a "\r" before it).
std::optional<std::string> take_line(std::string& pending) {
  // "a\r\nb" gives "a" and leaves "b" in `pending`. An empty line gives an empty string, while
  // nullopt means that no line feed has arrived yet and `pending` is unchanged.
  auto nl = pending.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  std::string line = pending.substr(0, nl);
  pending.erase(0, nl + 1);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

// Shared by the collecting task and the trial that reads it. The mutex covers both `lines` and
// `done`, and is mutable so that the const readers can lock it.
struct ErrorTail {
  mutable std::mutex mutex;
  std::deque<std::string> lines;
  bool done = false;
};

std::shared_ptr<ErrorTail> make_error_tail() { return std::make_shared<ErrorTail>(); }

std::string error_tail_text(const ErrorTail& tail) {
  std::lock_guard lock(tail.mutex);
  std::string out;
  for (const auto& l : tail.lines) {
    if (!out.empty()) out += "\n";
    out += l;
  }
  return out;
}

bool error_tail_done(const ErrorTail& tail) {
  std::lock_guard lock(tail.mutex);
  return tail.done;
}

// The pipe is taken by value and so lives as long as the collection. A line that is not UTF-8 ends
// the collection just as the end of the stream does; the lines kept before it stay.
async::Task<void> collect_error_tail(async::Child::Pipe error, std::shared_ptr<ErrorTail> tail) {
  std::string pending;
  auto keep = [&](std::string line) {
    std::lock_guard lock(tail->mutex);
    tail->lines.emplace_back(base::first_scalars(line, kTailLineScalars));
    // The 17th line pushes out the first, so the newest output survives, where the cause of a
    // failure usually stands.
    if (tail->lines.size() > kTailLines) tail->lines.pop_front();
  };
  for (;;) {
    auto more = co_await read_more(error, pending);
    bool utf8 = true;
    // Whole lines are taken before `more` is looked at, so that bytes which came with a failed
    // read are not lost.
    while (auto line = take_line(pending)) {
      if (!base::is_valid_utf8(*line)) {
        utf8 = false;
        break;
      }
      keep(std::move(*line));
    }
    // Bounds the memory used by output without line feeds: whatever is appended past the limit is
    // cut off again each round.
    if (pending.size() > kLineLimit) pending.resize(kLineLimit);
    if (!utf8 || !more || !*more) break;
  }
  // A last message that ends without a line feed is kept too.
  if (!pending.empty() && base::is_valid_utf8(pending)) keep(std::move(pending));
  std::lock_guard lock(tail->mutex);
  // Set last and under the lock, so a reader that sees `done` also sees every kept line. A
  // cancelled collection does not get here, because `read_more` throws; `done` then stays false.
  tail->done = true;
}

// The id 1 is the one the handshake looks for in the answer, and the closing line feed ends the
// message for a peer that reads by lines. Change them only together with the reading side.
std::string_view acp_initialize_line() {
  static constexpr std::string_view kLine =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":1,"
      "\"clientCapabilities\":{},\"clientInfo\":{\"name\":\"olva\",\"version\":\"1\"}}}\n";
  return kLine;
}

async::Task<base::Result<void>> acp_initialize_handshake(async::Child::Pipe& input, async::Child::Pipe& output) {
  {
    boost::system::error_code ec;
    std::string_view line = acp_initialize_line();
    std::size_t n = co_await boost::asio::async_write(input, boost::asio::buffer(line.data(), line.size()),
                                                      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    // As in `read_more`, a cancelled write must unwind and not turn into an ordinary error result.
    if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
    // An adapter that already closed its input has ended or is ending: its output tells how.
    if (ec && ec != boost::asio::error::broken_pipe) co_return base::fail(message(ec.message()));
    if (!ec && n == 0) co_return base::fail(message("Could not write to agent support"));
  }
  std::string pending;
  for (;;) {
    auto more = OLVA_CO_TRY(co_await read_more(output, pending));
    while (auto line = take_line(pending)) {
      if (!base::is_valid_utf8(*line)) co_return base::fail(message("Agent support wrote output that is not UTF-8"));
      auto doc = base::json::parse(*line);
      // Log text, notifications and messages with another id are passed over, so an adapter may
      // print them before its answer. A line such as {"method":"x"} has no id and is skipped.
      if (!doc || !doc->is_object() || !is_integer_one(doc->find("id"))) continue;
      const base::json::Value* result = doc->find("result");
      if (result && result->is_object() && is_integer_one(result->find("protocolVersion")))
        co_return base::Result<void>{};
      co_return base::fail(message("Agent support refused ACP initialization: " + base::json::write(*doc)));
    }
    if (pending.size() > kLineLimit) pending.resize(kLineLimit);
    // Checked only after the whole lines of the last piece have been judged. An unfinished line at
    // the end of the output does not count as an answer.
    if (!more) co_return base::fail(message("Agent support exited before completing its ACP handshake"));
  }
}

async::Task<base::Result<void>> check_agent_support(async::Command command) {
  command.set_stdin(async::Stdio::pipe).set_stdout(async::Stdio::pipe).set_stderr(async::Stdio::pipe);
  auto started = co_await spawn_retrying_busy(std::move(command));
  if (!started) co_return base::fail(message("Could not start agent support: " + base::os_error_text(started.error())));
  async::Child child = std::move(*started);
  if (!child.stdin_pipe()) co_return base::fail(message("Agent support has no input"));
  if (!child.stdout_pipe()) co_return base::fail(message("Agent support has no output"));
  if (!child.stderr_pipe()) co_return base::fail(message("Agent support has no error output"));
  std::optional<async::Child::Pipe> input = std::move(child.stdin_pipe());
  std::optional<async::Child::Pipe> output = std::move(child.stdout_pipe());
  std::optional<async::Child::Pipe> error = std::move(child.stderr_pipe());
  // A moved-from optional still holds a value, so the child's slots are emptied by hand. From here
  // on the local variables alone decide when the pipes close.
  child.stdin_pipe().reset();
  child.stdout_pipe().reset();
  child.stderr_pipe().reset();

  auto tail = make_error_tail();
  async::TaskSet collector(co_await boost::asio::this_coro::executor);
  // Started before the handshake, so the error output is read while the adapter works; otherwise a
  // talkative adapter could fill that pipe and block before it answers.
  collector.spawn(collect_error_tail(std::move(*error), tail));

  // The 20 seconds cover the write and all reads together, not each read. Lines that are skipped
  // do not extend them.
  auto outcome = co_await async::with_timeout(std::chrono::seconds(20), acp_initialize_handshake(*input, *output));
  if (!outcome && outcome.error().kind == ErrorKind::timed_out) outcome = base::fail(message("Checking agent support timed out"));
  // Closing both pipes before the wait below shows the adapter the end of its input, which lets it
  // leave by itself.
  output.reset();
  input.reset();
  // After a good answer nothing more is needed from the adapter, so it is killed and waited for at
  // once, and its error output is dropped.
  if (outcome) {
    (void)child.kill();
    (void)co_await child.wait();
    co_await collector.shutdown();  // cancelled, not waited for to read on
    co_return base::Result<void>{};
  }
  // A failed adapter gets one second to end by itself, so that it can still write its last error
  // lines; after that it is killed. The wait after the kill reaps the process.
  auto exited = co_await async::with_timeout(std::chrono::seconds(1), child.wait());
  if (!exited) {
    (void)child.kill();
    (void)co_await child.wait();
  }
  // The child's end does not always close its error output: a process it started may have
  // inherited the pipe. The wait for the collector is therefore limited to one more second.
  const auto deadline = async::Clock::now() + std::chrono::seconds(1);
  while (!error_tail_done(*tail) && async::Clock::now() < deadline) co_await async::sleep(std::chrono::milliseconds(10));
  // A tail that is not finished by the deadline is left out, and the message then carries only the
  // outcome of the handshake.
  std::string text = error_tail_done(*tail) ? error_tail_text(*tail) : std::string();
  co_await collector.shutdown();
  std::string said = outcome.error().message;
  // For example "Agent support exited before completing its ACP handshake: bad option", with
  // further kept lines below it.
  if (!text.empty()) said += ": " + text;
  co_return base::fail(message(std::move(said)));
}

base::Result<fs::path> agent_cli_program(std::string_view adapter, const std::optional<fs::path>& program) {
  // The name is checked first, so an unknown adapter is refused even when an explicit path is
  // given.
  if (adapter != "codex-acp" && adapter != "claude-agent-acp")
    return base::fail(message("Unknown agent adapter: " + std::string(adapter)));
  if (program) return *program;
  const std::string agent = adapter == "codex-acp" ? "codex" : "claude";
  if (auto tool = agent_launch_override_var(agent)) return *tool;
  return base::fail(message("Agent support needs installation or repair. " + agent + " is not installed."));
}

base::Result<async::Command> managed_adapter_command(const ProgramCommand& adapter_program, std::string_view adapter,
                                                     const std::optional<fs::path>& program) {
  fs::path tool = OLVA_TRY(agent_cli_program(adapter, program));
  async::Command command = agent_cli_command(adapter_program);
  // The variable's name is looked up only after `agent_cli_program` has accepted the adapter; an
  // unknown one has returned before this dereference.
  command.env(std::string(*adapter_tool_variable(adapter)), tool.string());
  return command;
}

// The arguments are taken by value because a coroutine can outlive the caller's temporaries.
// Failures of `check_agent_cli` itself are passed on unchanged; only a non-zero exit code gets the
// advice to repair.
async::Task<base::Result<void>> check_agent_cli_version(std::string adapter, std::optional<fs::path> program) {
  fs::path tool = OLVA_CO_TRY(agent_cli_program(adapter, program));
  auto run = OLVA_CO_TRY(co_await check_agent_cli(tool.string(), {"--version"}));
  if (run.exit_code != 0)
    co_return base::fail(message(tool.string() +
                                 " could not report its version. Repair or update this installation using its "
                                 "installer or package manager."));
  co_return base::Result<void>{};
}

async::Task<base::Result<void>> check_adapter_support(ProgramCommand adapter_program, std::string adapter,
                                                     std::optional<fs::path> program) {
  async::Command command = OLVA_CO_TRY(managed_adapter_command(adapter_program, adapter, program));
  // The trial runs without these three, so its result does not depend on what the surrounding
  // environment sets them to.
  command.env_remove("CODEX_CONFIG");
  command.env_remove("DEFAULT_AUTH_REQUEST");
  command.env_remove("MODEL_PROVIDER");
  co_return co_await check_agent_support(std::move(command));
}

async::Task<base::Result<void>> check_installed_agent(ProgramCommand adapter_program, std::string adapter) {
  OLVA_CO_TRY(co_await check_agent_cli_version(adapter, std::nullopt));
  co_return co_await check_adapter_support(std::move(adapter_program), std::move(adapter), std::nullopt);
}

// `row` is held by reference and must live until the task has run; the other arguments are kept in
// the coroutine itself.
async::Task<base::Result<void>> check_agent_acp_support(bool managed, const BuiltinAgent& row,
                                                       std::optional<fs::path> program_path, std::string adapter) {
  if (managed) {
    auto installed = find_installed_adapter(adapter);
    if (!installed) co_return base::fail(message("Agent support needs to be installed."));
    co_return co_await check_installed_agent(installed->command, std::move(adapter));
  }
  if (!program_path)
    co_return base::fail(message("Install " + std::string(row.acp_command) + " using " + std::string(row.docs_url)));
  auto words = common::split_shell_words(row.acp_args);
  if (!words) co_return base::fail(message("Invalid ACP arguments: " + words.error().message));
  async::Command command = agent_cli_command({*program_path, std::move(*words)});
  // Each word is NAME=value, split at its first equals sign: "A=b=c" sets A to "b=c", and "A="
  // sets it to an empty value. Since words are split at spaces, a value cannot contain one.
  for (std::string_view word : base::split_unicode_space(row.env_prefix)) {
    auto eq = word.find('=');
    if (eq == std::string_view::npos) co_return base::fail(message("Invalid ACP environment variable"));
    command.env(std::string(word.substr(0, eq)), std::string(word.substr(eq + 1)));
  }
  co_return co_await check_agent_support(std::move(command));
}

}  // namespace olva::core::agents
