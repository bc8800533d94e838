/*
 * Apart from the close functions, the code here takes one path: refuse a closed record, edit it in
 * place, then give the answer that decides whether watchers hear of it. Some functions compare
 * before editing, the desktop report compares a copy taken beforehand with the result, and others
 * answer true without comparing. Lists and history series go through the small templates at the
 * top, so limits and failures are handled alike. Nothing here takes a lock; the one thing
 * remembered outside the records is the MachineCounters that the caller passes back in with each
 * sample.
 */
#include "core/pane/server/state_changes.h"

#include <utility>

namespace olva::core::pane {

namespace {

// Drops from the front, so the oldest go first: 51 entries with a limit of 50 lose one. The size
// check is needed because a shorter series has no position `limit` places before its end.
template <class T>
void keep_newest(std::vector<T>& series, std::size_t limit) {
  if (series.size() > limit) series.erase(series.begin(), series.end() - static_cast<std::ptrdiff_t>(limit));
}

template <class T>
void push_sample(std::vector<T>& series, T value) {
  series.push_back(std::move(value));
  keep_newest(series, kMachineHistoryLimit);
}

/// The desktop viewer's address for a running desktop with a real port; none otherwise.
std::optional<std::string> viewer_address(const proto::DesktopStatus& status) {
  // Null for every status but Running, so the port is read only when there is one.
  auto* running = std::get_if<proto::desktop_status::Running>(&status);
  if (!running || running->port == 0) return std::nullopt;
  return "http://127.0.0.1:" + std::to_string(running->port) + "/vnc.html?autoconnect=true&resize=remote";
}

/// A list or its failure: the list replaces the old one and clears the failure; a failure keeps the list.
template <class T>
bool set_listing(bool closed, std::optional<T>& list, std::optional<std::string>& error, base::Result<T> report) {
  if (closed) return false;
  if (report) {
    list = std::move(*report);
    error.reset();
  } else {
    // The list is left alone here, so the last good rows stay beside the failure text.
    error = report.error().to_string();
  }
  // Lists are not compared: an equal one is published again.
  return true;
}

}  // namespace

// ---- files pane ----------------------------------------------------------------------------

bool set_files_presence(proto::FilesState& state, proto::PresenceSnapshot presence) {
  if (state.closed || same_record(state.presence, presence)) return false;
  state.presence = std::move(presence);
  return true;
}

bool close_files_state(proto::FilesState& state) {
  if (state.closed) return false;
  state.closed = true;
  return true;
}

bool set_files_error(proto::FilesState& state, std::string error) {
  // An unset error equals no text, so the first error counts as a change.
  if (state.closed || state.error == error) return false;
  state.error = std::move(error);
  return true;
}

bool replace_files_state(proto::FilesState& state, proto::FilesState next) {
  // Must come before the comparison. Otherwise a reload differing only in its older presence would
  // count as a change and overwrite the newer one.
  if (next.root == state.root) next.presence = state.presence;
  if (state.closed || same_record(state, next)) return false;
  // Everything else comes from `next`, so a `next` without an error clears the one shown.
  state = std::move(next);
  return true;
}

// ---- remote pane ---------------------------------------------------------------------------

bool apply_remote_view(proto::RemoteState& state, base::Result<RemoteView> report) {
  if (state.closed) return false;
  if (report) {
    // The three parts are replaced together; a report without a layout removes the earlier layout.
    state.spaces = std::move(report->spaces);
    state.agents = std::move(report->agents);
    state.layout = std::move(report->layout);
    state.error.reset();
  } else {
    state.error = report.error().to_string();
  }
  return true;
}

bool close_remote_state(proto::RemoteState& state) {
  state.closed = true;
  return true;
}

// ---- browser pane --------------------------------------------------------------------------

bool set_browser_presence(proto::BrowserState& state, proto::PresenceSnapshot presence) {
  if (state.closed || same_record(state.presence, presence)) return false;
  state.presence = std::move(presence);
  return true;
}

bool navigate_browser(proto::BrowserState& state, std::string address) {
  if (state.closed || address == state.url) return false;
  // A reference, not a copy: it has to be pushed to the history before `url` is assigned below.
  const std::string& leaving = state.url;
  bool keep = !leaving.empty() && !leaving.starts_with(kAppPanelAddressPrefix) &&
              (state.history.empty() || state.history.back() != leaving);
  if (keep) {
    state.history.push_back(leaving);
    keep_newest(state.history, kBrowserHistoryLimit);
  }
  state.url = std::move(address);
  // Title and panel belonged to the page being left; note_page_loaded supplies the new title.
  state.title.reset();
  state.app.reset();
  return true;
}

bool note_page_loaded(proto::BrowserState& state, const std::string& address, std::optional<std::string> title) {
  // After a move from a to b, a late report for a stops here, so its title never lands on b.
  if (state.closed || address != state.url) return false;
  state.title = std::move(title);
  return true;
}

bool apply_desktop_status(proto::BrowserState& state, base::Result<proto::DesktopStatus> report) {
  if (state.closed) return false;
  // Several fields change below, so the answer comes from comparing the whole record at the end.
  const proto::BrowserState before = state;
  // Unsupported stands in until a status arrives, and stays if the first report is a failure.
  if (!state.desktop) state.desktop = proto::DesktopSession{proto::desktop_status::Unsupported{}, std::nullopt};
  if (report) {
    state.desktop->status = std::move(*report);
    state.desktop->error.reset();
  } else {
    state.desktop->error = report.error().to_string();
  }
  // Worked out from the kept status even after a failure, so a running viewer stays on screen. The
  // history is not touched.
  state.url = viewer_address(state.desktop->status).value_or("about:blank");
  state.title = "Desktop";
  return !same_record(before, state);
}

bool close_browser_state(proto::BrowserState& state) {
  state.closed = true;
  return true;
}

// The cases are tried in order, and a given panel wins: a `document` passed with it is ignored.
bool update_browser_app(proto::BrowserState& state, std::optional<proto::AppPanel> panel,
                        std::optional<std::string> document, const AppDocumentApplier& apply,
                        AppPanelOutcome& result) {
  if (state.closed) {
    result = base::fail(base::ErrorKind::closed, "This browser pane has closed");
    return false;
  }
  if (panel) {
    // Id and title are read before `panel` is moved into the record.
    state.url = std::string(kAppPanelAddressPrefix) + panel->id;
    state.title = panel->title;
    state.via.reset();
    state.app = std::move(*panel);
    result = *state.app;
    return true;
  }
  if (!state.app) return false;
  if (!document) {
    result = *state.app;
    return false;
  }
  // Calling an empty std::function would throw, so this becomes an ordinary failure.
  if (!apply) {
    result = base::fail(base::ErrorKind::unavailable, "App documents cannot be applied in this build");
    return false;
  }
  // Applied to a copy, so a failure leaves the open panel exactly as it was.
  proto::AppPanel edited = *state.app;
  auto changed = apply(edited, *document);
  if (!changed) {
    result = std::unexpected(std::move(changed).error());
    return false;
  }
  state.app = std::move(edited);
  result = *state.app;
  // An unchanged document still hands back the panel, but wakes no watcher.
  return *changed;
}

// ---- machine monitor pane ------------------------------------------------------------------

bool set_machine_home(proto::MachineState& state, base::Result<std::vector<proto::HomeFolder>> report) {
  return set_listing(state.closed, state.home, state.home_error, std::move(report));
}

bool set_machine_apps(proto::MachineState& state, base::Result<std::vector<proto::ServedApp>> report) {
  return set_listing(state.closed, state.apps, state.apps_error, std::move(report));
}

bool set_machine_schedules(proto::MachineState& state, base::Result<std::vector<proto::Schedule>> report) {
  return set_listing(state.closed, state.schedules, state.schedules_error, std::move(report));
}

bool apply_machine_sample(proto::MachineState& state, base::Result<proto::Stats> sample, MachineCounters& previous,
                          std::chrono::steady_clock::time_point now) {
  if (state.closed) return false;
  if (!sample) {
    state.error = sample.error().to_string();
    state.rx_rate.reset();
    state.tx_rate.reset();
    // Without a time the next good sample yields no rate and only sets a new starting point.
    previous.at.reset();
    return true;
  }
  proto::Stats& stats = *sample;
  if (stats.net_rx && stats.net_tx) {
    const double rx = *stats.net_rx, tx = *stats.net_tx;
    std::optional<double> elapsed;
    if (previous.at) elapsed = std::chrono::duration<double>(now - *previous.at).count();
    // Going from 1000 to 3000 in 2 seconds gives 1000 per second. If either counter went down,
    // both rates are dropped.
    if (elapsed && *elapsed > 0 && rx >= previous.received && tx >= previous.sent) {
      state.rx_rate = (rx - previous.received) / *elapsed;
      state.tx_rate = (tx - previous.sent) / *elapsed;
      push_sample(state.history.rx, *state.rx_rate);
      push_sample(state.history.tx, *state.tx_rate);
    } else {
      // No earlier reading, no time passed, or a counter went down (reset): no rate this time.
      state.rx_rate.reset();
      state.tx_rate.reset();
    }
    // Stored even when no rate came out, so the lower totals after a reset become the base for the
    // next sample.
    previous = MachineCounters{rx, tx, now};
  }
  // Read before `stats` is moved below. A missing value adds nothing, so the series can differ in
  // length.
  if (stats.cpu) push_sample(state.history.cpu, *stats.cpu);
  if (stats.mem_used) push_sample(state.history.mem, *stats.mem_used);
  state.stats = std::move(stats);
  state.error.reset();
  return true;
}

bool close_machine_state(proto::MachineState& state) {
  state.closed = true;
  return true;
}

}  // namespace olva::core::pane
