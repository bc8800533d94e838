/*
 * Tracks which connections render views and which actions they have been handed, so that an asker
 * can sleep until another connection reports the result. begin_act records an action and names the
 * connection to send it to; wait then blocks on that action's shared record until complete or
 * connection_closed marks it done. Attaching, detaching and each step of an action raise version_,
 * so a caller can tell that list or seen may now answer differently.
 */
#include "core/pane/protocol/view_control_state.h"

namespace olva::core::pane::protocol {

namespace {
base::Error refusal(std::string text) { return base::Error{base::ErrorKind::invalid_input, std::move(text)}; }
}  // namespace

base::Result<void> ViewControlState::attach(ConnectionId connection, const Renderer& renderer) {
  std::lock_guard lock(mutex_);
  // Both checks come before either map is touched, so a refused attach leaves the maps and
  // version_ as they were.
  if (renderer_of_.contains(connection)) return std::unexpected(refusal("This connection already renders a view"));
  if (renderer.id.empty() || renderer.name.empty() || renderers_.contains(renderer.id))
    return std::unexpected(refusal("The renderer needs a unique id and a name"));
  renderers_.emplace(renderer.id, Attached{renderer, connection});
  renderer_of_.emplace(connection, renderer.id);
  ++version_;
  return {};
}

std::vector<Renderer> ViewControlState::list() const {
  std::lock_guard lock(mutex_);
  std::vector<Renderer> out;
  for (const auto& [id, a] : renderers_) out.push_back(a.renderer);  // std::map orders bytewise
  return out;
}

base::Result<ViewControlState::Handed> ViewControlState::begin_act(ConnectionId asker, const std::string& renderer_id,
                                                                  std::optional<PresenceActor> actor) {
  std::lock_guard lock(mutex_);
  if (renderer_of_.contains(asker)) return std::unexpected(refusal("Use a separate connection to request view actions"));
  auto it = renderers_.find(renderer_id);
  if (it == renderers_.end()) return std::unexpected(refusal("That view is not open. Inspect the available views again."));
  // An entry stays in pending_ until wait or abandon erases it, so a view whose finished action
  // has not been collected yet still counts as busy.
  for (const auto& [id, p] : pending_)
    if (p->renderer == renderer_id) return std::unexpected(refusal("Another action is running in that view"));
  // One counter serves all renderers and moves only after the checks pass, so the first accepted
  // action is "1" and refused requests use up no number.
  std::string id = std::to_string(++counter_);
  auto p = std::make_shared<Pending>();
  p->renderer = renderer_id;
  p->actor = std::move(actor);
  pending_.emplace(id, std::move(p));
  ++version_;
  return Handed{std::move(id), it->second.connection};
}

ActOutcome ViewControlState::wait(const std::string& action_id, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  auto it = pending_.find(action_id);
  if (it == pending_.end()) return {std::nullopt, "The view disconnected"};
  // This copy keeps the record alive while the lock is released below, when abandon may erase the
  // map's own pointer.
  std::shared_ptr<Pending> p = it->second;
  // The mutex is released during the sleep, which lets complete get in. The predicate covers
  // spurious wake-ups, and a result that arrived before this call returns at once.
  bool done = changed_.wait_for(lock, limit, [&] { return p->done; });
  // Erased by key because `it` may have been invalidated by another thread during the wait.
  pending_.erase(action_id);
  ++version_;
  if (!done) return {std::nullopt, "The view action timed out and may have happened. Inspect the page before trying again."};
  return p->outcome;
}

base::Result<void> ViewControlState::complete(ConnectionId connection, const std::string& id,
                                              std::optional<browser_control::Output> output,
                                              std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  auto mine = renderer_of_.find(connection);
  if (mine == renderer_of_.end()) return std::unexpected(refusal("Only the mounted view can complete its actions"));
  auto it = pending_.find(id);
  // An action that ended already (timed out, say) changes nothing.
  if (it == pending_.end() || it->second->done) return {};
  if (it->second->renderer != mine->second) return std::unexpected(refusal("That action belongs to another view"));
  // Equal flags mean that both or neither were given; exactly one must be present.
  if (output.has_value() == error.has_value())
    return std::unexpected(refusal("A view action must return either a result or an error"));
  it->second->done = true;
  it->second->outcome = ActOutcome{std::move(output), error.value_or("")};
  ++version_;
  // All askers share one condition variable, so waking just one could wake the asker of a
  // different action and leave this one asleep.
  changed_.notify_all();
  return {};
}

void ViewControlState::abandon(const std::string& action_id) {
  std::lock_guard lock(mutex_);
  pending_.erase(action_id);
  ++version_;
  changed_.notify_all();
}

bool ViewControlState::renders(ConnectionId connection) const {
  std::lock_guard lock(mutex_);
  return renderer_of_.contains(connection);
}

ViewControlState::Seen ViewControlState::seen() const {
  std::lock_guard lock(mutex_);
  Seen out;
  for (const auto& [id, a] : renderers_)
    if (a.renderer.identity) out.identified.push_back(a.renderer);
  for (const auto& [id, p] : pending_)
    if (p->actor && !p->done) out.running.push_back(RunningAction{id, p->renderer, *p->actor});
  return out;
}

std::uint64_t ViewControlState::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

void ViewControlState::connection_closed(ConnectionId connection) {
  std::lock_guard lock(mutex_);
  auto mine = renderer_of_.find(connection);
  if (mine == renderer_of_.end()) return;
  // The entries are marked done, not erased, so an asker that has yet to call wait still finds
  // this outcome.
  for (auto& [id, p] : pending_)
    if (p->renderer == mine->second && !p->done) {
      p->done = true;
      p->outcome = ActOutcome{std::nullopt, "The view closed. Reopen it and inspect the page before continuing."};
    }
  // Must precede the next erase, which destroys the string that `mine->second` refers to.
  renderers_.erase(mine->second);
  renderer_of_.erase(mine);
  ++version_;
  changed_.notify_all();
}

}  // namespace olva::core::pane::protocol
