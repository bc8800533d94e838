/*
 * Runs the console side of signing an agent in or out. Both commands first turn their words into
 * one checked set of options and resolve a given account name to its id. Signing in then runs two
 * coroutines side by side, joined by two channels: the work sends its steps one way, and the
 * console shows them and sends the person's answers back. Prompts go to standard error, which
 * leaves standard output free for the JSON lines.
 */
#include "cli/dispatch/agent_sign_in_commands.h"

#include <termios.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cstdio>

#include "base/async/mpsc.h"
#include "base/json/write.h"
#include "base/terminal_text.h"
#include "cli/dispatch/answered.h"
#include "core/acp/agent_sign_in.h"
#include "core/agents/machine_query.h"

namespace olva::cli::dispatch {

namespace agents = core::agents;
namespace async = base::async;

namespace {

CommandError usage(std::string text) { return CommandError(base::ErrorKind::invalid_input, std::move(text)); }

// Once `read_words` succeeds, `agent` is set, which is why the callers use it without a check. The
// three flags can become true only for `connect`.
struct AgentWords {
  std::optional<std::string> agent, connection, remote;
  bool api_key = false, fresh = false, json = false;
};

base::Result<AgentWords> read_words(const std::vector<std::string>& words, bool connect) {
  AgentWords out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Takes `--name value` or `--name=value`. The first form moves the loop's own index on, so in
    // {"--remote", "box"} the word "box" is not seen again as the agent. As the last word,
    // `--remote` has no value, matches neither form and ends up refused as unexpected.
    auto value = [&](std::string_view name, std::optional<std::string>& into) {
      const std::string eq = "--" + std::string(name) + "=";
      if (w == "--" + std::string(name) && i + 1 < words.size()) into = words[++i];
      else if (w.starts_with(eq)) into = w.substr(eq.size());
      else return false;
      return true;
    };
    if (value("connection", out.connection) || value("remote", out.remote)) continue;
    // For sign-out these three fall through to the last branch and are refused. So is a second
    // plain word, because the agent is already set.
    if (connect && w == "--api-key") out.api_key = true;
    else if (connect && w == "--new") out.fresh = true;
    else if (connect && w == "--json") out.json = true;
    else if (!out.agent && !w.starts_with("-")) out.agent = w;
    else return base::fail(usage("Unexpected word " + w));
  }
  if (!out.agent) return base::fail(usage("Name the agent: olva agents " + std::string(connect ? "connect" : "sign-out") + " <agent>"));
  return out;
}

// One write may take only part of the text, so the loop goes on with what is left.
void write_err(std::string_view text) {
  for (std::string_view rest = text; !rest.empty();) {
    ssize_t n = ::write(2, rest.data(), rest.size());
    if (n <= 0) return;  // a console that cannot show the step changes nothing
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

/// One line of standard input (at most 64 KiB), without echo when `secret` and it is a terminal.
std::optional<std::string> read_answer_line(bool secret) {
  termios old{};
  // `hide` is true only once `old` has really been filled in, so the restore further down never
  // applies blank settings. Piped input is left alone.
  const bool hide = secret && ::isatty(0) && ::tcgetattr(0, &old) == 0;
  if (hide) {
    termios quiet = old;
    // Only the echo is switched off; the other terminal settings stay as they were.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(0, TCSANOW, &quiet);
  }
  std::string line;
  bool got = false;
  // Reading one byte at a time takes nothing beyond the line break, so input piped in for several
  // answers is still there for the next call.
  for (char c; ::read(0, &c, 1) == 1;) {
    got = true;
    if (c == '\n' || line.size() >= (64u << 10)) break;
    line.push_back(c);
  }
  if (hide) {
    ::tcsetattr(0, TCSANOW, &old);
    // The person's Enter was not echoed either, so without this the next message would follow the
    // prompt on the same line.
    write_err("\n");
  }
  // An empty line gives "", while input that ends before any byte gives nullopt, which the caller
  // takes as giving up.
  if (!got) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

/// What the console says for one step; a step that needs an answer reads it.
async::Task<void> show_steps(async::mpsc::Receiver<agents::SignInProgress> steps, async::mpsc::Sender<std::string> sender,
                             bool json) {
  // Held in an optional so that the sender can be dropped while later steps are still shown.
  std::optional<async::mpsc::Sender<std::string>> answers(std::move(sender));
  while (auto step = co_await steps.recv()) {
    // JSON output replaces only the prompts: a step that needs an answer still reads one line
    // below.
    if (json) {
      (void)print(base::json::write(*step) + "\n");
    } else if (const auto* choose = std::get_if<agents::progress::Choose>(&*step)) {
      std::string text = "Choose how to connect:\n";
      for (std::size_t i = 0; i < choose->methods.size(); ++i)
        text += "  " + std::to_string(i + 1) + ". " + choose->methods[i].name +
                (choose->methods[i].description ? " - " + *choose->methods[i].description : std::string()) + "\n";
      write_err(base::terminal_text(text, true) + "Number: ");
    } else if (std::holds_alternative<agents::progress::ApiKey>(*step)) {
      write_err("API key: ");
    } else if (const auto* page = std::get_if<agents::progress::Browser>(&*step)) {
      write_err(base::terminal_text("Open " + page->url + (page->code ? " and enter the code " + *page->code : std::string())) + "\n");
    } else if (const auto* link = std::get_if<agents::progress::Callback>(&*step)) {
      write_err(base::terminal_text("Open " + link->url + " to sign in") + "\n");
    } else if (std::holds_alternative<agents::progress::Checking>(*step)) {
      write_err("Checking the account\u2026\n");
    }
    const auto* choose = std::get_if<agents::progress::Choose>(&*step);
    const bool secret = std::holds_alternative<agents::progress::ApiKey>(*step);
    if ((!choose && !secret) || !answers) continue;
    // The read holds up its thread until input arrives, so it is handed to `async::blocking`
    // rather than called in the coroutine.
    auto line = co_await async::blocking(&read_answer_line, secret);
    if (!line) {
      answers.reset();  // no more answers: the sign-in sees that the person gave up
      continue;
    }
    std::string answer = std::move(*line);
    if (choose) {
      // A number picks from the list; anything else is taken as the method's id.
      char* end = nullptr;
      // With three methods, "2" becomes the id of `methods[1]`. "0", "4" and "2x" fail the checks
      // and are sent as typed, and so is "-1", which wraps round to a huge number.
      unsigned long n = std::strtoul(answer.c_str(), &end, 10);
      if (!answer.empty() && end && *end == '\0' && n >= 1 && n <= choose->methods.size()) answer = choose->methods[n - 1].id;
    }
    (void)answers->try_send(std::move(answer));
  }
}

}  // namespace

async::Task<Outcome> run_agents_sign_out(std::vector<std::string> words) {
  auto args = OLVA_CO_TRY(read_words(words, false));
  // Without a saved account there is no id to resolve and no record to remove, only the agent's
  // sign-out itself.
  if (!args.connection)
    co_return co_await core::acp::sign_out_agent_on_machine(*args.agent, std::nullopt, args.remote);
  auto id = OLVA_CO_TRY(co_await agents::resolve_agent_connection_id(args.remote, args.agent, *args.connection));
  // Forgetting a saved account signs it out first; on a machine, that machine's program does both.
  auto sign_out = [](std::string agent, std::string connection) {
    return core::acp::sign_out_agent_on_machine(std::move(agent), std::move(connection), std::nullopt);
  };
  co_return co_await agents::remove_agent_connection_on(args.remote, std::move(id), sign_out);
}

async::Task<Outcome> run_agents_connect(std::vector<std::string> words) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto args = OLVA_CO_TRY(read_words(words, true));
  // The name is resolved on the machine that holds the account, and a failure returns before any
  // step is shown.
  if (args.connection)
    args.connection = OLVA_CO_TRY(co_await agents::resolve_agent_connection_id(args.remote, args.agent, *args.connection));
  auto [steps_tx, steps_rx] = async::mpsc::unbounded_channel<agents::SignInProgress>();
  auto [answers_tx, answers_rx] = async::mpsc::unbounded_channel<std::string>();
  auto work = args.api_key ? core::acp::save_agent_api_key(*args.agent, args.remote, std::move(answers_rx), std::move(steps_tx))
                           : core::acp::sign_in_agent_connection(*args.agent, args.connection, args.remote,
                                                                 std::move(answers_rx), std::move(steps_tx), args.fresh);
  // The steps end with the work, which may end while an answer is still being read.
  auto done = co_await (std::move(work) || show_steps(std::move(steps_rx), std::move(answers_tx), args.json));
  if (done.index() != 0) co_return base::Result<void>{};
  // Index 0 is the work, so its own result, failure included, becomes the outcome of the command.
  co_return std::move(std::get<0>(done));
}

}  // namespace olva::cli::dispatch
