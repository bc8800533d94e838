#pragma once
// The change functions of the four pane state records. Each runs under the record's lock through
// publish_shared_state, changes the record in place and answers whether it changed, so that only
// real changes reach the pane's watchers:
//
//   publish_shared_state(*browser, [&](BrowserState& s) { return navigate_browser(s, url); });
//
// A closed record stays as it is: every function but the close functions leaves it alone.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/pane/protocol/files_records.h"
#include "core/pane/protocol/machine_records.h"
#include "core/pane/protocol/pane_records.h"

namespace olva::core::pane {

namespace proto = protocol;

/// Browser history entries kept, newest last.
inline constexpr std::size_t kBrowserHistoryLimit = 50;
/// Values kept in each series of a machine monitor's history.
inline constexpr std::size_t kMachineHistoryLimit = 60;
/// The address an app panel shows in its browser pane: this prefix and the panel's id.
inline constexpr std::string_view kAppPanelAddressPrefix = "about:blank#olva-app-";

/// Field-by-field equality of two records of the record layer.
template <class T>
bool same_record(const T& a, const T& b) {
  return proto::json::to_value(a) == proto::json::to_value(b);
}

// ---- files pane ----------------------------------------------------------------------------

bool set_files_presence(proto::FilesState& state, proto::PresenceSnapshot presence);
/// Publishes only the first time.
bool close_files_state(proto::FilesState& state);
bool set_files_error(proto::FilesState& state, std::string error);
/// A reload of the same folder keeps who is present; another folder brings its own presence.
bool replace_files_state(proto::FilesState& state, proto::FilesState next);

// ---- remote pane ---------------------------------------------------------------------------

/// What a remote pane's reader saw of the watched workspace.
struct RemoteView {
  std::vector<wexel::SpaceListing> spaces;
  std::vector<wexel::AgentListing> agents;
  std::optional<wexel::Layout> layout;
};

/// A view replaces the workspace and clears the error; a failure (its text) keeps the last view.
bool apply_remote_view(proto::RemoteState& state, base::Result<RemoteView> report);
/// Publishes every time, so each call reaches the watchers.
bool close_remote_state(proto::RemoteState& state);

// ---- browser pane --------------------------------------------------------------------------

bool set_browser_presence(proto::BrowserState& state, proto::PresenceSnapshot presence);
/// Moves to `address`, keeping the address it leaves in the history (at most 50, no repeats of
/// the newest, no app panel addresses).
bool navigate_browser(proto::BrowserState& state, std::string address);
/// A page finished loading; a report for an address the pane no longer shows is ignored.
bool note_page_loaded(proto::BrowserState& state, const std::string& address, std::optional<std::string> title);
/// A report of this machine's desktop: a status, or a failure (its text shown) that keeps the last status.
bool apply_desktop_status(proto::BrowserState& state, base::Result<proto::DesktopStatus> report);
bool close_browser_state(proto::BrowserState& state);

/// Applies an app document text to the open panel; gives whether the panel changed, or the
/// failure. The app panel code provides it.
using AppDocumentApplier = std::function<base::Result<bool>(proto::AppPanel&, std::string_view)>;
/// The outcome an app panel change hands back: the panel as it stands, or the failure.
using AppPanelOutcome = std::optional<base::Result<proto::AppPanel>>;

/// Opens `panel` in the pane, or (without one) applies `document` to the open panel; `result`
/// receives the panel or the failure, and keeps what it held when there is nothing to report.
bool update_browser_app(proto::BrowserState& state, std::optional<proto::AppPanel> panel,
                        std::optional<std::string> document, const AppDocumentApplier& apply,
                        AppPanelOutcome& result);

// ---- machine monitor pane ------------------------------------------------------------------

bool set_machine_home(proto::MachineState& state, base::Result<std::vector<proto::HomeFolder>> report);
bool set_machine_apps(proto::MachineState& state, base::Result<std::vector<proto::ServedApp>> report);
bool set_machine_schedules(proto::MachineState& state, base::Result<std::vector<proto::Schedule>> report);

/// The sampler's previous network totals, kept beside the record, and when they were read.
struct MachineCounters {
  double received = 0;
  double sent = 0;
  std::optional<std::chrono::steady_clock::time_point> at;
};

/// Takes one sample (or a failure, whose text is shown): turns the network totals into rates against `previous`
/// and appends to the history series.
bool apply_machine_sample(proto::MachineState& state, base::Result<proto::Stats> sample, MachineCounters& previous,
                          std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
bool close_machine_state(proto::MachineState& state);

}  // namespace olva::core::pane
