#include "core/pane/channel/reconnect.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async/timer.h"
#include "base/log/log.h"
#include "core/pane/channel/link.h"

namespace olva::core::pane {

namespace proto = protocol;
using base::async::Task;
using Publisher = base::async::watch::Sender<std::shared_ptr<const PaneState>>;

namespace {

constexpr std::string_view kLogTarget = "olva_core::pane";

void publish_state(Publisher& publish, const PaneState& state) {
  publish.send(std::make_shared<const PaneState>(state));
}

struct SessionEnd {
  bool stop = false;  // the holder asked the link to close
};

/// One session over one connection: the attach request, then every answer into the state, and
/// the holder's commands onto the connection. A clean end is the pane closing the connection.
Task<std::expected<SessionEnd, PaneSessionError>> serve_link_session(LinkConnection& connection,
                                                                     const PaneLinkOptions& options, PaneState& state,
                                                                     Publisher& publish,
                                                                     base::async::mpsc::Receiver<LinkCommand>& commands) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (auto w = co_await write_pane_line(connection, options.attach); !w) co_return std::unexpected(w.error());
  for (;;) {
    auto next = co_await (read_link_answer(connection) || commands.recv());
    if (next.index() == 1) {
      auto& command = std::get<1>(next);
      if (!command) co_return SessionEnd{true};  // the handle is gone: nobody watches
      if (std::holds_alternative<LinkCommand::Close>(command->what)) co_return SessionEnd{true};
      auto& send = std::get<LinkCommand::Send>(command->what);
      if (auto w = co_await write_pane_line(connection, send.request); !w) co_return std::unexpected(w.error());
      continue;
    }
    auto& answer = std::get<0>(next);
    if (!answer) co_return std::unexpected(answer.error());
    if (!*answer) co_return SessionEnd{};
    if (!state.connected) {
      state.connected = true;
      state.incompatible = false;
      state.unreachable = false;
      state.problem.reset();
      ++state.sessions;
    }
    if (connection.greeting) {
      state.server_version = connection.greeting->olva_version;
      state.server_machine = connection.greeting->olva_machine;
    }
    ++state.answers;
    state.last_answer = std::move(**answer);
    publish_state(publish, state);
  }
}

}  // namespace

Task<void> run_reconnecting_link(PaneLinkOptions options, Publisher publish,
                                 base::async::mpsc::Receiver<LinkCommand> commands) {
  PaneState state = **publish.borrow();
  std::optional<std::string> pending_reason;
  for (;;) {
    auto connection = co_await connect_local_pane(options.endpoint);
    std::expected<SessionEnd, PaneSessionError> outcome = std::unexpected(PaneSessionError::closed());
    if (connection) {
      outcome = co_await serve_link_session(*connection, options, state, publish, commands);
    } else {
      outcome = std::unexpected(connection.error());
    }
    connection = std::unexpected(PaneSessionError::closed());  // drop the stream now
    if (outcome && outcome->stop) state.closing = true;
    if (state.closing) break;

    bool reached = state.connected;
    state.connected = false;
    std::string reason = outcome ? std::string("The pane disconnected. Reconnecting…") : outcome.error().to_string();
    if (!outcome && outcome.error().kind == PaneSessionError::Kind::incompatible) {
      state.incompatible = true;
      OLVA_WARN(kLogTarget, "incompatible pane protocol; reconnect stopped", {"pane", options.pane_id},
                {"error", reason});
      state.problem = reason;
      publish_state(publish, state);
      break;
    }
    if (reached) {
      // Straight back: a pane that was there a moment ago is most likely restarting.
      pending_reason = reason;
      continue;
    }
    if (pending_reason) reason = *std::exchange(pending_reason, std::nullopt);
    if (state.problem != reason) {
      // The same reason twice in a row is told once.
      OLVA_WARN(kLogTarget, "pane disconnected; reconnecting", {"pane", options.pane_id}, {"error", reason});
      state.problem = reason;
      publish_state(publish, state);
    }
    if (publish.receiver_count() == 0) break;

    // Wait for the endpoint to come back (or for the holder to let go).
    using namespace boost::asio::experimental::awaitable_operators;
    bool stop = false;
    for (;;) {
      auto woke = co_await (base::async::sleep(options.retry_interval) || commands.recv());
      if (woke.index() == 1) {
        auto& command = std::get<1>(woke);
        if (!command || std::holds_alternative<LinkCommand::Close>(command->what)) {
          stop = true;
          break;
        }
        continue;  // requests for a pane that is not attached have nowhere to go
      }
      break;
    }
    if (stop) {
      state.closing = true;
      break;
    }
  }
  commands.close();
  publish_state(publish, state);
}

PaneLink start_pane_link(PaneLinkOptions options) {
  auto [publish, state] = base::async::watch::channel<std::shared_ptr<const PaneState>>(std::make_shared<const PaneState>());
  auto [tx, rx] = base::async::mpsc::unbounded_channel<LinkCommand>();
  base::async::Runtime::current().spawn(run_reconnecting_link(std::move(options), std::move(publish), std::move(rx)));
  return PaneLink{std::move(state), std::move(tx)};
}

}  // namespace olva::core::pane
