/*
 * Connects the agent's requests to the functions that serve them. Each registered callable is
 * offered a method name and its params, and gives either nothing, which declines the request, or a
 * task that yields the answer. Entries for a fixed method share one template that matches the
 * name, reads the params into a record and calls the handler. Handlers that finish at once have
 * their answer wrapped in a ready-made task, while permission, terminal exit and relay requests
 * give tasks that may wait. The callables share ownership of the context, so it lives as long as
 * they do.
 */
#include "core/acp/client_handlers.h"

#include "base/json/record.h"
#include "core/acp/update_intake.h"

namespace olva::core::acp {

namespace json = base::json;
namespace async = base::async;
using olva::acp::Answer;
using RequestWork = std::optional<async::Task<Answer>>;

namespace {

// The answer is taken by value, so the coroutine frame owns it until the connection awaits the
// task.
async::Task<Answer> ready(Answer answer) { co_return answer; }

/// The error answer of params that do not read as the request's record.
olva::acp::RpcError unreadable(const base::Error& error) {
  return olva::acp::RpcError{olva::acp::kInvalidParams, "Invalid params", json::Value(error.message)};
}

/// An entry for `method` whose params read as `Record`, served by `serve`.
template <class Record, class Serve>
olva::acp::RequestHandler entry(std::string_view method, Serve serve) {
  // The name is compared before the params are read, so a request for another method is declined
  // and not answered with "Invalid params". The closure keeps `method` as a view: pass a string
  // literal, as the calls below do.
  return [method, serve = std::move(serve)](const std::string& called, const json::Value& params) -> RequestWork {
    if (called != method) return std::nullopt;
    auto record = json::read<Record>(params);
    if (!record) return ready(std::unexpected(unreadable(record.error())));
    return serve(std::move(*record));
  };
}

// Both arguments are taken by value because the task outlives the `route` local they come from.
async::Task<Answer> relay_answer(agents::relay::Ask ask, agents::relay::RelayScope scope) {
  auto reply = co_await agents::relay::answer_relay(std::move(ask), std::move(scope), agents::relay::locate_local_runtime());
  if (reply.answer) co_return json::to_value(*reply.answer);
  co_return std::unexpected(std::move(reply.error));
}

}  // namespace

void add_client_handlers(olva::acp::Connection& connection, HandlerContext context) {
  namespace schema = olva::acp;
  // Has to come before the move below, which empties `context`.
  add_update_handlers(connection, context.cells, context.events);
  auto shared = std::make_shared<HandlerContext>(std::move(context));
  auto registry = shared->cells->terminals;
  connection.on_request(entry<schema::RequestPermissionRequest>(
      "session/request_permission",
      [shared](schema::RequestPermissionRequest r) -> RequestWork { return handle_permission_request(std::move(r), *shared); }));
  connection.on_request(entry<schema::ReadTextFileRequest>("fs/read_text_file", [shared](schema::ReadTextFileRequest r) -> RequestWork {
    return ready(handle_read_text_file(r, shared->local_agent));
  }));
  connection.on_request(entry<schema::WriteTextFileRequest>("fs/write_text_file", [shared](schema::WriteTextFileRequest r) -> RequestWork {
    return ready(handle_write_text_file(r, shared->local_agent));
  }));
  connection.on_request(entry<schema::CreateTerminalRequest>("terminal/create", [shared](schema::CreateTerminalRequest r) -> RequestWork {
    return ready(handle_agent_terminal_request(r, *shared));
  }));
  connection.on_request(entry<schema::TerminalIdRequest>("terminal/output", [registry](schema::TerminalIdRequest r) -> RequestWork {
    return ready(handle_terminal_output(r, *registry));
  }));
  connection.on_request(entry<schema::TerminalIdRequest>("terminal/wait_for_exit", [registry](schema::TerminalIdRequest r) -> RequestWork {
    // This one takes the shared pointer where its neighbours take a reference: it is a task and
    // may still be waiting after the lambda has returned.
    return handle_wait_for_terminal_exit(std::move(r), registry);
  }));
  connection.on_request(entry<schema::TerminalIdRequest>("terminal/kill", [registry](schema::TerminalIdRequest r) -> RequestWork {
    return ready(handle_kill_terminal(r, *registry));
  }));
  // Relay requests are not matched by one fixed name; the router judges method and params
  // together, so this entry does not use the template. A declined route gives nothing, as a name
  // mismatch does.
  connection.on_request([shared](const std::string& method, const json::Value& params) -> RequestWork {
    auto route = agents::relay::route_relay_request(method, params, shared->relay_scope);
    switch (route.kind) {
      case agents::relay::RelayRoute::Kind::declined: return std::nullopt;
      case agents::relay::RelayRoute::Kind::failed: return ready(std::unexpected(std::move(route.error)));
      case agents::relay::RelayRoute::Kind::accepted: return relay_answer(std::move(route.ask), shared->relay_scope);
    }
    return std::nullopt;
  });
  connection.on_request(entry<schema::TerminalIdRequest>("terminal/release", [registry](schema::TerminalIdRequest r) -> RequestWork {
    return ready(handle_release_terminal(r, *registry));
  }));
}

}  // namespace olva::core::acp
