/*
 * Drives one agent connection from handshake to end notice. run_agent_connection runs the process
 * side and the session side together: the session side initializes, opens or reopens a session,
 * reports the start, serves commands until told to stop and then closes the session. The two sides
 * and the spawned tasks share the SessionCells, where mutexes guard the stored values and atomics
 * carry the flags. Whichever side finishes first decides the outcome, except that a closed
 * connection is explained by the process side if it can. The start report goes out at most once,
 * and the host's close request is answered last, after both sides are done.
 */
#include "core/acp/session_driver.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <optional>

#include "base/async/task_set.h"
#include "base/async/timer.h"
#include "base/json/record.h"
#include "base/log/log.h"
#include "core/acp/claude_meta.h"
#include "core/acp/client_handlers.h"
#include "core/acp/session_requests.h"

namespace olva::core::acp {

namespace json = base::json;
namespace async = base::async;
using async::Task;
using olva::acp::Connection;
using olva::acp::RpcError;
using Outcome = std::expected<void, RpcError>;
using namespace std::chrono_literals;

namespace {
constexpr std::string_view kTarget = "olva_core::acp";
constexpr auto kCloseLimit = 6s;
}  // namespace

// The first caller takes the sender out of the slot under the lock; later callers find it empty
// and return. So the failure path may call this without knowing whether the start was already
// reported.
Task<void> SessionCells::report_once(StartReport report_value) {
  auto held = co_await report_mutex.lock();
  if (!report) co_return;
  auto sender = std::move(*report);
  report.reset();
  (void)sender.send(std::move(report_value));
}

// File reading, file writing and terminals are offered together, and just to an agent on this
// machine; terminal_output is announced to a remote one as well.
olva::acp::InitializeRequest initialize_params(bool local_agent, bool claude_adapter) {
  json::Object meta{{"terminal_output", true}};
  if (claude_adapter)
    meta.push("jetbrains",
              json::Object{{"air", json::Object{{"version", 1}, {"capabilities", json::Array{"asyncTasks", "recommendedValue"}}}}});
  olva::acp::InitializeRequest params;
  params.protocol_version = 1;
  params.client_capabilities.fs = {local_agent, local_agent};
  params.client_capabilities.terminal = local_agent;
  params.client_capabilities.meta = json::Value(std::move(meta));
  return params;
}

namespace {

/// The state of a driver whose session is open.
struct OpenSession {
  olva::acp::InitializeResponse handshake;
  std::string session_id;
  bool resumed = false;
  // The raw answer to the opening request, from which the session options are read later.
  json::Value answer;
};

// A fork yields just a new session id, so it is of use only if the agent can also open a saved
// session by load or resume.
bool forkable(const olva::acp::AgentCapabilities& caps) {
  return caps.session_capabilities.fork && (caps.load_session || caps.session_capabilities.resume);
}

/// Whether a failed reopen lets the driver go on to a new session.
enum class ReopenFailure { next_candidate, new_session, fatal };

// An unknown method means the other reopen method may still work, and a missing session means that
// a new one is needed. Some agents report the latter as an internal error, so its details are
// compared whole, id included: for saved id "abc" just "no rollout found for thread id abc"
// counts. Any other error is fatal, so a passing fault does not silently replace the user's
// session with an empty one.
ReopenFailure judge_reopen_error(const RpcError& error, const std::string& saved_id) {
  if (error.code == olva::acp::kMethodNotFound) return ReopenFailure::next_candidate;
  if (error.code == olva::acp::kResourceNotFound) return ReopenFailure::new_session;
  if (error.code == olva::acp::kInternalError && error.data && error.data->is_object()) {
    const auto* details = error.data->find("details");
    if (details && details->is_string() && details->as_string() == "no rollout found for thread id " + saved_id)
      return ReopenFailure::new_session;
  }
  return ReopenFailure::fatal;
}

// Tries the reopen methods in the order the start asks for, leaving out those the agent does not
// offer. With no saved id, no usable method or a session that is gone, it falls through to
// session/new and returns resumed as false.
Task<std::expected<OpenSession, RpcError>> open_agent_session(const DriverInputs& in,
                                                             const olva::acp::InitializeResponse& handshake,
                                                             const json::Value& meta) {
  const auto& caps = handshake.agent_capabilities;
  std::string saved_id;
  bool replay = false;
  std::vector<std::pair<std::string, bool>> candidates;  // method, supported
  bool resume_ok = caps.session_capabilities.resume.has_value();
  if (const auto* r = std::get_if<SessionStart::Resume>(&in.start.value)) {
    saved_id = r->session_id;
    replay = true;
    candidates = {{"session/resume", resume_ok}, {"session/load", caps.load_session}};
  } else if (const auto* l = std::get_if<SessionStart::Load>(&in.start.value)) {
    saved_id = l->session_id;
    candidates = {{"session/load", caps.load_session}, {"session/resume", resume_ok}};
  }
  if (!saved_id.empty()) {
    for (const auto& [method, supported] : candidates) {
      if (!supported) continue;
      olva::acp::ReopenSessionRequest params{saved_id, in.folder, in.servers, meta};
      // The flag is up just while the reopen request is pending, and for a Resume start even when
      // session/load is the method that answers. It is lowered before the answer is judged, so no
      // path leaves it set.
      in.cells->replay.store(replay);
      auto answer = co_await in.connection.request(method, json::to_value(params));
      in.cells->replay.store(false);
      if (answer) co_return OpenSession{handshake, saved_id, true, std::move(*answer)};
      auto judged = judge_reopen_error(answer.error(), saved_id);
      if (judged == ReopenFailure::next_candidate) continue;
      if (judged == ReopenFailure::fatal) co_return std::unexpected(std::move(answer.error()));
      // Reached just for new_session: the other method would ask for the same lost session, so the
      // loop ends.
      break;
    }
  }
  olva::acp::NewSessionRequest params{in.folder, in.servers, meta};
  auto answer = co_await in.connection.request("session/new", json::to_value(params));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const auto* id = answer->find("sessionId");
  if (!id || !id->is_string() || id->as_string().empty())
    co_return std::unexpected(olva::acp::internal_error("Agent returned no session id"));
  std::string session_id = id->as_string();
  co_return OpenSession{handshake, std::move(session_id), false, std::move(*answer)};
}

// The arguments are taken by value because the spawned task may outlive the command that started
// it.
Task<void> fork_task(Connection connection, std::string session_id, std::string folder,
                     async::oneshot::Sender<std::expected<std::string, AgentStartError>> reply) {
  auto result = co_await fork_agent_session(std::move(connection), std::move(session_id), std::move(folder));
  (void)reply.send(std::move(result));
}

/// The close sequence: `session/close` within 6 seconds, when the agent offers it.
Task<Outcome> close_session(const DriverInputs& in, const OpenSession& session) {
  // Set before the request and even when the agent offers no close, so that an error from here on
  // is posted with the mark that the session was already ending.
  in.cells->ended.store(true);
  if (!session.handshake.agent_capabilities.session_capabilities.close) co_return Outcome{};
  auto answer = co_await async::with_timeout(
      kCloseLimit, in.connection.request("session/close", json::to_value(olva::acp::SessionIdParams{session.session_id})));
  // Two layers of failure: an empty outer result means the 6 seconds ran out, an inner error is
  // the agent's own refusal.
  if (!answer) co_return std::unexpected(olva::acp::internal_error_details("The agent did not close its session in time."));
  if (!*answer) co_return std::unexpected(std::move(answer->error()));
  co_return Outcome{};
}

/// Serves the host's commands; returns once the session is to be closed.
Task<void> command_loop(DriverInputs& in, const OpenSession& session) {
  for (;;) {
    auto command = co_await in.commands.recv();
    if (!command) co_return;
    auto& cells = *in.cells;
    if (auto* fork = std::get_if<AgentCommand::Fork>(&command->value)) {
      // When the connection is gone the task comes back and is dropped with its reply slot.
      (void)in.connection.spawn(fork_task(in.connection, session.session_id, in.folder, std::move(fork->reply)));
    } else if (auto* prompt = std::get_if<AgentCommand::Prompt>(&command->value)) {
      // A result that tests true is the task handed back because the connection is gone, so the
      // host is told and the loop ends.
      if (in.connection.spawn(run_prompt_turn(std::move(prompt->turn), in.copy_to_remote, in.cells, in.events,
                                              session.session_id, in.connection))) {
        post(in.events, {SessionEvent::AgentEnded{"the agent connection is gone", false}});
        co_return;
      }
    } else if (std::holds_alternative<AgentCommand::Cancel>(command->value)) {
      // The flag is set before the waiters are woken, so a woken one finds it set; the agent is
      // notified last.
      cells.cancel.store(true);
      cells.cancel_waiters.send_modify([](std::uint64_t& n) { ++n; });
      (void)in.connection.notify("session/cancel", json::to_value(olva::acp::SessionIdParams{session.session_id}));
    } else if (auto* close = std::get_if<AgentCommand::Close>(&command->value)) {
      std::lock_guard lock(cells.shutdown_mutex);
      // The sender is just stored here. run_agent_connection answers it after the session and
      // process sides have ended, so the host does not hear "done" too early.
      cells.shutdown.emplace(std::move(close->done));
      co_return;
    } else if (auto* answer = std::get_if<AgentCommand::Answer>(&command->value)) {
      answer_permission(cells, answer->request, std::move(answer->text));
    } else if (auto* set = std::get_if<AgentCommand::SetConfigOption>(&command->value)) {
      set_session_option(set->option, set->value, session.session_id, in.connection, in.cells, in.events);
    } else if (auto* signal = std::get_if<AgentCommand::Signal>(&command->value)) {
      if (auto delivered = cells.terminals->signal(signal->terminal, signal->value); !delivered) {
        std::string warning = "nothing to signal for " + signal->terminal + ": " + delivered.error().text();
        OLVA_WARN(kTarget, warning);
      }
    } else if (auto* stop = std::get_if<AgentCommand::StopAsyncTask>(&command->value)) {
      (void)in.connection.spawn(stop_async_task(stop->task, session.session_id, in.connection, in.events));
    }
  }
}

}  // namespace

// The order matters: the login choices are stored before a session is opened, so they can be read
// even if opening fails, and the options and the started flag are in place before the start is
// reported.
Task<Outcome> start_agent_session(DriverInputs in) {
  auto init = co_await in.connection.request("initialize", json::to_value(initialize_params(in.local_agent, in.claude_adapter)));
  if (!init) co_return std::unexpected(std::move(init.error()));
  auto handshake = json::read<olva::acp::InitializeResponse>(*init);
  if (!handshake)
    co_return std::unexpected(olva::acp::internal_error("The agent's initialize answer does not read: " + handshake.error().message));
  {
    std::lock_guard lock(in.cells->auth_mutex);
    in.cells->auth_methods.clear();
    for (const auto& m : handshake->auth_methods) in.cells->auth_methods.push_back(AuthChoice{m.id, m.name, m.description});
  }
  // The browser setting is read from this machine, so for a remote agent the read is skipped and
  // the value is false.
  json::Value meta = build_claude_session_meta(in.local_agent && read_claude_chrome_default());
  auto opened = co_await open_agent_session(in, *handshake, meta);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  {
    std::lock_guard lock(in.cells->session_mutex);
    in.cells->session_id = opened->session_id;
  }
  bool can_fork = forkable(handshake->agent_capabilities);
  {
    std::lock_guard lock(in.cells->options_mutex);
    in.cells->options = session_options_from_response(opened->answer);
    // Posted with the lock still held, so no other holder can change the options between storing
    // and announcing them.
    post(in.events, {SessionEvent::Options{in.cells->options.merged}});
  }
  in.cells->started.store(true);
  co_await in.cells->report_once(SessionStarted{opened->session_id, opened->resumed, can_fork});
  co_await command_loop(in, *opened);
  co_return co_await close_session(in, *opened);
}

Task<std::expected<std::string, AgentStartError>> fork_agent_session(Connection connection, std::string session_id,
                                                                   std::string folder) {
  olva::acp::ForkSessionRequest params{session_id, std::move(folder), {}, {}, std::nullopt};
  auto answer = co_await connection.request("session/fork", json::to_value(params));
  if (!answer) co_return std::unexpected(AgentStartError::start(answer.error().text()));
  const auto* id = answer->find("sessionId");
  // An answer that repeats the source id is refused, since both conversations would then write to
  // one session.
  if (!id || !id->is_string() || id->as_string().empty() || id->as_string() == session_id)
    co_return std::unexpected(AgentStartError::start("The agent did not return a new fork session id"));
  co_return id->as_string();
}

namespace {

// Passes the process outcome through a channel, so that waiting for it can be dropped and taken up
// again without stopping the process side itself.
Task<void> process_side(AgentProcess process, Connection connection, async::oneshot::Sender<Outcome> done) {
  (void)done.send(co_await run_agent_process(std::move(process), std::move(connection)));
}

}  // namespace

Task<void> run_agent_connection(AgentProcess process, DriverInputs driver) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Copies are taken first because `driver` is moved into the session side below, while these are
  // still needed after it has ended.
  auto cells = driver.cells;
  auto events = driver.events;
  auto connection = driver.connection;
  // The handlers are in place before the process side starts, so the agent's first request already
  // finds them.
  add_client_handlers(connection, HandlerContext{cells, events, driver.local_agent, driver.conversation,
                                                driver.relay_scope});
  auto body = [&](async::TaskScope& scope) -> Task<Outcome> {
    auto [done_tx, done_rx] = async::oneshot::channel<Outcome>();
    scope.spawn(process_side(std::move(process), connection, std::move(done_tx)));
    // The first side to finish wins and the other wait is cancelled. Index 1 is the process side;
    // if its sender vanished without a value, that counts as a normal end.
    auto first = co_await (start_agent_session(std::move(driver)) || done_rx.recv());
    if (first.index() == 1) {
      auto ended = std::get<1>(std::move(first));
      co_return ended ? std::move(*ended) : Outcome{};
    }
    auto outcome = std::get<0>(std::move(first));
    // A request the connection dropped as it ended: the process side says why it ended.
    if (!outcome && outcome.error() == olva::acp::connection_closed_error()) {
      // The process side may need a moment to notice the exit, so it gets 2 seconds. Only an error
      // from it replaces the outcome; on a timeout or a normal end the closed-connection error
      // stays.
      auto ended = co_await async::with_timeout(2s, done_rx.recv());
      if (ended && !*ended) co_return std::move(*ended);
    }
    co_return outcome;
  };
  Outcome outcome = co_await async::with_task_scope(std::move(body));
  // The end notice first, then the start slot: never both locks at once.
  std::optional<async::oneshot::Sender<std::monostate>> done;
  {
    std::lock_guard lock(cells->shutdown_mutex);
    // The sender is swapped out under the lock and used after its release; it is empty if no Close
    // command came.
    done.swap(cells->shutdown);
  }
  if (done) (void)done->send(std::monostate{});
  if (outcome) {
    auto held = co_await cells->report_mutex.lock();
    cells->report.reset();  // the launch reads a report that never came as a silent end
  } else {
    // Does nothing if the start was already reported, while AgentEnded is posted either way. Its
    // flag tells an end during closing from one that came unasked.
    co_await cells->report_once(std::unexpected(outcome.error()));
    post(events, {SessionEvent::AgentEnded{"agent ended: " + agent_error_text(outcome.error()), cells->ended.load()}});
  }
}

}  // namespace olva::core::acp
