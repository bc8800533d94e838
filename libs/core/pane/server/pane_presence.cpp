/*
 * Keeps the presence of one pane: it checks what clients announce against the pane's kind and id,
 * writes it to a PresenceStore, and gives snapshots back singly or as a stream. Publishing and
 * watching work on the store, but a files or browser pane's current snapshot is read from its own
 * record, which the follower begun by start_tracking serves.
 */
#include "core/pane/server/pane_presence.h"

#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "base/async/task_set.h"
#include "core/pane/tasks/presence_snapshot.h"

namespace olva::core::pane {

namespace {

class StorePresence : public PanePresence {
 public:
  StorePresence(protocol::PaneKind kind, std::string pane_id, PresencePane pane, std::shared_ptr<PresenceStore> store)
      : kind_(kind), pane_id_(std::move(pane_id)), pane_(std::move(pane)), store_(std::move(store)) {}

  protocol::PresenceSnapshot current() override {
    // A files or browser pane shows its presence in its own record (narrowed to its folder).
    if (auto* files = std::get_if<std::shared_ptr<PaneShared<protocol::FilesState>>>(&pane_))
      return (*files)->snapshot().presence;
    if (auto* browser = std::get_if<std::shared_ptr<PaneShared<protocol::BrowserState>>>(&pane_))
      return (*browser)->snapshot().presence;
    return compute_presence_snapshot(*store_);
  }

  base::async::watch::Receiver<protocol::PresenceSnapshot> watch() override {
    // Made at the first watch: the pane may be described before a runtime runs.
    std::lock_guard lock(producers_mutex_);
    // Created once and then shared by later watches. The lock keeps two connections that watch at
    // the same moment from both creating it.
    if (!producers_) producers_.emplace();
    return open_presence_snapshots(store_, *producers_);
  }

  base::Result<void> publish(const protocol::request::PublishPresence& request) override {
    std::string scope;
    // With a focus, the scope comes from its target, and a failed check returns before the store
    // is touched: a target naming browser b2 is refused by pane b1.
    if (request.focus) {
      scope = OLVA_TRY(check_presence_target(kind_, pane_id_, request.focus->target));
    } else if (auto own = presence_scope(kind_)) {
      // Without a focus there is no target to check, so the scope follows from the pane's kind
      // alone.
      scope = std::move(*own);
    } else {
      return base::fail(base::ErrorKind::invalid_input, "Presence requires a files, browser, or agent pane");
    }
    return publish_presence(*store_, scope, request.identity, request.focus);
  }

  void start_tracking(base::async::TaskSet& tasks) override {
    (void)start_presence_follower(pane_, store_, std::nullopt, PresenceProducerOptions{}, tasks);
  }

 private:
  protocol::PaneKind kind_;
  std::string pane_id_;
  PresencePane pane_;
  std::shared_ptr<PresenceStore> store_;
  std::mutex producers_mutex_;
  std::optional<base::async::TaskSet> producers_;  // the watch streams' producers; last, so they end first
};

}  // namespace

std::shared_ptr<PanePresence> store_pane_presence(protocol::PaneKind kind, std::string pane_id, PresencePane pane,
                                                  std::shared_ptr<PresenceStore> store) {
  return std::make_shared<StorePresence>(kind, std::move(pane_id), std::move(pane), std::move(store));
}

}  // namespace olva::core::pane
