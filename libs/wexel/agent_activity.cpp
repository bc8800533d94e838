/*
 * Flattens a session's layout tree and its terminal records into lists of panes, tabs, spaces and
 * agents. build_agent_activity reads the client's view and passes it to
 * agent_activity_from_terminals, which walks spaces, then tabs, then leaves, and appends one pane
 * per leaf. Tab and space summaries are computed from the panes appended since that tab or space
 * began, so they must be taken before the next one adds its own. The agent list is filtered from
 * the finished panes and keeps their order.
 */
#include "wexel/agent_activity.h"

#include <charconv>
#include <filesystem>

#include "base/paths.h"
#include "base/text.h"

namespace olva::wexel {

namespace {

constexpr std::size_t kCommandTextLimit = 60;

// An empty string in a terminal record counts as no value, so that later code need only test
// whether the optional is set.
std::optional<std::string> non_empty(const std::string& text) {
  return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

// `olva_seen`: a plain unsigned decimal, an optional leading '+'; anything else is 0.
std::uint64_t seen_turn(const std::map<std::string, std::string>& labels) {
  auto it = labels.find("olva_seen");
  if (it == labels.end()) return 0;
  std::string_view text = it->second;
  if (text.starts_with('+')) text.remove_prefix(1);
  // Requires a digit right after the optional plus, so "+", "+-5" and "x" all give 0.
  if (text.empty() || text.front() < '0' || text.front() > '9') return 0;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Overflow and trailing characters give 0 too: "5x" stops early and 99999999999999999999 does
  // not fit in 64 bits. With 0 as the seen turn, a finished terminal with a turn above 0 counts as
  // unseen.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return n;
}

// A pane without a terminal record, a terminal without a status and a state word this code does
// not know all come out as unknown.
AgentStatus status_of(const Terminal* terminal) {
  if (!terminal || !terminal->status) return AgentStatus::unknown;
  auto state = terminal->status->state.known();
  if (!state) return AgentStatus::unknown;
  switch (*state) {
    case word::StatusState::working:
      return AgentStatus::working;
    case word::StatusState::blocked:
      return AgentStatus::blocked;
    case word::StatusState::idle:
    case word::StatusState::done:
      // Idle and done are treated alike; the turn decides. Turn 5 with 4 seen is done, meaning
      // there is something new to look at; turn 5 with 5 seen is idle.
      return terminal->turn > seen_turn(terminal->labels) ? AgentStatus::done : AgentStatus::idle;
    // AgentStatus has no value for an error, so it falls through to unknown.
    case word::StatusState::error:
      break;
  }
  return AgentStatus::unknown;
}

// Looks from index `from` to the end, so the caller must ask before it appends panes of another
// tab or space. An empty range gives unknown, the lowest rank.
AgentStatus most_pressing(const std::vector<PaneActivity>& panes, std::size_t from) {
  AgentStatus out = AgentStatus::unknown;
  for (std::size_t i = from; i < panes.size(); ++i)
    if (agent_status_rank(panes[i].agent_status) > agent_status_rank(out)) out = panes[i].agent_status;
  return out;
}

// Depth first, the first side before the second; this sets the order of panes in the whole model.
// The pointers refer into the document's tree, which must stay alive and unchanged while they are
// used.
void collect_leaves(const Node& node, std::vector<const LayoutPane*>& out) {
  if (const auto* leaf = std::get_if<LayoutPane>(&node)) {
    out.push_back(leaf);
    return;
  }
  const auto& split = std::get<Split>(node);
  collect_leaves(*split.first, out);
  collect_leaves(*split.second, out);
}

// Compares text only and never touches the disk, so links are not resolved. Backslashes count as
// slashes, and repeated or trailing separators are dropped: "/home/me/" equals "/home/me". The
// leading slash is compared separately, as dropping the root would otherwise make "home/me" equal
// as well.
bool same_folder(const std::string& a, const std::string& b) {
  auto norm = [](std::string text) {
    for (char& c : text)
      if (c == '\\') c = '/';
    std::filesystem::path p;
    for (const auto& part : std::filesystem::path(text))
      if (!part.empty() && part != "/") p /= part;
    return std::make_pair(text.starts_with('/'), p);
  };
  return norm(a) == norm(b);
}

std::string space_label(const Space& space, const std::optional<std::string>& folder,
                        const std::optional<std::string>& home) {
  // The space's own label wins, even an empty one.
  if (space.label) return *space.label;
  if (!folder) return "";
  if (home && same_folder(*folder, *home)) return "~";
  std::string trimmed = *folder;
  while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\')) trimmed.pop_back();
  // A folder of separators only, such as "///", is trimmed to nothing and is shown as it stands.
  // Otherwise the last part remains: "/home/me/proj/" gives "proj".
  if (trimmed.empty()) return *folder;
  auto cut = trimmed.find_last_of("/\\");
  return cut == std::string::npos ? trimmed : trimmed.substr(cut + 1);
}

PaneActivity pane_activity(const LayoutPane& leaf, const Space& space, const Tab& tab,
                           const std::map<std::string, Terminal>& terminals) {
  PaneActivity out;
  out.pane_id = leaf.id;
  out.shows = leaf.shows;
  out.workspace_id = space.id;
  out.tab_id = tab.id;
  out.focused = leaf.id == tab.focused;
  out.label = leaf.label;
  // Stays null for a new chat and for an address missing from the table. Such a pane is still
  // listed, with only what the layout says about it.
  const Terminal* terminal = nullptr;
  if (const auto* running = std::get_if<shows::Running>(&leaf.shows)) {
    if (auto it = terminals.find(running->terminal); it != terminals.end()) terminal = &it->second;
  } else {
    out.cwd = std::get<shows::NewChat>(leaf.shows).folder;
  }
  out.agent_status = status_of(terminal);
  if (!terminal) return out;
  out.cwd = non_empty(terminal->cwd);
  if (terminal->foreground && terminal->foreground->pid >= 0) {
    const Foreground& fg = *terminal->foreground;
    out.foreground_cwd = non_empty(fg.cwd);
    // Set only when the foreground process is not known to be the terminal's own: pids 20 and 21
    // give a command, 10 and 10 give none. Widening both to 64 bits keeps the comparison
    // independent of their integer types.
    if (!terminal->pid || std::int64_t(*terminal->pid) != std::int64_t(fg.pid)) out.running = foreground_command_text(fg);
  }
  // The app named by the status takes precedence over the "agent" label; empty text in either
  // counts as unnamed.
  if (terminal->status && !terminal->status->app.empty()) out.agent = terminal->status->app;
  else if (auto it = terminal->labels.find("agent"); it != terminal->labels.end() && !it->second.empty()) out.agent = it->second;
  out.title = non_empty(terminal->title);
  out.reported = terminal->reported;
  out.labels = terminal->labels;
  return out;
}

}  // namespace

// The enum's own codes cannot serve as the order: unknown has the highest code but ranks lowest,
// and done has a higher code than blocked but ranks below it.
int agent_status_rank(AgentStatus status) {
  switch (status) {
    case AgentStatus::unknown:
      return 0;
    case AgentStatus::idle:
      return 1;
    case AgentStatus::working:
      return 2;
    case AgentStatus::done:
      return 3;
    case AgentStatus::blocked:
      return 4;
  }
  return 0;
}

std::string foreground_command_text(const Foreground& process) {
  std::string text = process.name;
  // The name stands in for the first argument. Arguments are joined without quoting, so the text
  // is for display and cannot be split back.
  for (std::size_t i = 1; i < process.argv.size(); ++i) text += " " + process.argv[i];
  // Characters, not bytes: cut after the 59th and close with an ellipsis.
  std::size_t count = 0, cut = text.size();
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t n = base::utf8_char_at(text, i, cp);
    // Where no character can be decoded, one byte counts as one character, which keeps the loop
    // moving.
    if (n == 0) n = 1;
    // With 59 characters counted, i is the start of the 60th, so the cut never lands inside a
    // character. It is used only if a 61st turns up.
    if (count == kCommandTextLimit - 1) cut = i;
    ++count;
    i += n;
  }
  if (count <= kCommandTextLimit) return text;
  return text.substr(0, cut) + "\u2026";
}

std::vector<AgentPane> collect_agent_panes(const std::vector<PaneActivity>& panes) {
  std::vector<AgentPane> out;
  for (const PaneActivity& p : panes) {
    const auto* running = std::get_if<shows::Running>(&p.shows);
    bool chat = running && running->program.is(word::PaneProgram::chat);
    // A running chat program qualifies even before it reports or names an agent. A new chat has no
    // program running, and pane_activity sets neither of the other two marks for it.
    if (!p.reported && !p.agent && !chat) continue;
    // The values are matched to AgentPane's fields by position, and many are strings, so a swapped
    // pair would still compile.
    out.push_back(AgentPane{running ? running->terminal : std::string(), p.agent.value_or(""), p.workspace_id, p.tab_id,
                            p.pane_id, p.label, p.title, p.cwd, p.foreground_cwd, p.labels, p.focused, p.agent_status});
  }
  return out;
}

AgentActivity agent_activity_from_terminals(const Document& document, const std::map<std::string, Terminal>& terminals,
                                            std::uint16_t cols, std::uint16_t rows, std::string name,
                                            const std::optional<std::string>& home) {
  AgentActivity out;
  out.name = std::move(name);
  out.focused_space = document.focused_space;
  for (const Space& space : document.spaces) {
    const bool space_focused = document.focused_space && *document.focused_space == space.id;
    // An index rather than a pointer or iterator, because the vector may reallocate as panes are
    // added.
    const std::size_t space_first = out.panes.size();
    std::uint64_t number = 0;
    for (const Tab& tab : space.tabs) {
      ++number;
      const bool active = tab.id == space.active_tab;
      const std::size_t tab_first = out.panes.size();
      std::vector<const LayoutPane*> leaves;
      collect_leaves(tab.root, leaves);
      for (const LayoutPane* leaf : leaves) {
        PaneActivity pane = pane_activity(*leaf, space, tab, terminals);
        // Each tab has its own focused pane, so the session's focus also needs the active tab of
        // the focused space.
        if (space_focused && active && pane.focused) {
          out.focused_tab = tab.id;
          out.focused_pane = leaf->id;
        }
        out.panes.push_back(std::move(pane));
      }
      out.tabs.push_back(TabActivity{tab.id, space.id, tab.label,
                                     std::uint32_t(std::min<std::uint64_t>(number, 4294967295u)), active,
                                     most_pressing(out.panes, tab_first)});
      out.layouts.push_back(layout_tab(tab, cols, rows));
    }
    // The space's own folder comes first, otherwise its first pane's. A folder that is set but
    // empty does not fall back to the pane. A space without panes must skip the lookup, as there
    // is no element at space_first.
    std::optional<std::string> folder;
    if (space.folder) folder = non_empty(*space.folder);
    else if (space_first < out.panes.size() && out.panes[space_first].cwd) folder = non_empty(*out.panes[space_first].cwd);
    out.spaces.push_back(SpaceActivity{space.id, space_label(space, folder, home), folder, space_focused,
                                       most_pressing(out.panes, space_first)});
  }
  out.agents = collect_agent_panes(out.panes);
  return out;
}

AgentActivity build_agent_activity(const WexelClient& client) {
  std::optional<std::string> home;
  // An unknown home stays unset, so that no space is labelled "~". It is looked up before inspect,
  // outside the client's lock.
  if (auto found = base::user_home(); !found.empty()) home = base::valid_utf8(found.string());
  return client.inspect([&](const SessionView& view) {
    // A client that has read no layout yet knows the initial one.
    const Document initial = view.layout ? Document{} : initial_layout_document();
    const Document& document = view.layout ? view.layout->first : initial;
    return agent_activity_from_terminals(document, view.terminals, kClientCols, kClientRows,
                                         client.endpoint().string(), home);
  });
}

// The task holds only a reference, so the client must outlive it. It has no error path of its own.
base::async::Task<std::expected<std::vector<AgentPane>, WexelClientError>> session_agent_entries(WexelClient& client) {
  co_return build_agent_activity(client).agents;
}

}  // namespace olva::wexel
