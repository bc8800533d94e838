#pragma once
// The client side of one agent protocol connection: JSON-RPC 2.0, one message per line.
//
//   acp::Connection conn;
//   conn.on_notification([](const std::string& method, const json::Value& params) { ...; return true; });
//   // beside serve_connection(conn, lines_in, lines_out), which owns the connection's tasks:
//   auto answer = co_await conn.request("initialize", params);   // the result, or the RpcError
//
// Each request gets a fresh random UUID as its id (the agents' library expects no numbering from
// us); an answer is matched to its request by id. Incoming requests go
// through the request handlers in the order they were added; one that no handler takes is answered
// with method not found. Incoming notifications go through the notification handlers until one
// takes it. Work spawned on the connection (handlers, queued tasks) runs in the scope of
// serve_connection and ends with it; a request still waiting then resolves to
// connection_closed_error().

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "acp/rpc.h"
#include "base/async/runtime.h"
#include "base/json/value.h"
#include "base/result.h"

namespace olva::acp {

/// The longest message either side accepts (the protocol library of the agents takes as much).
inline constexpr std::size_t kMaxMessageBytes = 32u * 1024 * 1024;

/// Where the connection reads its incoming lines from.
class LineSource {
 public:
  virtual ~LineSource() = default;
  /// The next line without its line end; nullopt at the end of the stream; an error when reading
  /// fails (the connection then ends with it).
  virtual base::async::Task<std::optional<base::Result<std::string>>> next_line() = 0;
};

/// Where the connection writes its outgoing lines, one message at a time, in order.
class LineSink {
 public:
  virtual ~LineSink() = default;
  /// Writes one message followed by a line end.
  virtual base::async::Task<base::Result<void>> write_line(std::string line) = 0;
};

/// An answer to a request: its result, or the error the peer (or the connection) gave.
using Answer = std::expected<base::json::Value, RpcError>;

/// Takes an incoming request by giving the task that answers it, or passes it on (nullopt).
using RequestHandler =
    std::function<std::optional<base::async::Task<Answer>>(const std::string& method, const base::json::Value& params)>;
/// Takes an incoming notification (true) or passes it on to the next handler (false).
using NotificationHandler = std::function<bool(const std::string& method, const base::json::Value& params)>;

/// A shared handle of one connection; copies talk over the same connection.
class Connection {
 public:
  Connection();

  /// Adds a handler behind the ones already added; before serving starts.
  void on_request(RequestHandler handler);
  void on_notification(NotificationHandler handler);

  /// Sends a request and waits for its answer. Abandoning the wait forgets the request.
  [[nodiscard]] base::async::Task<Answer> request(std::string method, base::json::Value params) const;
  /// Sends a notification; fails only when the connection is gone.
  std::expected<void, RpcError> notify(std::string method, base::json::Value params) const;
  /// Runs `task` in the connection's own scope; gives it back when the connection is not being
  /// served (not yet, or no longer).
  std::optional<base::async::Task<void>> spawn(base::async::Task<void> task) const;
  /// False once serving has ended.
  [[nodiscard]] bool is_open() const;

  struct State;

 private:
  friend base::async::Task<std::expected<void, RpcError>> serve_connection(Connection connection, LineSource& incoming,
                                                                          LineSink& outgoing);
  std::shared_ptr<State> state_;
};

/// Serves the connection over a line transport until the incoming stream ends (success), reading
/// or writing fails, or the awaiting task is cancelled. Messages sent before it starts are queued.
/// On the way out every waiting request resolves to connection_closed_error() and the connection's
/// tasks are cancelled and waited for.
base::async::Task<std::expected<void, RpcError>> serve_connection(Connection connection, LineSource& incoming,
                                                                 LineSink& outgoing);

}  // namespace olva::acp
