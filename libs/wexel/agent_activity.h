#pragma once
// The session model the workspace shows: for every pane what runs there and how its agent is
// doing, a summary per tab and per space with the most pressing status below it, each tab's
// computed layout, the panes that carry an agent, and where the focus is. Built afresh from a
// layout and the terminal records on each call; it keeps nothing.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "base/async/runtime.h"
#include "wexel/client.h"
#include "wexel/client_error.h"
#include "wexel/geometry.h"
#include "wexel/layout.h"
#include "wexel/records.h"

namespace olva::wexel {

/// How the agent of a pane is doing. The numbers are the values' codes; `agent_status_rank`
/// orders them by how much they ask of the person.
enum class AgentStatus { idle = 0, working = 1, blocked = 2, done = 3, unknown = 4 };
OLVA_JSON_ENUM(AgentStatus, "idle", "working", "blocked", "done", "unknown")
int agent_status_rank(AgentStatus status);

/// One pane of the layout as the model sees it.
struct PaneActivity {
  std::string pane_id;
  Shows shows;
  std::string workspace_id;
  std::string tab_id;
  bool focused = false;
  std::optional<std::string> cwd;             // its terminal's folder; a new chat's own folder
  std::optional<std::string> foreground_cwd;  // where its foreground process works
  std::optional<std::string> running;         // the foreground command, when not the terminal's own process
  std::optional<std::string> agent;
  std::optional<std::string> label;
  std::optional<std::string> title;
  AgentStatus agent_status = AgentStatus::unknown;
  bool reported = false;
  std::map<std::string, std::string> labels;
};
OLVA_JSON_RECORD(PaneActivity, pane_id, shows, workspace_id, tab_id, focused, cwd, foreground_cwd, running, agent, label,
                 title, agent_status, reported, labels)

struct TabActivity {
  std::string id;
  std::string workspace_id;
  std::optional<std::string> label;
  std::uint32_t number = 0;  // 1-based within its space
  bool active = false;
  AgentStatus status = AgentStatus::unknown;
};

struct SpaceActivity {
  std::string id;
  std::string label;
  std::optional<std::string> folder;
  bool focused = false;
  AgentStatus status = AgentStatus::unknown;
};

/// A pane that carries an agent.
struct AgentPane {
  std::string terminal;  // empty for a new chat
  std::string agent;     // empty when none is named
  std::string workspace_id;
  std::string tab_id;
  std::string pane_id;
  std::optional<std::string> label;
  std::optional<std::string> title;
  std::optional<std::string> cwd;
  std::optional<std::string> foreground_cwd;
  std::map<std::string, std::string> labels;
  bool focused = false;
  AgentStatus status = AgentStatus::unknown;
};

struct AgentActivity {
  std::string name;
  std::vector<SpaceActivity> spaces;
  std::vector<TabActivity> tabs;
  std::vector<PaneActivity> panes;
  std::vector<Layout> layouts;  // one per tab, beside `tabs`
  std::vector<AgentPane> agents;
  std::optional<std::string> focused_space;
  std::optional<std::string> focused_tab;
  std::optional<std::string> focused_pane;
};

/// The model of `document` over `terminals` (by address), each tab laid out in `cols` x `rows`
/// cells; `name` is copied in. `home` is the user's home folder, for the spaces' labels.
AgentActivity agent_activity_from_terminals(const Document& document, const std::map<std::string, Terminal>& terminals,
                                            std::uint16_t cols, std::uint16_t rows, std::string name,
                                            const std::optional<std::string>& home);

/// The panes that carry an agent: reported ones, ones naming an agent, and chats.
std::vector<AgentPane> collect_agent_panes(const std::vector<PaneActivity>& panes);

/// A foreground process as the command text a pane shows: its name and its arguments after the
/// first, at most 60 characters (the 60th an ellipsis when cut).
std::string foreground_command_text(const Foreground& process);

/// The cell size a session client lays its tabs out in.
inline constexpr std::uint16_t kClientCols = 240;
inline constexpr std::uint16_t kClientRows = 80;

/// The model of what the client knows of its session (its cached layout, the terminals its event
/// stream reported), built under the client's lock; sends nothing.
AgentActivity build_agent_activity(const WexelClient& client);

/// Only the model's agent entries, in its order.
base::async::Task<std::expected<std::vector<AgentPane>, WexelClientError>> session_agent_entries(WexelClient& client);

}  // namespace olva::wexel
