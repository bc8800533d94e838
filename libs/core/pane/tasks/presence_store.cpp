/*
 * Keeps a pane's participants in a map under one mutex, each stamped with the time of its last
 * announcement. Publishing checks the identity, drops expired participants, then inserts, replaces
 * or erases one key and moves the change counter on. Watchers wake on that counter and read the
 * table through entries(), which copies it, so they hold no lock while using the result. Reading
 * does not prune: an expired participant stays visible until the next publish or
 * prune_expired_presence.
 */
#include "core/pane/tasks/presence_store.h"

#include "base/text.h"
#include "core/pane/protocol/presence.h"

namespace olva::core::pane {

namespace proto = protocol;
using Time = std::chrono::steady_clock::time_point;

PresenceStore::PresenceStore(PresenceClock clock)
    : clock_(clock ? std::move(clock) : PresenceClock([] { return std::chrono::steady_clock::now(); })),
      changes_(base::async::watch::channel<std::uint64_t>(0).first) {}

std::vector<proto::PresenceEntry> PresenceStore::entries() const {
  std::lock_guard lock(mutex_);
  std::vector<proto::PresenceEntry> out;
  out.reserve(table_.size());
  for (const auto& [key, p] : table_) out.push_back(p.entry);
  return out;
}

std::size_t PresenceStore::size() const {
  std::lock_guard lock(mutex_);
  return table_.size();
}

bool PresenceStore::prune_locked(Time now) {
  bool removed = false;
  for (auto it = table_.begin(); it != table_.end();) {
    // A time after now (a clock that stepped back) is kept.
    if (it->second.seen <= now && now - it->second.seen >= kPresenceExpiry) {
      // The erased iterator cannot be advanced, so the loop goes on from the one erase returns.
      it = table_.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  return removed;
}

void PresenceStore::signal_locked() {
  changes_.send_modify([](std::uint64_t& v) { ++v; });
}

std::shared_ptr<PresenceStore> new_presence_store(PresenceClock clock) {
  return std::make_shared<PresenceStore>(std::move(clock));
}

base::Result<void> publish_presence(PresenceStore& store, std::string_view scope,
                                    const proto::PresenceIdentity& identity,
                                    std::optional<proto::PresenceFocus> focus) {
  if (identity.id.empty() || identity.id.size() > kPresenceIdLimit || identity.name.size() > kPresenceNameLimit ||
      base::trim_unicode_space(identity.name).empty())
    return base::fail(base::ErrorKind::invalid_input, "Presence needs a participant ID and display name");

  // The change is signalled under the table's lock, so a woken watcher reads the new table.
  std::lock_guard lock(store.mutex_);
  Time now = store.clock_();
  // Pruning first frees places for the limit check below. If it removed anyone, the table is under
  // the limit, so the busy refusal cannot follow and the removal is signalled together with this
  // change.
  store.prune_locked(now);
  std::string key = std::string(scope) + ":person:" + identity.id;
  if (!focus) {
    store.table_.erase(key);
    store.signal_locked();
    return {};
  }
  auto found = store.table_.find(key);
  // A known key may refresh even in a full table, since replacing it adds nobody. The table is
  // asked directly because size() would lock the same mutex again.
  if (found == store.table_.end() && store.table_.size() >= kPresenceParticipantLimit)
    return base::fail(base::ErrorKind::busy, "This pane has too many presence participants");
  auto entry = proto::build_presence_entry(key, proto::presence_actor::Person{identity}, std::move(*focus));
  store.table_.insert_or_assign(std::move(key), PresenceStore::Participant{now, std::move(entry)});
  store.signal_locked();
  return {};
}

bool prune_expired_presence(PresenceStore& store) {
  std::lock_guard lock(store.mutex_);
  if (!store.prune_locked(store.clock_())) return false;
  store.signal_locked();
  return true;
}

}  // namespace olva::core::pane
