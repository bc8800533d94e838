#pragma once
// Records that the pane responses carry for browser panes, bookmarks, the trash and previews.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/pane/protocol/files_records.h"
#include "core/pane/protocol/records.h"

namespace olva::core::pane::protocol {

/// A bookmarked conversation.
struct Bookmark {
  std::string id;
  std::string title;
  std::string detail;
  json::Object target;
  bool gone = false;
};
OLVA_JSON_RECORD(Bookmark, id, title, detail, target, gone)

/// One item in the trash.
struct Trashed {
  std::string path;
  std::string deleted;
  bool directory = false;
};
OLVA_JSON_RECORD(Trashed, path, deleted, directory)

namespace desktop_status {
struct Unsupported {};
OLVA_JSON_RECORD(Unsupported)
/// The desktop asks for a password before it starts.
struct NeedsPassword {};
OLVA_JSON_RECORD(NeedsPassword)
struct Stopped {};
OLVA_JSON_RECORD(Stopped)
struct Starting {
  std::string message;
};
OLVA_JSON_RECORD(Starting, message)
/// The desktop serves on `port`.
struct Running {
  std::uint16_t port = 0;
};
OLVA_JSON_RECORD(Running, port)
struct Failed {
  std::string message;
};
OLVA_JSON_RECORD(Failed, message)
}  // namespace desktop_status

/// Where a machine's graphical desktop stands.
struct DesktopStatus : std::variant<desktop_status::Unsupported, desktop_status::NeedsPassword,
                                    desktop_status::Stopped, desktop_status::Starting, desktop_status::Running,
                                    desktop_status::Failed> {
  using variant::variant;
};
OLVA_JSON_UNION(DesktopStatus, json::internally_tagged("state"))

/// The status of a machine's graphical desktop shown in a browser pane.
struct DesktopSession {
  DesktopStatus status;
  std::optional<std::string> error;
};
OLVA_JSON_RECORD(DesktopSession, status, error)

/// The summary of a browser pane.
struct BrowserSummary {
  PresenceSnapshot presence;
  bool desktop = false;
  std::string id;
  std::string cwd;
  std::string url;
  std::optional<std::string> title;
  std::optional<std::string> via;
};
OLVA_JSON_RECORD(BrowserSummary, (presence, json::defaulted), (desktop, json::defaulted), id, cwd, url, (title, json::defaulted),
                 (via, json::defaulted))

/// What a browser pane's server tells its clients.
struct BrowserState {
  std::optional<DesktopSession> desktop;
  PresenceSnapshot presence;
  std::string url;
  std::optional<std::string> title;
  std::vector<std::string> history;
  bool closed = false;
  std::optional<std::string> via;
  std::optional<AppPanel> app;
};
OLVA_JSON_RECORD(BrowserState, (desktop, json::defaulted), (presence, json::defaulted), url, title, history, closed,
                 via, app)

namespace preview_result {
/// The files pane's state after the preview.
struct Ok {
  FilesState state;
};
OLVA_JSON_NEWTYPE(Ok, state)
/// Why the preview failed, for a person.
struct Err {
  std::string reason;
};
OLVA_JSON_NEWTYPE(Err, reason)
}  // namespace preview_result

/// The outcome of a preview: {"Ok": state} or {"Err": reason}.
struct PreviewResult : std::variant<preview_result::Ok, preview_result::Err> {
  using variant::variant;
};
OLVA_JSON_UNION(PreviewResult, json::externally_tagged())

}  // namespace olva::core::pane::protocol
