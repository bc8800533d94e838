/*
 * Turns an agent's permission request into a record for the session's listeners and later turns
 * their choice into the protocol's reply. Each request gets a number, which keys a one-shot sender
 * in `pending_permissions`; the event carries the same number, and `answer_permission` uses it to
 * find the sender and wake the waiting task. The pending map and the tool call index have separate
 * mutexes, taken one after the other and never nested.
 */
#include <algorithm>

#include "base/json/record.h"
#include "core/acp/client_handlers.h"
#include "core/acp/update_readers.h"

namespace olva::core::acp {

namespace json = base::json;
namespace protocol = pane::protocol;
using async = base::async::Task<olva::acp::Answer>;

namespace {

protocol::PermissionKind kind_of(const std::string& name) {
  namespace pk = protocol::permission_kind;
  if (name == "allow_once") return pk::AllowOnce{};
  if (name == "allow_always") return pk::AllowAlways{};
  if (name == "reject_once") return pk::RejectOnce{};
  if (name == "reject_always") return pk::RejectAlways{};
  // An unknown kind keeps its name, so it can still be shown and chosen.
  return pk::Other{name};
}

}  // namespace

protocol::PermissionChoice choice_from_option(const olva::acp::PermissionOption& option) {
  // Approval is granted by exact name: a kind such as "allow_session" becomes `Other` with
  // `approves` false.
  bool approves = option.kind == "allow_once" || option.kind == "allow_always";
  return protocol::PermissionChoice{option.option_id, option.name, kind_of(option.kind), approves};
}

// The caller must hold the index's mutex, since entries are read here without locking.
protocol::PermissionRequest build_permission_request(std::uint64_t number,
                                                     const olva::acp::RequestPermissionRequest& request,
                                                     const ToolCallIndex& index) {
  protocol::PermissionRequest out;
  out.id = number;
  const auto& id = request.tool_call.tool_call_id;
  auto entry = index.entries.find(id);
  // A non-empty title in the request wins over the one recorded for the tool call; with neither,
  // the title keeps its default.
  if (request.tool_call.title && !request.tool_call.title->empty()) out.title = *request.tool_call.title;
  else if (entry != index.entries.end() && entry->second.title) out.title = *entry->second.title;
  if (entry != index.entries.end() && entry->second.parent) {
    auto parent = index.entries.find(*entry->second.parent);
    // A parent that is not in the index still marks the asker as a subagent, just without a title.
    out.asked_by = protocol::asker::Subagent{parent != index.entries.end() ? parent->second.title : std::nullopt};
  }
  if (request.tool_call.kind) {
    auto kind = json::read<protocol::ToolKind>(json::Value(*request.tool_call.kind));
    out.kind = kind ? *kind : protocol::ToolKind::other;
  }
  if (request.meta)
    if (const auto* jetbrains = request.meta->find("jetbrains"))
      if (const auto* text = json_pointer(*jetbrains, "/air/permission/description"); text && text->is_string())
        out.description = text->as_string();
  for (const auto& o : request.options) out.options.push_back(choice_from_option(o));
  auto rank = [](const protocol::PermissionChoice& c) { return c.kind.index(); };  // other kinds sort last
  // Stable, so options of one kind keep the agent's order: two "allow_once" options A and B stay
  // A, B.
  std::stable_sort(out.options.begin(), out.options.end(), [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
  return out;
}

namespace {

/// Waits for the answer and gives the protocol's outcome.
async deliver_permission_answer(std::uint64_t number, base::async::oneshot::Receiver<std::optional<std::string>> rx,
                                std::shared_ptr<SessionCells> cells) {
  // Empty when the sender went away unsent, while a received nullopt means that no option was
  // chosen; both end as "cancelled" below.
  auto got = co_await rx.recv();
  {
    std::lock_guard lock(cells->permissions_mutex);
    // Does nothing after `answer_permission`, which has already removed the entry.
    cells->pending_permissions.erase(number);
  }
  if (got && *got)
    co_return json::Value(json::Object{{"outcome", json::Object{{"outcome", "selected"}, {"optionId", **got}}}});
  co_return json::Value(json::Object{{"outcome", json::Object{{"outcome", "cancelled"}}}});
}

}  // namespace

// Not a coroutine itself: registering and posting happen during the call, and the returned task
// merely waits. That task gets its own shared pointer to the cells, so it does not depend on
// `context` outliving the call.
async handle_permission_request(olva::acp::RequestPermissionRequest request, const HandlerContext& context) {
  auto& cells = *context.cells;
  std::uint64_t number = cells.permission_counter.fetch_add(1);
  auto [tx, rx] = base::async::oneshot::channel<std::optional<std::string>>();
  {
    // The sender is stored before the event is posted, so even an immediate answer finds it.
    std::lock_guard lock(cells.permissions_mutex);
    cells.pending_permissions.insert_or_assign(number, std::move(tx));
  }
  protocol::PermissionRequest record;
  {
    std::lock_guard lock(cells.tool_calls.mutex);
    record = build_permission_request(number, request, cells.tool_calls);
  }
  post(context.events, {SessionEvent::Permission{std::move(record)}});
  return deliver_permission_answer(number, std::move(rx), context.cells);
}

// A number that is unknown or already answered is ignored, so the first answer wins.
void answer_permission(SessionCells& cells, std::uint64_t number, std::optional<std::string> option) {
  std::optional<base::async::oneshot::Sender<std::optional<std::string>>> waiter;
  {
    std::lock_guard lock(cells.permissions_mutex);
    if (auto it = cells.pending_permissions.find(number); it != cells.pending_permissions.end()) {
      waiter.emplace(std::move(it->second));
      cells.pending_permissions.erase(it);
    }
  }
  // Sent after the lock is released, because the woken task takes the same mutex.
  if (waiter) (void)waiter->send(std::move(option));
}

}  // namespace olva::core::acp
