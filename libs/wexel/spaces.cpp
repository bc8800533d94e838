/*
 * Edits the layout document, in which spaces hold tabs and each tab holds a tree of splits with
 * panes as its leaves. An edit finds its place by id or index, changes the tree and then settles
 * which pane, tab and space have the focus. Adding and moving work on a copy that replaces the
 * document at the end, so an error on the way leaves the caller's document and id counters
 * untouched; the other edits change it in place. Closing the last pane of a tab closes the tab,
 * and closing the last tab removes the space.
 */
#include "wexel/spaces.h"

#include <cmath>

namespace olva::wexel {

namespace {

// Indexes into the document, good only until a space or tab is erased; after a close the place has
// to be looked up again.
struct PaneAt {
  std::size_t space;
  std::size_t tab;
};

std::optional<PaneAt> find_pane_tab(const Document& document, std::string_view pane_id) {
  for (std::size_t s = 0; s < document.spaces.size(); ++s)
    for (std::size_t t = 0; t < document.spaces[s].tabs.size(); ++t)
      if (find_pane_in_tree(document.spaces[s].tabs[t].root, pane_id)) return PaneAt{s, t};
  return std::nullopt;
}

// Follows the second child down to a leaf: for a split of A and a split of B and C, this is C.
const LayoutPane& last_pane(const Node& node) {
  const Node* at = &node;
  while (const auto* split = std::get_if<Split>(at)) at = split->second.get();
  return std::get<LayoutPane>(*at);
}

// What a removal hands back: the pane itself and the id of the neighbour that should get the focus
// if the removed pane had it.
struct Cut {
  LayoutPane removed;
  std::string focus;
};

// `node` is a split: the sibling of the removed leaf takes the split's place.
std::optional<Cut> remove_pane_from_tree(Node& node, std::string_view pane_id) {
  // Throws when the node is a single pane, so callers check for a split first.
  auto& split = std::get<Split>(node);
  for (bool second : {false, true}) {
    auto& child = second ? split.second : split.first;
    auto& sibling = second ? split.first : split.second;
    const auto* leaf = std::get_if<LayoutPane>(child.get());
    if (!leaf || leaf->id != pane_id) continue;
    Cut cut{std::move(std::get<LayoutPane>(*child)), {}};
    // Picks the leaf that bordered on the removed one. With A and B split on the left and C on the
    // right, removing C gives B; with A on the left and B and C on the right, removing A gives B.
    cut.focus = second ? last_pane(*sibling).id : first_pane(*sibling).id;
    // The sibling is owned by the split that is about to be overwritten, so it is moved out first.
    // After the assignment the references to child and sibling no longer hold.
    Node keep = std::move(*sibling);
    node = std::move(keep);
    return cut;
  }
  // Neither direct child was the pane, so the search goes on in those children that are splits
  // themselves.
  if (std::holds_alternative<Split>(*split.first))
    if (auto cut = remove_pane_from_tree(*split.first, pane_id)) return cut;
  if (std::holds_alternative<Split>(*split.second)) return remove_pane_from_tree(*split.second, pane_id);
  return std::nullopt;
}

std::optional<std::size_t> space_index(const Document& document, std::string_view id) {
  for (std::size_t s = 0; s < document.spaces.size(); ++s)
    if (document.spaces[s].id == id) return s;
  return std::nullopt;
}

// The pointer leads into the document's own vectors and is good only until tabs or spaces are
// added or removed.
Tab* find_tab(Document& document, std::string_view id) {
  for (auto& space : document.spaces)
    for (auto& tab : space.tabs)
      if (tab.id == id) return &tab;
  return nullptr;
}

bool space_id_used(const Document& d, const std::string& id) { return space_index(d, id).has_value(); }
bool tab_id_used(Document& d, const std::string& id) { return find_tab(d, id) != nullptr; }
bool pane_id_used(const Document& d, const std::string& id) {
  for (const LayoutPane* pane : layout_panes(d))
    if (pane->id == id) return true;
  return false;
}

// The counter moves on with each try, used or not. With the counter at 2 and w2 taken, the result
// is w3 and the counter ends at 4.
std::string make_space_id(Document& d) {
  for (;;) {
    std::string id = "w" + std::to_string(d.next.space++);
    if (!space_id_used(d, id)) return id;
  }
}
// One counter serves the tabs of the whole document, so with it at 2 the first tab of space w2 is
// w2:t2.
std::string make_tab_id(Document& d, const std::string& space) {
  for (;;) {
    std::string id = space + ":t" + std::to_string(d.next.tab++);
    if (!tab_id_used(d, id)) return id;
  }
}
// The prefix names the space where the pane was made. A pane moved elsewhere keeps its id, so the
// prefix does not tell where it is now, and the check for used ids covers the whole document.
std::string make_pane_id(Document& d, const std::string& space) {
  for (;;) {
    std::string id = space + ":p" + std::to_string(d.next.pane++);
    if (!pane_id_used(d, id)) return id;
  }
}

// Keeps a terminal from being shown in two panes. The check comes first, so a refusal takes no id
// and leaves the content unmoved.
std::expected<LayoutPane, LayoutEditError> new_pane(Document& d, const std::string& space, PaneContent& content) {
  if (const auto* running = std::get_if<shows::Running>(&content.shows))
    if (const LayoutPane* shown = find_pane_showing(d, running->terminal))
      return std::unexpected(LayoutEditError::terminal_shown(running->terminal, shown->id));
  return LayoutPane{make_pane_id(d, space), std::move(content.label), std::move(content.shows)};
}

// A new tab holding one pane, focused on it.
Tab tab_of_pane(std::string id, std::optional<std::string> label, LayoutPane pane) {
  Tab tab;
  tab.id = std::move(id);
  tab.label = std::move(label);
  // Has to be read before the next line moves the pane away.
  tab.focused = pane.id;
  tab.root = std::move(pane);
  return tab;
}

// The splits above the first leaf with this id, the root's first; false when no leaf has it.
bool splits_above(Node& node, std::string_view pane_id, std::vector<Split*>& chain) {
  if (const auto* leaf = std::get_if<LayoutPane>(&node)) return leaf->id == pane_id;
  auto& split = std::get<Split>(node);
  chain.push_back(&split);
  if (splits_above(*split.first, pane_id, chain) || splits_above(*split.second, pane_id, chain)) return true;
  // Takes back the split whose branches did not hold the pane, so the chain ends up as the path to
  // the leaf alone, or empty when there is none.
  chain.pop_back();
  return false;
}

}  // namespace

// Returns the closed tab with its panes, so a caller can put it somewhere else.
std::expected<Tab, LayoutEditError> close_tab_in_layout(Document& document, std::size_t space, std::size_t tab) {
  if (space >= document.spaces.size()) return std::unexpected(LayoutEditError::out_of_range(space, document.spaces.size()));
  Space& at = document.spaces[space];
  if (tab >= at.tabs.size()) return std::unexpected(LayoutEditError::out_of_range(tab, at.tabs.size()));
  Tab removed = std::move(at.tabs[tab]);
  at.tabs.erase(at.tabs.begin() + std::ptrdiff_t(tab));
  if (!at.tabs.empty()) {
    // The tab that slid into the gap becomes active, or the new last one. Of three tabs, closing
    // the active one at index 1 activates the former third; closing it at index 2 gives min(2, 1),
    // the second.
    if (at.active_tab == removed.id) at.active_tab = at.tabs[std::min(tab, at.tabs.size() - 1)].id;
  } else {
    // A space without tabs is not kept. The reference to it is dead after this call.
    remove_space_in_layout(document, space);
  }
  return removed;
}

// An index out of range is ignored. The focus changes only if the removed space had it, and then
// goes to the following space or, after the last, to the one before.
void remove_space_in_layout(Document& document, std::size_t space) {
  if (space >= document.spaces.size()) return;
  // Taken out before the erase, because the comparison with the focused space comes after it.
  std::string id = std::move(document.spaces[space].id);
  document.spaces.erase(document.spaces.begin() + std::ptrdiff_t(space));
  if (document.focused_space != id) return;
  if (document.spaces.empty()) document.focused_space.reset();
  else document.focused_space = document.spaces[std::min(space, document.spaces.size() - 1)].id;
}

// Only the space index is checked; the caller must pass the id of a tab in that space.
std::expected<void, LayoutEditError> select_tab_in_layout(Document& document, std::size_t space, std::string_view tab_id) {
  if (space >= document.spaces.size()) return std::unexpected(LayoutEditError::out_of_range(space, document.spaces.size()));
  document.spaces[space].active_tab = std::string(tab_id);
  document.focused_space = document.spaces[space].id;
  return {};
}

// Sets all three levels of focus: the pane in its tab, the tab in its space and the space in the
// document. The caller answers for the pane being in that tab.
std::expected<void, LayoutEditError> select_tab_at(Document& document, std::size_t space, std::size_t tab,
                                                   std::string_view pane_id) {
  if (space >= document.spaces.size()) return std::unexpected(LayoutEditError::out_of_range(space, document.spaces.size()));
  Space& at = document.spaces[space];
  if (tab >= at.tabs.size()) return std::unexpected(LayoutEditError::out_of_range(tab, at.tabs.size()));
  at.tabs[tab].focused = std::string(pane_id);
  return select_tab_in_layout(document, space, at.tabs[tab].id);
}

// Closes the tab only when the pane is all it holds. An empty result without an error means the
// tab is split and nothing was changed.
std::expected<std::optional<Tab>, LayoutEditError> close_tab_of_pane(Document& document, std::string_view pane_id) {
  auto at = find_pane_tab(document, pane_id);
  if (!at) return std::unexpected(LayoutEditError::no_pane(pane_id));
  if (std::holds_alternative<Split>(document.spaces[at->space].tabs[at->tab].root)) return std::optional<Tab>();
  return close_tab_in_layout(document, at->space, at->tab);
}

std::expected<LayoutPane, LayoutEditError> close_pane_in_layout(Document& document, std::string_view pane_id) {
  auto at = find_pane_tab(document, pane_id);
  if (!at) return std::unexpected(LayoutEditError::no_pane(pane_id));
  Tab& tab = document.spaces[at->space].tabs[at->tab];
  // A lone pane has no sibling to take its place, so its tab goes with it, and possibly the space.
  // Indexes found before this may then be off.
  if (std::holds_alternative<LayoutPane>(tab.root)) {
    Tab closed = OLVA_TRY(close_tab_in_layout(document, at->space, at->tab));
    return std::get<LayoutPane>(std::move(closed.root));
  }
  auto cut = remove_pane_from_tree(tab.root, pane_id);
  if (!cut) return std::unexpected(LayoutEditError::no_pane(pane_id));
  // The focus moves only if the closed pane had it; the zoom is dropped either way, as the tree
  // has changed.
  if (tab.focused == pane_id) tab.focused = std::move(cut->focus);
  tab.zoomed = false;
  return std::move(cut->removed);
}

// The result reads the other way round: nothing means the leaf was placed, while a returned leaf
// means the pane was not found and the caller has it back.
std::optional<LayoutPane> split_pane_in_tree(Node& tree, std::string_view pane_id, SplitDirection direction,
                                             bool new_second, float ratio, LayoutPane leaf) {
  if (auto* split = std::get_if<Split>(&tree)) {
    // The leaf is moved into the first branch and, if that hands it back, on into the second, so
    // it is never copied or lost.
    auto back = split_pane_in_tree(*split->first, pane_id, direction, new_second, ratio, std::move(leaf));
    if (!back) return std::nullopt;
    return split_pane_in_tree(*split->second, pane_id, direction, new_second, ratio, std::move(*back));
  }
  if (std::get<LayoutPane>(tree).id != pane_id) return leaf;
  // The old pane is moved out before its node is overwritten, since it becomes a child of the
  // split that takes its place.
  Node old = std::move(tree);
  Node fresh = std::move(leaf);
  tree = new_second ? Node(Split(direction, clamp_ratio(ratio), std::move(old), std::move(fresh)))
                    : Node(Split(direction, clamp_ratio(ratio), std::move(fresh), std::move(old)));
  return std::nullopt;
}

std::expected<AddedIds, LayoutEditError> add_space(Document& document, std::optional<std::string> space_label,
                                                   PaneContent content, bool keep_focus) {
  Document d = document;
  std::string space_id = make_space_id(d);
  std::string tab_id = make_tab_id(d, space_id);
  LayoutPane pane = OLVA_TRY(new_pane(d, space_id, content));
  std::string pane_id = pane.id;
  Space space;
  space.id = space_id;
  space.label = std::move(space_label);
  // Only a new chat brings a folder along for its space.
  if (const auto* fresh = std::get_if<shows::NewChat>(&pane.shows)) space.folder = fresh->folder;
  space.tabs.push_back(tab_of_pane(tab_id, std::nullopt, std::move(pane)));
  space.active_tab = tab_id;
  d.spaces.push_back(std::move(space));
  // Without a focused space the new one gets the focus even when the caller asked to keep it.
  if (!d.focused_space || !keep_focus) d.focused_space = space_id;
  document = std::move(d);
  return AddedIds{space_id, tab_id, pane_id};
}

std::expected<AddedIds, LayoutEditError> add_tab(Document& document, std::string_view space_id,
                                                 std::optional<std::string> tab_label, PaneContent content,
                                                 bool keep_focus) {
  Document d = document;
  auto s = space_index(d, space_id);
  if (!s) return std::unexpected(LayoutEditError::no_space(space_id));
  std::string space = d.spaces[*s].id;
  std::string tab_id = make_tab_id(d, space);
  LayoutPane pane = OLVA_TRY(new_pane(d, space, content));
  std::string pane_id = pane.id;
  d.spaces[*s].tabs.push_back(tab_of_pane(tab_id, std::move(tab_label), std::move(pane)));
  // With the focus kept, both the space's active tab and the focused space stay as they were.
  if (!keep_focus) OLVA_TRY(select_tab_in_layout(d, *s, tab_id));
  document = std::move(d);
  return AddedIds{space, tab_id, pane_id};
}

std::expected<std::string, LayoutEditError> add_pane_beside(Document& document, std::string_view target_pane_id,
                                                            Placement placement, float ratio, PaneContent content,
                                                            bool keep_focus) {
  Document d = document;
  auto at = find_pane_tab(d, target_pane_id);
  if (!at) return std::unexpected(LayoutEditError::no_pane(target_pane_id));
  LayoutPane pane = OLVA_TRY(new_pane(d, d.spaces[at->space].id, content));
  std::string pane_id = pane.id;
  // Depends on the numeric values of Placement: 2 and up split downwards, and odd values put the
  // new pane second. Value 3 is thus a down split with the new pane below, and reordering the
  // enumerators would change the sides.
  auto value = static_cast<std::uint8_t>(placement);
  SplitDirection direction = value >= 2 ? SplitDirection::down : SplitDirection::right;
  Tab& tab = d.spaces[at->space].tabs[at->tab];
  // A leaf coming back means the target was not in the tree; the copy is dropped and the document
  // stays as it was.
  if (split_pane_in_tree(tab.root, target_pane_id, direction, value % 2 == 1, ratio, std::move(pane)))
    return std::unexpected(LayoutEditError::no_pane(target_pane_id));
  tab.zoomed = false;
  if (!keep_focus) OLVA_TRY(select_tab_at(d, at->space, at->tab, pane_id));
  document = std::move(d);
  return pane_id;
}

Shows running_shows(const PaneProgram& program, const Terminal& terminal) {
  return shows::Running{program, terminal.address};
}

std::expected<void, LayoutEditError> set_tab_label(Document& document, std::string_view tab_id,
                                                   std::optional<std::string> label) {
  Tab* tab = find_tab(document, tab_id);
  if (!tab) return std::unexpected(LayoutEditError::no_tab(tab_id));
  tab->label = std::move(label);
  return {};
}

std::expected<bool, LayoutEditError> toggle_tab_zoom(Document& document, std::string_view tab_id) {
  Tab* tab = find_tab(document, tab_id);
  if (!tab) return std::unexpected(LayoutEditError::no_tab(tab_id));
  tab->zoomed = !tab->zoomed;
  return tab->zoomed;
}

// Each step of the path takes the second child for true and the first for false; an empty path
// means the root. The path {true, false} leads to the first child of the root's second child.
// Every node on it, the last included, must be a split, or nothing changes.
std::expected<void, LayoutEditError> set_split_ratio(Document& document, std::string_view tab_id,
                                                     const std::vector<bool>& path, float ratio) {
  Tab* tab = find_tab(document, tab_id);
  if (!tab) return std::unexpected(LayoutEditError::no_tab(tab_id));
  Node* node = &tab->root;
  for (bool second : path) {
    auto* split = std::get_if<Split>(node);
    if (!split) return std::unexpected(LayoutEditError::no_split(tab_id, path));
    node = second ? split->second.get() : split->first.get();
  }
  auto* split = std::get_if<Split>(node);
  if (!split) return std::unexpected(LayoutEditError::no_split(tab_id, path));
  split->ratio = clamp_ratio(ratio);
  return {};
}

std::expected<void, LayoutEditError> set_space_folder(Document& document, std::string_view space_id,
                                                      std::optional<std::string> folder) {
  auto s = space_index(document, space_id);
  if (!s) return std::unexpected(LayoutEditError::no_space(space_id));
  document.spaces[*s].folder = std::move(folder);
  return {};
}

std::expected<void, LayoutEditError> swap_panes(Document& document, std::string_view first, std::string_view second) {
  auto a = find_pane_tab(document, first);
  if (!a) return std::unexpected(LayoutEditError::no_pane(first));
  auto b = find_pane_tab(document, second);
  if (!b) return std::unexpected(LayoutEditError::no_pane(second));
  // Comes after both lookups, so an unknown id is an error even when it is given twice.
  if (first == second) return {};
  Tab& tab_a = document.spaces[a->space].tabs[a->tab];
  Tab& tab_b = document.spaces[b->space].tabs[b->tab];
  // Whole panes change places, ids included, while the splits and their ratios stay where they
  // are.
  std::swap(*find_pane_leaf(tab_a.root, first), *find_pane_leaf(tab_b.root, second));
  // Within one tab the focused id is still valid and the focus goes along with its pane. Across
  // tabs it would name a pane that has left the tab.
  if (&tab_a != &tab_b) {
    // The focus stays on the place, which now holds the other pane.
    if (tab_a.focused == first) tab_a.focused = std::string(second);
    if (tab_b.focused == second) tab_b.focused = std::string(first);
  }
  return {};
}

// Moves the nearest split above the pane that runs in the wanted direction. True means such a
// split was found, even if clamping left its ratio the same; false means there is none.
std::expected<bool, LayoutEditError> resize_pane(Document& document, std::string_view pane_id, Side side, float amount) {
  auto at = find_pane_tab(document, pane_id);
  if (!at) return std::unexpected(LayoutEditError::no_pane(pane_id));
  std::vector<Split*> chain;
  splits_above(document.spaces[at->space].tabs[at->tab].root, pane_id, chain);
  const bool across = side == Side::left || side == Side::right;
  const SplitDirection wanted = across ? SplitDirection::right : SplitDirection::down;
  // An infinite or NaN amount would otherwise go into the sum for the stored ratio.
  if (!std::isfinite(amount)) amount = 0;
  // The chain starts at the root, so going backwards meets the innermost split first.
  for (auto split = chain.rbegin(); split != chain.rend(); ++split) {
    if ((*split)->direction != wanted) continue;
    // Right and down raise the ratio, left and up lower it, whichever child holds the pane: 0.5
    // with left and 0.1 comes to 0.4 before clamping.
    const bool grows = side == Side::right || side == Side::down;
    (*split)->ratio = clamp_ratio((*split)->ratio + (grows ? amount : -amount));
    return true;
  }
  return false;
}

std::expected<void, LayoutEditError> move_tab_to_space(Document& document, std::string_view tab_id,
                                                       std::optional<std::string> space_id) {
  std::optional<PaneAt> from;
  for (std::size_t s = 0; s < document.spaces.size() && !from; ++s)
    for (std::size_t t = 0; t < document.spaces[s].tabs.size(); ++t)
      if (document.spaces[s].tabs[t].id == tab_id) {
        // The break leaves only the loop over tabs; the outer loop stops because from is now set.
        from = PaneAt{s, t};
        break;
      }
  if (!from) return std::unexpected(LayoutEditError::no_tab(tab_id));
  if (space_id) {
    auto to = space_index(document, *space_id);
    if (!to) return std::unexpected(LayoutEditError::no_space(*space_id));
    // Staying in the same space is refused before anything is copied.
    if (*to == from->space) return std::unexpected(LayoutEditError::same_tab(tab_id));
  }
  Document d = document;
  Tab tab = OLVA_TRY(close_tab_in_layout(d, from->space, from->tab));
  std::string destination;
  if (space_id) {
    destination = *space_id;
  } else {
    Space fresh;
    fresh.id = make_space_id(d);
    fresh.active_tab = tab.id;
    destination = fresh.id;
    d.spaces.push_back(std::move(fresh));
  }
  // Looked up only now, because closing the tab may have removed its old space and shifted the
  // rest. If the only tab of space 0 moves to space 1, the destination is at index 0 by this
  // point.
  const std::size_t to = *space_index(d, destination);
  std::string id = tab.id;
  d.spaces[to].tabs.push_back(std::move(tab));
  OLVA_TRY(select_tab_in_layout(d, to, id));
  document = std::move(d);
  return {};
}

std::expected<void, LayoutEditError> move_pane_beside(Document& document, std::string_view pane_id,
                                                      std::string_view target, Placement placement) {
  // Closing the pane would take the target away with it.
  if (pane_id == target) return std::unexpected(LayoutEditError::same_pane(pane_id));
  Document d = document;
  // The pane is closed before the target is looked up, since the close can collapse a split or
  // remove a tab or space. If the target turns out to be missing, only the copy has lost the pane.
  LayoutPane moved = OLVA_TRY(close_pane_in_layout(d, pane_id));
  auto at = find_pane_tab(d, target);
  if (!at) return std::unexpected(LayoutEditError::no_pane(target));
  auto value = static_cast<std::uint8_t>(placement);
  SplitDirection direction = value >= 2 ? SplitDirection::down : SplitDirection::right;
  Tab& tab = d.spaces[at->space].tabs[at->tab];
  // The pane keeps its id through the move, and the copy is needed for the focus after the pane
  // itself has been moved into the tree.
  std::string id = moved.id;
  if (split_pane_in_tree(tab.root, target, direction, value % 2 == 1, 0.5f, std::move(moved)))
    return std::unexpected(LayoutEditError::no_pane(target));
  tab.zoomed = false;
  OLVA_TRY(select_tab_at(d, at->space, at->tab, id));
  document = std::move(d);
  return {};
}

}  // namespace olva::wexel
