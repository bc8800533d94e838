#include "wexel/layout.h"

#include <set>

namespace olva::wexel {

Split::Split(SplitDirection d, float r, Node a, Node b)
    : direction(d), ratio(r), first(std::make_unique<Node>(std::move(a))), second(std::make_unique<Node>(std::move(b))) {}

Split::Split(const Split& other)
    : direction(other.direction),
      ratio(other.ratio),
      first(other.first ? std::make_unique<Node>(*other.first) : nullptr),
      second(other.second ? std::make_unique<Node>(*other.second) : nullptr) {}

Split& Split::operator=(const Split& other) {
  if (this != &other) *this = Split(other);
  return *this;
}

Split::~Split() = default;

std::string LayoutEditError::to_string() const {
  switch (kind) {
    case Kind::missing_pane: return "there is no pane " + pane;
    case Kind::terminal_shown: return "terminal " + terminal + " is already shown in pane " + pane;
    case Kind::out_of_range: return "a layout index is out of range";
  }
  return "there is no pane " + pane;
}

json::Value write_layout_document(const Document& document) { return json::to_value(document); }

base::Result<Document> document_from_json(const json::Value& value) {
  if (value.is_null()) return Document{};
  return json::read<Document>(value);
}

bool normalize_layout_document(Document& document) {
  bool changed = false;
  std::set<std::string> seen;
  std::vector<Space> kept;
  kept.reserve(document.spaces.size());
  for (auto& space : document.spaces) {
    if (!seen.insert(space.id).second) {
      changed = true;
      continue;
    }
    kept.push_back(std::move(space));
  }
  document.spaces = std::move(kept);
  if (!document.focused_space || !seen.contains(*document.focused_space)) {
    std::optional<std::string> focus;
    if (!document.spaces.empty()) focus = document.spaces.front().id;
    if (focus != document.focused_space) {
      document.focused_space = std::move(focus);
      changed = true;
    }
  }
  return changed;
}

bool find_pane_in_tree(const Node& root, std::string_view pane_id) {
  if (const auto* leaf = std::get_if<LayoutPane>(&root)) return leaf->id == pane_id;
  const auto& split = std::get<Split>(root);
  return (split.first && find_pane_in_tree(*split.first, pane_id)) ||
         (split.second && find_pane_in_tree(*split.second, pane_id));
}

LayoutPane* find_pane_leaf(Node& root, std::string_view pane_id) {
  Node* node = &root;
  for (;;) {
    if (auto* leaf = std::get_if<LayoutPane>(node)) return leaf->id == pane_id ? leaf : nullptr;
    auto& split = std::get<Split>(*node);
    if (split.first)
      if (auto* hit = find_pane_leaf(*split.first, pane_id)) return hit;
    if (!split.second) return nullptr;
    node = split.second.get();
  }
}

namespace {

void collect_panes(const Node& node, std::vector<const LayoutPane*>& out) {
  if (const auto* leaf = std::get_if<LayoutPane>(&node)) {
    out.push_back(leaf);
    return;
  }
  const auto& split = std::get<Split>(node);
  if (split.first) collect_panes(*split.first, out);
  if (split.second) collect_panes(*split.second, out);
}

LayoutPane* find_in_document(Document& document, std::string_view pane_id) {
  for (auto& space : document.spaces)
    for (auto& tab : space.tabs)
      if (find_pane_in_tree(tab.root, pane_id)) return find_pane_leaf(tab.root, pane_id);
  return nullptr;
}

LayoutEditError missing(std::string_view pane_id) {
  return LayoutEditError{LayoutEditError::Kind::missing_pane, std::string(pane_id), {}};
}

const LayoutPane* first_leaf(const Node& node) {
  if (const auto* leaf = std::get_if<LayoutPane>(&node)) return leaf;
  const auto& split = std::get<Split>(node);
  return split.first ? first_leaf(*split.first) : nullptr;
}

// Replaces the split whose child is the leaf by the other child; true when found below `node`.
// `heir` is the first pane of what took the split's place.
bool cut_leaf(Node& node, std::string_view pane_id, Shows& removed, std::string& heir) {
  auto* split = std::get_if<Split>(&node);
  if (!split) return false;
  for (int side = 0; side < 2; ++side) {
    auto& child = side == 0 ? split->first : split->second;
    auto& other = side == 0 ? split->second : split->first;
    if (!child) continue;
    if (auto* leaf = std::get_if<LayoutPane>(child.get()); leaf && leaf->id == pane_id) {
      removed = leaf->shows;
      Node keep = other ? std::move(*other) : Node{};
      node = std::move(keep);
      if (const auto* first = first_leaf(node)) heir = first->id;
      return true;
    }
    if (cut_leaf(*child, pane_id, removed, heir)) return true;
  }
  return false;
}

}  // namespace

std::vector<const LayoutPane*> layout_panes(const Document& document) {
  std::vector<const LayoutPane*> out;
  for (const auto& space : document.spaces)
    for (const auto& tab : space.tabs) collect_panes(tab.root, out);
  return out;
}

std::expected<void, LayoutEditError> set_pane_label(Document& document, std::string_view pane_id, std::string label) {
  LayoutPane* leaf = find_in_document(document, pane_id);
  if (!leaf) return std::unexpected(missing(pane_id));
  leaf->label = std::move(label);
  return {};
}

std::expected<Shows, LayoutEditError> set_pane_shows(Document& document, std::string_view pane_id, Shows shows) {
  if (const auto* running = std::get_if<shows::Running>(&shows)) {
    for (const LayoutPane* pane : layout_panes(document)) {
      const auto* other = std::get_if<shows::Running>(&pane->shows);
      if (other && other->terminal == running->terminal)
        return std::unexpected(LayoutEditError{LayoutEditError::Kind::terminal_shown, pane->id, running->terminal});
    }
  }
  LayoutPane* leaf = find_in_document(document, pane_id);
  if (!leaf) return std::unexpected(missing(pane_id));
  Shows before = std::move(leaf->shows);
  leaf->shows = std::move(shows);
  return before;
}

std::expected<Shows, LayoutEditError> remove_pane_from_layout(Document& document, std::string_view pane_id) {
  for (std::size_t s = 0; s < document.spaces.size(); ++s) {
    auto& space = document.spaces[s];
    for (std::size_t t = 0; t < space.tabs.size(); ++t) {
      auto& tab = space.tabs[t];
      if (!find_pane_in_tree(tab.root, pane_id)) continue;
      if (auto* leaf = std::get_if<LayoutPane>(&tab.root)) {
        Shows removed = leaf->shows;
        bool was_active = space.active_tab == tab.id;
        space.tabs.erase(space.tabs.begin() + std::ptrdiff_t(t));
        if (space.tabs.empty()) {
          bool was_focused = document.focused_space == space.id;
          document.spaces.erase(document.spaces.begin() + std::ptrdiff_t(s));
          if (was_focused) {
            if (document.spaces.empty()) document.focused_space.reset();
            else document.focused_space = document.spaces[std::min(s, document.spaces.size() - 1)].id;
          }
        } else if (was_active) {
          space.active_tab = space.tabs[std::min(t, space.tabs.size() - 1)].id;
        }
        return removed;
      }
      Shows removed;
      std::string heir;
      if (!cut_leaf(tab.root, pane_id, removed, heir)) return std::unexpected(missing(pane_id));
      if (tab.focused == pane_id) tab.focused = heir;
      tab.zoomed = false;
      return removed;
    }
  }
  return std::unexpected(missing(pane_id));
}

}  // namespace olva::wexel
