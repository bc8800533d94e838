#pragma once
// The view-control state of one pane: attached renderers, actions handed to them and the askers
// waiting for their results. One lock guards it, held only while the maps are read or changed,
// never while an asker waits.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/pane/protocol/records.h"
#include "core/pane/protocol/view_control.h"

namespace olva::core::pane::protocol {

/// Identifies one client connection of the pane.
using ConnectionId = std::uint64_t;

/// The outcome an asker of "act" receives.
struct ActOutcome {
  std::optional<browser_control::Output> output;  // set on success
  std::string error;                              // the error text otherwise
};

/// Renderers, pending actions and the action counter of one pane's view control.
class ViewControlState {
 public:
  /// How long an asker waits for a renderer.
  static constexpr std::chrono::seconds kActionLimit{15};

  /// "attach": registers `connection` as the renderer `renderer`.
  base::Result<void> attach(ConnectionId connection, const Renderer& renderer);
  /// "list": the attached renderers by id, bytewise ascending.
  std::vector<Renderer> list() const;

  /// An action handed to a renderer: its id and the renderer's connection, for "execute".
  struct Handed {
    std::string id;
    ConnectionId renderer_connection = 0;
  };
  /// "act", first half: checks the asker and the renderer, counts the action and records it with
  /// who asked for it (none: unknown).
  base::Result<Handed> begin_act(ConnectionId asker, const std::string& renderer_id,
                                 std::optional<PresenceActor> actor = std::nullopt);
  /// "act", second half: waits (outside the lock) for the action's end, at most `limit`; the
  /// pending action is removed in every case.
  ActOutcome wait(const std::string& action_id, std::chrono::milliseconds limit = kActionLimit);

  /// "complete" from `connection`; answered "ready" on success.
  base::Result<void> complete(ConnectionId connection, const std::string& id,
                              std::optional<browser_control::Output> output, std::optional<std::string> error);

  /// The action could not be handed to its renderer: it is dropped, and its wait ends with "The
  /// view disconnected".
  void abandon(const std::string& action_id);

  /// Whether `connection` renders a view.
  bool renders(ConnectionId connection) const;

  /// What presence shows of the views: the renderers that carry an identity, by id, and the
  /// running actions whose actor is known.
  struct RunningAction {
    std::string id;
    std::string renderer;
    PresenceActor actor;
  };
  struct Seen {
    std::vector<Renderer> identified;
    std::vector<RunningAction> running;
  };
  Seen seen() const;
  /// Rises with every change of the renderers or the pending actions.
  std::uint64_t version() const;

  /// The connection ended: its renderer is detached and its pending actions end with "The view
  /// closed. Reopen it and inspect the page before continuing.".
  void connection_closed(ConnectionId connection);

 private:
  struct Pending {
    std::string renderer;
    std::optional<PresenceActor> actor;
    bool done = false;
    ActOutcome outcome;
  };
  struct Attached {
    Renderer renderer;
    ConnectionId connection = 0;
  };

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Attached> renderers_;
  std::map<ConnectionId, std::string> renderer_of_;
  std::map<std::string, std::shared_ptr<Pending>> pending_;
  std::uint64_t counter_ = 0;
  std::uint64_t version_ = 0;
};

}  // namespace olva::core::pane::protocol
