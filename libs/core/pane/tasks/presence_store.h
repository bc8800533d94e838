#pragma once
// Who is present in a pane: the participants that clients announce over their connections, each
// forgotten 15 seconds after its last announcement, with a change channel for the watchers.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/watch.h"
#include "base/result.h"
#include "core/pane/protocol/records.h"

namespace olva::core::pane {

/// A participant not heard from for this long is gone.
inline constexpr std::chrono::seconds kPresenceExpiry{15};
/// Participants one pane keeps at most.
inline constexpr std::size_t kPresenceParticipantLimit = 256;
inline constexpr std::size_t kPresenceIdLimit = 128;
inline constexpr std::size_t kPresenceNameLimit = 256;

/// The monotonic clock the store reads; tests give their own.
using PresenceClock = std::function<std::chrono::steady_clock::time_point()>;

/// The participant table of one pane, shared by every connection of its server.
class PresenceStore {
 public:
  explicit PresenceStore(PresenceClock clock = {});

  /// A watcher of the table: its version moves on every change (the value carries nothing else).
  base::async::watch::Receiver<std::uint64_t> changes() const { return changes_.subscribe(); }

  /// The participants' entries in key order.
  std::vector<protocol::PresenceEntry> entries() const;
  std::size_t size() const;

 private:
  friend base::Result<void> publish_presence(PresenceStore&, std::string_view, const protocol::PresenceIdentity&,
                                             std::optional<protocol::PresenceFocus>);
  friend bool prune_expired_presence(PresenceStore&);

  struct Participant {
    std::chrono::steady_clock::time_point seen;
    protocol::PresenceEntry entry;
  };

  // Under mutex_: drops participants seen kPresenceExpiry ago or more; whether any went.
  bool prune_locked(std::chrono::steady_clock::time_point now);
  // Under mutex_: moves the change channel on.
  void signal_locked();

  PresenceClock clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Participant> table_;
  base::async::watch::Sender<std::uint64_t> changes_;
};

/// A new, empty store on the steady clock (or on `clock`).
std::shared_ptr<PresenceStore> new_presence_store(PresenceClock clock = {});

/// Records (or, with no focus, withdraws) the participant `identity` under `scope`. Refusals:
/// "Presence needs a participant ID and display name" (invalid_input), "This pane has too many
/// presence participants" (busy, until some expire). Every success signals a change, a withdrawal
/// of nobody included.
base::Result<void> publish_presence(PresenceStore& store, std::string_view scope,
                                    const protocol::PresenceIdentity& identity,
                                    std::optional<protocol::PresenceFocus> focus);

/// Drops the expired participants; signals a change and gives true when any went.
bool prune_expired_presence(PresenceStore& store);

}  // namespace olva::core::pane
