/*
 * Carries JSON-RPC messages both ways over one line transport. Outgoing requests and notifications
 * become lines in a queue that write_loop drains, while read_loop passes each incoming line to
 * dispatch_line, which calls handlers or wakes the waiting request. Connection handles, waiting
 * requests and the serving frame share one State. Handlers belong in place before serve_connection
 * starts, and a connection can be served once; when serving ends, closing the State fails the
 * requests still waiting.
 */
#include "acp/connection.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <map>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include "base/async/mpsc.h"
#include "base/async/oneshot.h"
#include "base/async/task_set.h"
#include "base/json/record.h"
#include "base/log/log.h"
#include "base/uuid.h"

namespace olva::acp {

namespace json = base::json;
namespace async = base::async;
using async::Task;

namespace {

constexpr std::string_view kTarget = "olva_core::acp";

/// A request this side sends.
struct RequestMessage {
  std::string jsonrpc = "2.0";
  std::string id;
  std::string method;
  json::Value params;
};
OLVA_JSON_RECORD(RequestMessage, jsonrpc, id, method, params)

/// A notification this side sends.
struct NotificationMessage {
  std::string jsonrpc = "2.0";
  std::string method;
  json::Value params;
};
OLVA_JSON_RECORD(NotificationMessage, jsonrpc, method, params)

/// The answer to a request the peer sent.
struct ResultMessage {
  std::string jsonrpc = "2.0";
  json::Value id;
  json::Value result;
};
OLVA_JSON_RECORD(ResultMessage, jsonrpc, id, result)

/// The error answer to a request the peer sent.
struct ErrorMessage {
  std::string jsonrpc = "2.0";
  json::Value id;
  RpcError error;
};
OLVA_JSON_RECORD(ErrorMessage, jsonrpc, id, error)

/// Any message the peer sends: a request (method and id), a notification (method alone) or an
/// answer (id, and result or error).
struct IncomingMessage {
  std::optional<json::Value> id;
  std::optional<std::string> method;
  std::optional<json::Value> params;
  std::optional<json::Value> result;
  std::optional<RpcError> error;
};
// No kind of message carries all of these, so each may be missing; dispatch_line tells the kinds
// apart by whether method and id are present.
OLVA_JSON_RECORD(IncomingMessage, (id, json::defaulted), (method, json::defaulted), (params, json::defaulted),
                 (result, json::defaulted), (error, json::defaulted))

}  // namespace

// Shared by the handles, the running tasks and the serving frame, so it lives until the last of
// them lets go. `mutex` guards the open and serving flags, the pending requests and the handler
// lists; `scope_mutex` guards `scope`.
struct Connection::State {
  std::mutex mutex;
  bool open = true;
  // Set once and not reset, so a connection whose serving has ended cannot be served again.
  bool serving = false;
  // Waiting requests by id. An entry is removed by whichever comes first: its answer,
  // ForgetRequest or close().
  std::map<std::string, async::oneshot::Sender<Answer>, std::less<>> pending;
  // The scope of the serving frame, under its own lock: starting a task may run it at once on this
  // thread, and what it does may need `mutex` or start further tasks.
  std::recursive_mutex scope_mutex;
  // Points to the scope that with_task_scope provides, and is null before serving starts and after
  // close().
  async::TaskScope* scope = nullptr;
  std::vector<RequestHandler> request_handlers;
  std::vector<NotificationHandler> notification_handlers;
  std::optional<async::mpsc::Receiver<std::string>> out_rx;  // before out_tx, which fills it
  async::mpsc::Sender<std::string> out_tx;

  State() : out_tx(make_queue()) {}

  // Runs inside the initialiser of out_tx. Members are built in declaration order, so out_rx must
  // already exist here to receive its half.
  async::mpsc::Sender<std::string> make_queue() {
    auto [tx, rx] = async::mpsc::unbounded_channel<std::string>();
    out_rx.emplace(std::move(rx));
    return std::move(tx);
  }

  /// Queues one line; false when the connection is gone.
  bool queue(std::string line) {
    {
      std::lock_guard lock(mutex);
      if (!open) return false;
    }
    return out_tx.try_send(std::move(line)).has_value();
  }

  /// Starts `task` in the serving scope; gives it back when there is none.
  std::optional<Task<void>> start(Task<void> task) {
    // Held across spawn so that close() on another thread cannot clear the scope between the test
    // and the use. The lock is recursive because a task that runs at once may call start again on
    // this thread.
    std::lock_guard lock(scope_mutex);
    if (scope == nullptr) return std::optional<Task<void>>(std::move(task));
    scope->spawn(std::move(task));
    return std::nullopt;
  }

  bool is_open() {
    std::lock_guard lock(mutex);
    return open;
  }

  /// Ends the connection: later sends fail, waiting requests get the closed error.
  void close() {
    // The senders are moved out under the lock and completed after it is released: a resumed
    // request runs ForgetRequest, which locks `mutex` itself. A second close() finds nothing left
    // to send.
    decltype(pending) dropped;
    {
      std::lock_guard lock(mutex);
      open = false;
      dropped.swap(pending);
    }
    {
      std::lock_guard lock(scope_mutex);
      scope = nullptr;
    }
    for (auto& [id, tx] : dropped) (void)tx.send(std::unexpected(connection_closed_error()));
  }
};

Connection::Connection() : state_(std::make_shared<State>()) {}

void Connection::on_request(RequestHandler handler) {
  std::lock_guard lock(state_->mutex);
  state_->request_handlers.push_back(std::move(handler));
}

void Connection::on_notification(NotificationHandler handler) {
  std::lock_guard lock(state_->mutex);
  state_->notification_handlers.push_back(std::move(handler));
}

namespace {

/// Forgets a request whose waiter stopped waiting.
struct ForgetRequest {
  std::shared_ptr<Connection::State> state;
  std::string id;
  ~ForgetRequest() {
    // Declared before the lock, so it is destroyed after the unlock and dropping the sender
    // happens outside `mutex`.
    std::optional<async::oneshot::Sender<Answer>> gone;
    std::lock_guard lock(state->mutex);
    if (auto it = state->pending.find(id); it != state->pending.end()) {
      gone.emplace(std::move(it->second));
      state->pending.erase(it);
    }
  }
};

}  // namespace

Task<Answer> Connection::request(std::string method, json::Value params) const {
  // The coroutine holds its own reference from here on, so the Connection it was called on may go
  // away during the wait.
  auto state = state_;
  auto [tx, rx] = async::oneshot::channel<Answer>();
  std::string id = base::new_uuid_v4();
  {
    // The open test and the insertion share one lock. Either close() finds the entry and fails it,
    // or this request sees the connection closed; with two locks, a request could slip in after
    // close() and wait without an answer.
    std::lock_guard lock(state->mutex);
    if (!state->open) co_return std::unexpected(connection_closed_error());
    // Entered before the line is queued, so even an immediate answer finds its waiter.
    state->pending.emplace(id, std::move(tx));
  }
  (void)state->out_tx.try_send(json::write(RequestMessage{"2.0", id, std::move(method), std::move(params)}));
  ForgetRequest forget{state, id};
  auto answer = co_await rx.recv();
  // No value means that the sender was dropped without answering, which is reported as a closed
  // connection.
  if (!answer) co_return std::unexpected(connection_closed_error());
  co_return std::move(*answer);
}

std::expected<void, RpcError> Connection::notify(std::string method, json::Value params) const {
  if (!state_->queue(json::write(NotificationMessage{"2.0", std::move(method), std::move(params)})))
    return std::unexpected(connection_closed_error());
  return {};
}

std::optional<Task<void>> Connection::spawn(Task<void> task) const { return state_->start(std::move(task)); }

bool Connection::is_open() const {
  std::lock_guard lock(state_->mutex);
  return state_->open;
}

namespace {

/// Answers one incoming request with what its handler gives.
Task<void> answer_request(std::shared_ptr<Connection::State> state, json::Value id, Task<Answer> work) {
  // The id goes back just as the peer sent it, whatever its JSON type, so that the peer can match
  // the answer.
  Answer answer = co_await std::move(work);
  std::string line = answer ? json::write(ResultMessage{"2.0", std::move(id), std::move(*answer)})
                            : json::write(ErrorMessage{"2.0", std::move(id), std::move(answer.error())});
  (void)state->queue(std::move(line));
}

/// Routes one incoming line.
void dispatch_line(const std::shared_ptr<Connection::State>& state, std::string_view line) {
  // A blank line, such as a lone "\r", is skipped without a log entry.
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
  auto message = json::read<IncomingMessage>(line);
  if (!message) {
    OLVA_DEBUG(kTarget, "skipping an agent line that is no JSON-RPC message", {"error", message.error().message});
    return;
  }
  json::Value params = message->params ? std::move(*message->params) : json::Value();
  if (message->method) {
    const std::string& method = *message->method;
    if (!message->id) {
      // The list is copied so that handlers run without the lock; one that calls notify() would
      // otherwise lock `mutex` twice on the same thread.
      std::vector<NotificationHandler> handlers;
      {
        std::lock_guard lock(state->mutex);
        handlers = state->notification_handlers;
      }
      for (auto& handler : handlers)
        if (handler(method, params)) return;
      OLVA_DEBUG(kTarget, "no handler took an agent notification", {"method", method});
      return;
    }
    std::vector<RequestHandler> handlers;
    {
      std::lock_guard lock(state->mutex);
      handlers = state->request_handlers;
    }
    for (auto& handler : handlers) {
      // method and params are locals of this call, while the returned task can run after it
      // returns. A handler must therefore copy what its task needs instead of keeping the
      // references.
      if (auto work = handler(method, params)) {
        (void)state->start(answer_request(state, std::move(*message->id), std::move(*work)));
        return;
      }
    }
    (void)state->queue(json::write(ErrorMessage{"2.0", std::move(*message->id), method_not_found(method)}));
    return;
  }
  // Our request ids are UUID strings, so an answer with an id such as 7 cannot belong to one and
  // is dropped.
  if (!message->id || !message->id->is_string()) return;
  const std::string& id = message->id->as_string();
  std::optional<async::oneshot::Sender<Answer>> waiter;
  {
    std::lock_guard lock(state->mutex);
    // Taking the sender out under the lock means that a repeated answer with the same id finds no
    // entry and is ignored. The send itself waits until the lock is released.
    if (auto it = state->pending.find(id); it != state->pending.end()) {
      waiter.emplace(std::move(it->second));
      state->pending.erase(it);
    }
  }
  if (!waiter) return;
  // An error takes precedence if both members are present; with neither, the request succeeds with
  // a default json::Value.
  if (message->error)
    (void)waiter->send(std::unexpected(std::move(*message->error)));
  else
    (void)waiter->send(message->result ? std::move(*message->result) : json::Value());
}

Task<std::expected<void, RpcError>> read_loop(std::shared_ptr<Connection::State> state, LineSource& incoming) {
  for (;;) {
    auto line = co_await incoming.next_line();
    // The outer optional being empty is the normal end of the stream; a present but failed inner
    // result is a read error and ends the connection with it.
    if (!line) co_return std::expected<void, RpcError>{};
    if (!*line) co_return std::unexpected(internal_error(line->error().to_string()));
    dispatch_line(state, **line);
  }
}

// Takes one line at a time and waits for its write, so messages leave in queue order and do not
// interleave.
Task<std::expected<void, RpcError>> write_loop(async::mpsc::Receiver<std::string>& queue, LineSink& outgoing) {
  for (;;) {
    auto line = co_await queue.recv();
    if (!line) co_return std::expected<void, RpcError>{};
    auto written = co_await outgoing.write_line(std::move(*line));
    if (!written) co_return std::unexpected(internal_error(written.error().to_string()));
  }
}

/// Closes the connection when the serving frame ends, however it ends.
struct CloseOnExit {
  std::shared_ptr<Connection::State> state;
  ~CloseOnExit() { state->close(); }
};

}  // namespace

Task<std::expected<void, RpcError>> serve_connection(Connection connection, LineSource& incoming, LineSink& outgoing) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto state = connection.state_;
  std::optional<async::mpsc::Receiver<std::string>> queue;
  {
    std::lock_guard lock(state->mutex);
    // The receiver can be taken once, so a second call, concurrent or later, gets this error and
    // leaves the first one undisturbed.
    if (state->serving || !state->out_rx) co_return std::unexpected(internal_error("The connection is already served."));
    state->serving = true;
    queue.emplace(std::move(*state->out_rx));
    state->out_rx.reset();
  }
  // Captures by reference are sound because this frame owns state and queue and stays suspended
  // until the scope has finished.
  auto body = [&](async::TaskScope& scope) -> Task<std::expected<void, RpcError>> {
    CloseOnExit closing{state};  // also when cancelled: nothing spawns into the scope once it closes
    {
      std::lock_guard lock(state->scope_mutex);
      state->scope = &scope;
    }
    if (!state->is_open()) state->close();
    // The loop that finishes first cancels the other. Both yield the same type, so the visit moves
    // out whichever alternative won, and its outcome becomes the result of serving.
    auto ended = co_await (read_loop(state, incoming) || write_loop(*queue, outgoing));
    co_return std::visit([](auto& r) { return std::move(r); }, ended);
  };
  co_return co_await async::with_task_scope(std::move(body));
}

}  // namespace olva::acp
