/*
 * Answers requests to the two watching panes by testing the request against the few kinds each
 * pane serves. Answers go onto the connection's queue, while the returned Handled carries success
 * or a refusal text, so a refused request queues nothing. A quit is published into the shared
 * record, which is how it also reaches connections that are watching.
 */
#include "core/pane/server/watch_panes.h"

#include "core/pane/protocol/response.h"
#include "core/pane/protocol/routing.h"
#include "core/pane/server/state_changes.h"
#include "core/pane/server/state_stream.h"

namespace olva::core::pane {

namespace r = protocol::request;
using base::async::Task;

namespace {

protocol::Response remote_answer(const protocol::RemoteState& state) { return protocol::response::Remote{state}; }
protocol::Response machine_answer(const protocol::MachineState& state) { return protocol::response::Machine{state}; }

/// The refusal of a request that a watching pane of `kind` does not serve itself.
Handled refused(protocol::PaneKind kind, const protocol::Request& request) {
  // A text made for this request wins over the kind's general one: nudge on a monitor gets "a
  // monitor re-reads on its own clock", not "it only watches".
  if (auto text = protocol::handler_refusal(kind, request))
    return base::fail(base::ErrorKind::invalid_input, std::string(*text));
  return base::fail(base::ErrorKind::invalid_input, std::string(protocol::no_agent_text(kind)));
}

}  // namespace

// Keeps just the sending end; a reader gets its own receiver by subscribing to `wake`.
RemotePane::RemotePane(std::shared_ptr<PaneShared<protocol::RemoteState>> shared)
    : state(std::move(shared)), wake(base::async::watch::channel<std::uint64_t>(0).first) {}

Task<Handled> admit_remote_pane_request(RemotePane& pane, protocol::Request request, Outgoing out, WatchSlot& slot) {
  if (std::holds_alternative<r::Describe>(request)) {
    auto state = copy_pane_shared_state(*pane.state);
    // Braces evaluate left to right, so `state.host` is read before `state` is given away; keep
    // that order.
    protocol::RemoteSummary summary{pane.state->id(), pane.state->cwd().string(), state.host, std::move(state)};
    out.send(protocol::response::RemoteAttached{std::move(summary)});
  } else if (std::holds_alternative<r::Watch>(request)) {
    // Returns once the current record is queued and the forwarder is in the slot. A second watch
    // replaces the first one's forwarder.
    co_await stream_pane_state(*pane.state, out, slot, &remote_answer);
  } else if (std::holds_alternative<r::Quit>(request)) {
    // Published before the Ok is queued, so a client that has read the Ok finds the record closed.
    publish_shared_state(*pane.state, close_remote_state);
    out.send(protocol::response::Ok{});
  } else if (std::holds_alternative<r::Nudge>(request)) {
    // Only the fact of a change counts, not the number: two nudges before the reader looks (0 to
    // 2) cause one wake-up.
    pane.wake.send_modify([](std::uint64_t& n) { ++n; });
    out.send(protocol::response::Ok{});
  } else {
    co_return refused(protocol::PaneKind::mirror, request);
  }
  co_return Handled{};
}

Task<Handled> admit_monitor_pane_request(MonitorPane& pane, protocol::Request request, Outgoing out, WatchSlot& slot) {
  if (std::holds_alternative<r::Describe>(request)) {
    auto state = copy_pane_shared_state(*pane.state);
    protocol::MachineSummary summary{pane.state->id(), pane.state->cwd().string(), state.host, std::move(state)};
    out.send(protocol::response::MachineAttached{std::move(summary)});
  } else if (std::holds_alternative<r::Watch>(request)) {
    co_await stream_pane_state(*pane.state, out, slot, &machine_answer);
  } else if (std::holds_alternative<r::Quit>(request)) {
    publish_shared_state(*pane.state, close_machine_state);
    out.send(protocol::response::Ok{});
  } else {
    // A nudge ends here too, since a monitor has no `wake` to bump.
    co_return refused(protocol::PaneKind::machine, request);
  }
  co_return Handled{};
}

}  // namespace olva::core::pane
