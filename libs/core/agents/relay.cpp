/*
 * Checks requests that ask this machine to run an `olva` command, then runs the accepted ones and
 * collects their output. `route_relay_request` parses the parameters into an `Ask` and tests it
 * against the sender's scope; `answer_relay` builds the command words again, starts the program
 * and waits up to a limit. The words come from a fixed set of commands and options, so anything
 * not listed is refused.
 */
#include "core/agents/relay.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <system_error>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async/child.h"
#include "base/async/timer.h"
#include "base/paths.h"
#include "base/text.h"

namespace olva::core::agents::relay {

namespace json = base::json;
using olva::acp::RpcError;

namespace {

// A command given as {"ls": null} names the same command as "ls".
json::Value normalised_params(const json::Value& params) {
  // Accepts just an object with a single null member; any other shape is left for the parser to
  // judge.
  auto unit_name = [](const json::Value& v) -> std::optional<json::Value> {
    const json::Object* o = v.get_object();
    if (!o || o->size() != 1) return std::nullopt;
    const json::Member& only = *o->begin();
    if (!only.value.is_null()) return std::nullopt;
    return json::Value(only.key);
  };
  // Works on a copy, so that errors can still quote the parameters as they were sent.
  json::Value out = params;
  if (json::Value* c = out.find("command")) {
    if (auto name = unit_name(*c)) *c = std::move(*name);
  } else if (out.is_array() && !out.as_array().empty()) {
    // Parameters may also come as an array, whose first element is then the command.
    if (auto name = unit_name(out.as_array().front())) out.as_array().front() = std::move(*name);
  }
  return out;
}

// The phase tells the sender whether the request could not be read ("deserialization") or was
// refused ("permission").
RpcError invalid_params(std::string error, const json::Value& params, std::string_view phase) {
  json::Object data;
  data.push("error", json::Value(std::move(error)));
  data.push("json", params);
  data.push("phase", json::Value(phase));
  return RpcError{-32602, "Invalid params", json::Value(std::move(data))};
}

RpcError internal_error(std::optional<std::string> data) {
  RpcError e{-32603, "Internal error", std::nullopt};
  if (data) e.data = json::Value(std::move(*data));
  return e;
}

bool names_scope(std::string_view target, const RelayScope& scope) {
  // An empty conversation in the scope matches nothing; without that test an empty target would
  // match it.
  return (!scope.conversation.empty() && target == scope.conversation) || (scope.pane && target == *scope.pane);
}

base::Result<std::vector<std::string>> intercept_words(const Ask& ask, const RelayScope& scope) {
  // Options that could widen what the agent may do (--allow, --agent, --connection, --folder and
  // anything unknown) are refused; the rest only choose settings or how the message is delivered.
  static constexpr std::array<std::string_view, 3> kValued = {"--model", "--mode", "--effort"};
  static constexpr std::array<std::string_view, 5> kFlags = {"--json", "--interrupt", "--no-wait", "--options",
                                                             "--decline"};
  std::vector<std::string> words = {"intercept"};
  std::size_t positionals = 0;
  for (std::size_t i = 0; i < ask.args.size(); ++i) {
    const std::string& a = ask.args[i];
    // A lone "-" counts as a positional argument. "--" is treated as an option and refused, so it
    // cannot be used to pass later words through unchecked.
    if (a.size() > 1 && a.front() == '-') {
      std::string_view name = a;
      bool inline_value = false;
      // "--model=x" is looked up as "--model", but the word is passed on whole.
      if (auto eq = name.find('='); eq != std::string_view::npos) {
        name = name.substr(0, eq);
        inline_value = true;
      }
      bool valued = std::find(kValued.begin(), kValued.end(), name) != kValued.end();
      bool flag = std::find(kFlags.begin(), kFlags.end(), name) != kFlags.end();
      if (!valued && !flag) return base::fail(base::ErrorKind::permission_denied,
                                              "the option " + std::string(name) + " cannot be relayed");
      if (flag && inline_value)
        return base::fail(base::ErrorKind::invalid_input, "the option " + std::string(name) + " takes no value");
      // Words keep their order, so `--model m1 conv hi` becomes `intercept --model m1 conv hi`.
      words.push_back(a);
      if (valued && !inline_value) {
        if (i + 1 >= ask.args.size())
          return base::fail(base::ErrorKind::invalid_input, "the option " + a + " needs a value");
        // Taking the value here advances the index, so it is not counted as a positional argument.
        words.push_back(ask.args[++i]);
      }
      continue;
    }
    // The first positional argument is the target and must be the sender's own conversation or
    // pane, which keeps a relayed command from reaching others.
    if (positionals == 0 && !names_scope(a, scope))
      return base::fail(base::ErrorKind::permission_denied,
                        "a relayed intercept can only reach the conversation it comes from");
    // One more positional argument may follow the target; a third is refused.
    if (++positionals > 2) return base::fail(base::ErrorKind::invalid_input, "unexpected argument " + a);
    words.push_back(a);
  }
  // Reached with options alone, as in `--json`, where no target was ever compared with the scope.
  if (positionals == 0)
    return base::fail(base::ErrorKind::invalid_input, "a relayed intercept needs the conversation it comes from");
  return words;
}

}  // namespace

base::Result<Ask> read_ask(const json::Value& params) { return json::read<Ask>(normalised_params(params)); }

base::Result<std::vector<std::string>> relay_command_words(const Ask& ask, const RelayScope& scope) {
  switch (ask.command) {
    case Relayed::ls:
      if (!ask.args.empty()) return base::fail(base::ErrorKind::permission_denied, "a relayed ls takes no arguments");
      return std::vector<std::string>{"ls"};
    case Relayed::pane_rename:
      // Only the new label: the pane renamed is the sender's own.
      if (ask.args.size() != 1 || (ask.args[0].size() > 1 && ask.args[0].front() == '-'))
        return base::fail(base::ErrorKind::permission_denied, "a relayed pane rename takes only the new label");
      // A label such as "-x" was refused above, because it could be read as an option.
      return std::vector<std::string>{"pane", "rename", ask.args[0]};
    case Relayed::intercept:
      return intercept_words(ask, scope);
  }
  return base::fail(base::ErrorKind::invalid_input, "unknown relayed command");
}

RelayRoute route_relay_request(std::string_view method, const json::Value& params, const RelayScope& scope) {
  RelayRoute route;
  // Requests for other methods get the default route, with no error and no `Ask`.
  if (method != kRelayMethod) return route;
  auto ask = read_ask(params);
  if (!ask) {
    route.kind = RelayRoute::Kind::failed;
    route.error = invalid_params(ask.error().message, params, "deserialization");
    return route;
  }
  // The words are built here just for the check and then dropped, so a forbidden request is
  // refused before it is accepted.
  if (auto words = relay_command_words(*ask, scope); !words) {
    route.kind = RelayRoute::Kind::failed;
    route.error = invalid_params(words.error().message, params, "permission");
    return route;
  }
  route.kind = RelayRoute::Kind::accepted;
  route.ask = std::move(*ask);
  return route;
}

std::optional<std::filesystem::path> locate_local_runtime() {
  // The variable wins over the search, and its path is returned without checking that it exists.
  if (auto given = base::env_var("OLVA_LOCAL_RUNTIME")) return std::filesystem::path(*given);
  std::error_code ec;
  // This link exists on Linux; where it cannot be read, the search goes on with `PATH`.
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    // When the running program is itself `olva`, it answers with its own file; otherwise an
    // executable of that name beside it is preferred to one on `PATH`.
    if (self.filename() == "olva") return self;
    auto beside = self.parent_path() / "olva";
    if (::access(beside.c_str(), X_OK) == 0) return beside;
  }
  if (auto path = base::env_var("PATH")) {
    std::string_view rest = *path;
    while (!rest.empty()) {
      auto colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
      // An empty entry would otherwise give the relative path `olva`, which depends on the current
      // folder.
      if (dir.empty()) continue;
      auto candidate = std::filesystem::path(dir) / "olva";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return std::nullopt;
}

namespace {

base::async::Task<base::Result<base::async::Output>> run_child(base::async::Child child,
                                                               std::optional<std::string> input) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Without input the child was started with a null stdin, so there is no pipe to feed.
  if (!input) co_return co_await child.wait_with_output();
  // Feed the input while the outputs are read, so a child that writes before it reads can't stall.
  std::optional<base::async::Child::Pipe> in = std::move(child.stdin_pipe());
  // A moved-from optional still counts as holding a value, so it is cleared to leave the child
  // without a stdin pipe.
  child.stdin_pipe().reset();
  // The lambda captures nothing and takes the pipe and text by value, so both live in the
  // coroutine for as long as the writing lasts.
  auto feed = [](base::async::Child::Pipe pipe, std::string text) -> base::async::Task<base::Result<void>> {
    auto r = co_await base::async::write_all(pipe, text);
    // Closing marks the end of input; a child that reads to the end would otherwise wait forever.
    pipe.close();
    co_return r;
  };
  // Both sides return their errors as values, so a failed write does not cancel the wait for the
  // child's output.
  auto [fed, out] = co_await (feed(std::move(*in), std::move(*input)) && child.wait_with_output());
  if (!out) co_return out;
  // A child that ends without reading its input closes the pipe; its answer still stands.
  if (!fed && fed.error().os_error != EPIPE) co_return std::unexpected(fed.error());
  co_return out;
}

}  // namespace

base::async::Task<RelayReply> answer_relay(Ask ask, RelayScope scope, std::optional<std::filesystem::path> program,
                                           std::chrono::milliseconds limit) {
  RelayReply reply;
  // The check is repeated against the scope given here, so an `Ask` that did not come through
  // `route_relay_request` is held to the same rules.
  auto words = relay_command_words(ask, scope);
  if (!words) {
    reply.error = internal_error(words.error().message);
    co_return reply;
  }
  if (!program) {
    reply.error = internal_error("this machine has no olva to answer with");
    co_return reply;
  }
  auto spawned = base::async::Command(program->string())
                     .args(std::move(*words))
                     .set_stdin(ask.stdin_text ? base::async::Stdio::pipe : base::async::Stdio::null)
                     .set_stdout(base::async::Stdio::pipe)
                     .set_stderr(base::async::Stdio::pipe)
                     .spawn(co_await boost::asio::this_coro::executor);
  if (!spawned) {
    reply.error = internal_error("could not start " + program->string() + ": " + spawned.error().to_string());
    co_return reply;
  }
  // `run_child` owns the child, and the limit covers feeding the input as well as waiting for the
  // end.
  auto out = co_await base::async::with_timeout(limit, run_child(std::move(*spawned), std::move(ask.stdin_text)));
  if (!out) {
    // The limit is cut to whole seconds in the message, so 1500 milliseconds reads as 1.
    reply.error = internal_error(out.error().kind == base::ErrorKind::timed_out
                                     ? "the relayed command did not finish within " +
                                           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                                           " seconds"
                                     : out.error().to_string());
    co_return reply;
  }
  // A command that ran and failed is still an answer, not an error: its exit code and stderr go
  // back to the sender. A child ended by signal 9 gives 128 + 9 = 137.
  Answer answer;
  // A child may print any bytes, while JSON text must be valid Unicode.
  answer.stdout_text = base::valid_utf8(out->stdout_text);
  answer.stderr_text = base::valid_utf8(out->stderr_text);
  // A child killed by a signal has no exit code; report it the way a shell does.
  answer.code = out->status.code ? *out->status.code : 128 + out->status.signal.value_or(0);
  reply.answer = std::move(answer);
  co_return reply;
}

}  // namespace olva::core::agents::relay
