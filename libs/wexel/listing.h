#pragma once
// The listings of a workspace as a viewer sees it, flattened for display: its spaces, each
// space's tabs, each tab's panes, and one entry per agent running in a pane. They travel inside
// the pane protocol's remote-workspace state, read from a buffered answer (a repeated key is
// refused) and always written whole, in declaration order, null for what is absent.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/record.h"

namespace olva::wexel {

namespace json = olva::base::json;

/// A summary status; a closed set (a newer word does not read).
enum class ListingStatus { idle, working, blocked, done, unknown, background };
OLVA_JSON_ENUM(ListingStatus, "idle", "working", "blocked", "done", "unknown", "background")

/// What a pane shows; a closed set.
enum class PaneListingKind { new_chat, chat, browser, desktop, machine, files, mirror, terminal };
OLVA_JSON_ENUM(PaneListingKind, "new_chat", "chat", "browser", "desktop", "machine", "files", "mirror", "terminal")

namespace activity {
struct Working {
  std::string doing;
  std::uint64_t since_ms = 0;
  friend bool operator==(const Working&, const Working&) = default;
};
OLVA_JSON_RECORD(Working, doing, since_ms)
struct Idle {
  std::uint64_t since_ms = 0;
  std::optional<std::string> still;
  friend bool operator==(const Idle&, const Idle&) = default;
};
OLVA_JSON_RECORD(Idle, since_ms, still)
}  // namespace activity

/// What an agent is doing, and since when.
struct Activity : std::variant<activity::Working, activity::Idle> {
  using variant::variant;
};
OLVA_JSON_UNION_NAMES(Activity, json::internally_tagged("state"), "working", "idle")

struct PaneListing {
  std::string id;
  std::optional<std::string> terminal_id;
  bool focused = false;
  std::optional<std::string> agent;
  std::optional<std::string> label;
  std::optional<std::string> program_title;
  std::optional<std::string> running;
  std::string title;
  ListingStatus status = ListingStatus::unknown;
  std::optional<std::string> cwd;
  std::optional<std::string> dir;
  bool readable = false;
  PaneListingKind kind = PaneListingKind::new_chat;
  friend bool operator==(const PaneListing&, const PaneListing&) = default;
};
OLVA_JSON_RECORD_NAMED(PaneListing, "Pane", id, terminal_id, focused, agent, (label, json::defaulted), program_title,
                       (running, json::defaulted), title, status, cwd, (dir, json::defaulted), readable, kind)

struct TabListing {
  std::string id;
  std::optional<std::string> name;
  std::string label;
  bool focused = false;
  ListingStatus status = ListingStatus::unknown;
  std::vector<PaneListing> panes;
  friend bool operator==(const TabListing&, const TabListing&) = default;
};
OLVA_JSON_RECORD_NAMED(TabListing, "Tab", id, name, label, focused, status, panes)

struct SpaceListing {
  std::string id;
  std::string label;
  bool focused = false;
  ListingStatus status = ListingStatus::unknown;
  std::optional<std::string> dir;
  std::optional<std::string> branch;
  bool dirty = false;
  std::vector<TabListing> tabs;
  friend bool operator==(const SpaceListing&, const SpaceListing&) = default;
};
OLVA_JSON_RECORD_NAMED(SpaceListing, "Space", id, label, focused, status, dir, branch, dirty, tabs)

/// An agent of the workspace; its array form may end after `readable`, `via` or `shares`.
struct AgentListing {
  std::string id;
  std::string pane_id;
  std::string space_id;
  std::string space_label;
  std::string tab_label;
  std::optional<std::string> tab_name;
  std::string agent;
  std::string title;
  ListingStatus status = ListingStatus::unknown;
  std::optional<std::string> dir;
  bool readable = false;
  std::optional<std::string> via;
  std::vector<std::string> shares;
  std::optional<Activity> activity;
  friend bool operator==(const AgentListing&, const AgentListing&) = default;
};
OLVA_JSON_RECORD_NAMED(AgentListing, "Agent", id, pane_id, space_id, space_label, tab_label, (tab_name, json::defaulted),
                       agent, title,
                       status, dir, readable, (via, json::defaulted), (shares, json::defaulted),
                       (activity, json::defaulted))

}  // namespace olva::wexel
