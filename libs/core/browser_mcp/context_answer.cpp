/*
 * Builds the JSON answers about the viewer's screen, the account's organizations and an
 * organization's machines. The builders are plain functions from their inputs to JSON. The two
 * local coroutines copy the installed lookups, await them, and hand the outcomes to those
 * builders, turning failures into text on the way. The installed lookups are the one piece of
 * shared state, and a mutex guards both replacing and copying them.
 */
#include "core/browser_mcp/context_answer.h"

#include <algorithm>
#include <mutex>

#include "base/async/task_set.h"

namespace olva::core::browser_mcp {

namespace json = base::json;
using base::async::Task;

namespace {

std::mutex lookups_mutex;
AccountLookups& installed_lookups() {
  static AccountLookups lookups;
  return lookups;
}

// Returns a copy so that the lock is released before a lookup is awaited. An answer already under
// way keeps the lookups it started with, even if others are installed meanwhile.
AccountLookups current_lookups() {
  std::lock_guard lock(lookups_mutex);
  return installed_lookups();
}

base::Error not_signed_in() { return base::Error(base::ErrorKind::unavailable, "not signed in"); }

// An absent text becomes an explicit null, so its key stays in the answer.
json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

// The result points into `list` and is valid just as long as that list is unchanged; null means
// the id is not there.
const client::OrgSummary* find_organization(const std::vector<client::OrgSummary>& list, const std::string& id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const client::OrgSummary& o) { return o.id == id; });
  return it == list.end() ? nullptr : &*it;
}

/// Runs one lookup into `slot`; a lookup that is not installed fails "not signed in".
template <class T>
Task<void> run_lookup(std::function<Task<base::Result<T>>()> lookup, std::optional<base::Result<T>>& slot) {
  // `lookup` is a by-value parameter, so the callable lives in this coroutine's frame until its
  // task has finished. `slot` is a reference, so the caller has to keep it alive until the join.
  if (lookup)
    slot = co_await lookup();
  else
    slot = std::unexpected(not_signed_in());
}

}  // namespace

std::vector<wexel::PaneRect> visible_pane_rects(const wexel::Layout& layout) {
  if (!layout.zoomed) return layout.panes;
  if (layout.panes.empty()) return {};
  auto it = std::find_if(layout.panes.begin(), layout.panes.end(), [&](const wexel::PaneRect& p) {
    return layout.focused_pane && p.pane_id == *layout.focused_pane;
  });
  // A focus that is unset or names no pane of this tab falls back to the first pane. The copy is
  // then stretched to the unit square: a focused pane at x 0.5 with width 0.5 is reported at x 0
  // with width 1.
  wexel::PaneRect whole = it == layout.panes.end() ? layout.panes.front() : *it;
  whole.x = 0;
  whole.y = 0;
  whole.w = 1;
  whole.h = 1;
  return {whole};
}

std::vector<OpenFile> visible_open_files(const std::vector<OpenFile>& files, const std::vector<std::string>& visible) {
  std::vector<OpenFile> out;
  for (const auto& file : files)
    if (std::find(visible.begin(), visible.end(), file.pane_id) != visible.end()) out.push_back(file);
  return out;
}

json::Value build_viewing(const ViewerState& state) {
  std::vector<std::string> visible;
  // Without a layout no pane counts as visible, so open_files comes out empty too, whatever the
  // state lists.
  if (state.layout)
    for (const auto& rect : visible_pane_rects(*state.layout)) visible.push_back(rect.pane_id);
  json::Array panes(visible.begin(), visible.end());
  return json::Object{{"connection", optional_text(state.connection)},
                      {"selected_pane", optional_text(state.selected_pane)},
                      {"visible_panes", std::move(panes)},
                      {"open_files", json::to_value(visible_open_files(state.open_files, visible))}};
}

json::Value build_context_answer(const std::string& conversation_pane, const std::optional<Viewer>& viewer,
                                 const OrganizationsOutcome& organizations, const OrganizationChoice& choice) {
  json::Object out;
  if (viewer) {
    // This is the viewer's own connection; the one inside `viewing` comes from its state, and the
    // two can differ.
    out.push("connection", optional_text(viewer->connection));
    out.push("conversation_pane", conversation_pane);
    out.push("selected_pane", optional_text(viewer->state.selected_pane));
    out.push("viewing", build_viewing(viewer->state));
  } else {
    out.push("conversation_pane", conversation_pane);
    out.push("viewing", nullptr);
  }
  // A failed organization list ends the answer here. The choice is not looked at, so a question it
  // holds is not passed on.
  if (const auto* error = std::get_if<std::string>(&organizations)) {
    out.push("account_error", *error);
    return out;
  }
  const auto& list = std::get<std::vector<client::OrgSummary>>(organizations);
  out.push("organizations", json::to_value(list));
  const std::string* chosen = std::get_if<std::string>(&choice);
  if (chosen) {
    const client::OrgSummary* found = find_organization(list, *chosen);
    // A chosen id that is missing from the list gives a null organization with no question beside
    // it.
    out.push("organization", found ? json::to_value(*found) : json::Value(nullptr));
  } else {
    out.push("organization", nullptr);
    out.push("organization_question", std::get<OrganizationQuestion>(choice).text);
  }
  // The viewer's selection is added when it differs from the chosen organization or when none was
  // chosen. With o1 both chosen and selected the key is left out, and a selection that is not in
  // the list is dropped silently.
  if (viewer && viewer->selected_organization && (!chosen || *chosen != *viewer->selected_organization))
    if (const client::OrgSummary* selected = find_organization(list, *viewer->selected_organization))
      out.push("selected_organization", json::to_value(*selected));
  return out;
}

std::string own_sign_in_error_text(std::string_view text) { return "This machine's own sign-in: " + std::string(text); }

json::Value machines_answer(const std::vector<MachineSummary>& machines, std::uint32_t unreadable) {
  return json::Object{{"machines", json::to_value(machines)}, {"unreadable", unreadable}};
}

void set_account_lookups(AccountLookups lookups) {
  std::lock_guard lock(lookups_mutex);
  installed_lookups() = std::move(lookups);
}

Task<json::Value> local_context_answer(std::string conversation_pane) {
  AccountLookups lookups = current_lookups();
  // The outer optional is empty until run_lookup fills it; the Result inside tells success from
  // failure. The join below guarantees that both are filled before they are dereferenced.
  std::optional<base::Result<std::vector<client::OrgSummary>>> organizations;
  std::optional<base::Result<std::string>> machine;
  co_await base::async::with_task_scope([&](base::async::TaskScope& both) -> Task<void> {
    both.spawn(run_lookup(lookups.organizations, organizations));
    both.spawn(run_lookup(lookups.machine_organization, machine));
    co_await both.join();
  });
  OrganizationsOutcome listed = *organizations ? OrganizationsOutcome(std::move(**organizations))
                                               : OrganizationsOutcome(own_sign_in_error_text(organizations->error().message));
  // A failed machine lookup is not an error of the whole answer: its message becomes the question,
  // without the own-sign-in prefix.
  OrganizationChoice choice = *machine ? OrganizationChoice(std::move(**machine))
                                       : OrganizationChoice(OrganizationQuestion{machine->error().message});
  co_return build_context_answer(conversation_pane, std::nullopt, listed, choice);
}

Task<base::Result<json::Value>> local_machines_answer(std::string org) {
  AccountLookups lookups = current_lookups();
  // Calling an empty std::function would throw, so a lookup that is not installed is answered here
  // with the same wording as a failed one.
  if (!lookups.machines)
    co_return std::unexpected(base::Error(base::ErrorKind::unavailable, own_sign_in_error_text("not signed in")));
  auto listed = co_await lookups.machines(std::move(org));
  // The error kind is kept and just the text gains the prefix, so callers can still branch on the
  // kind.
  if (!listed)
    co_return std::unexpected(base::Error(listed.error().kind, own_sign_in_error_text(listed.error().message)));
  co_return machines_answer(listed->first, listed->second);
}

}  // namespace olva::core::browser_mcp
