#pragma once
// Records that the pane responses carry for browser panes, bookmarks, the trash and previews.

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

/// The status of a machine's graphical desktop shown in a browser pane.
struct DesktopSession {
  json::Value status;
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
