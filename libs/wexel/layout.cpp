/*
 * Holds the layout document's tree handling: copying splits, finding panes, wording edit errors,
 * repairing a document and changing single panes. The functions keep no state of their own; they
 * work on the Document they are given, walk its spaces, tabs and trees in order, and let the first
 * match win. Lookups return pointers into that document, which hold only until its trees change.
 * normalize_layout_document first drops repeats and broken trees and only then mends the focus,
 * since a dropped tab or pane may be the one that was focused.
 */
#include "wexel/layout.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "base/text.h"
#include "wexel/spaces.h"

namespace olva::wexel {

// Moves each half into a node of its own on the heap, owned by this split. The ratio is stored as
// given; clamp_ratio is applied elsewhere, when a tree is repaired.
Split::Split(SplitDirection d, float r, Node a, Node b)
    : direction(d), ratio(r), first(std::make_unique<Node>(std::move(a))), second(std::make_unique<Node>(std::move(b))) {}

// Copies both subtrees in full, so the copies share no node. A child that is missing stays
// missing.
Split::Split(const Split& other)
    : direction(other.direction),
      ratio(other.ratio),
      first(other.first ? std::make_unique<Node>(*other.first) : nullptr),
      second(other.second ? std::make_unique<Node>(*other.second) : nullptr) {}

// The copy is complete before the old children are released, so a failed allocation leaves this
// split as it was, and assigning from a split inside its own subtree works. The temporary must
// bind to a move assignment; with only this overload the call would recurse without end.
Split& Split::operator=(const Split& other) {
  if (this != &other) *this = Split(other);
  return *this;
}

// Frees both subtrees recursively. unique_ptr needs the complete Node type at this point to delete
// them.
Split::~Split() = default;

namespace {

// Gives "[true, false]" for the first half of the root's second half, and "[]" for the root
// itself.
std::string path_text(const std::vector<bool>& path) {
  std::string out = "[";
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i) out += ", ";
    out += path[i] ? "true" : "false";
  }
  return out + "]";
}

// "Name { a: 1, b: 2 }", or each field on its own line.
std::string braced(std::string_view name, const std::vector<std::pair<std::string, std::string>>& fields,
                   bool alternate) {
  std::string out(name);
  // In this form each field, the last one too, ends with a comma and a line break; a value that
  // spans lines would not be indented further.
  if (alternate) {
    out += " {\n";
    for (const auto& [k, v] : fields) out += "    " + k + ": " + v + ",\n";
    return out + "}";
  }
  // With index 3 and len 2, OutOfRange gives "OutOfRange { index: 3, len: 2 }".
  out += " { ";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ", ";
    out += fields[i].first + ": " + fields[i].second;
  }
  return out + " }";
}

}  // namespace

// The type name around the text keeps a space, a tab and a pane with the same text apart in debug
// output.
std::string debug_id(const SpaceId& id) { return "SpaceId(" + base::debug_quoted(id.text) + ")"; }
std::string debug_id(const TabId& id) { return "TabId(" + base::debug_quoted(id.text) + ")"; }
std::string debug_id(const PaneId& id) { return "PaneId(" + base::debug_quoted(id.text) + ")"; }

// Picks the sentence by the alternative held in what. std::visit needs an overload for each
// alternative, so a new kind of error does not compile until it has its text here and in debug.
std::string LayoutEditError::to_string() const {
  struct Text {
    std::string operator()(const NoSpace& e) const { return "there is no space " + e.id.text; }
    std::string operator()(const NoTab& e) const { return "there is no tab " + e.id.text; }
    std::string operator()(const NoPane& e) const { return "there is no pane " + e.id.text; }
    std::string operator()(const NoSplit& e) const {
      return "there is no split at " + path_text(e.path) + " in tab " + e.tab.text;
    }
    std::string operator()(const OutOfRange& e) const {
      return "position " + std::to_string(e.index) + " is past the last of " + std::to_string(e.len);
    }
    std::string operator()(const TerminalShown& e) const {
      return "terminal " + e.terminal + " is already shown in pane " + e.pane.text;
    }
    std::string operator()(const SamePane& e) const { return "pane " + e.id.text + " cannot be moved beside itself"; }
    std::string operator()(const SameTab& e) const { return "tab " + e.id.text + " cannot be moved into itself"; }
  };
  return std::visit(Text{}, what);
}

// The alternate flag only reaches the errors with two named fields; those that wrap a single id
// stay on one line either way.
std::string LayoutEditError::debug(bool alternate) const {
  struct Debug {
    bool alternate;
    std::string operator()(const NoSpace& e) const { return "NoSpace(" + debug_id(e.id) + ")"; }
    std::string operator()(const NoTab& e) const { return "NoTab(" + debug_id(e.id) + ")"; }
    std::string operator()(const NoPane& e) const { return "NoPane(" + debug_id(e.id) + ")"; }
    std::string operator()(const NoSplit& e) const {
      return braced("NoSplit", {{"tab", debug_id(e.tab)}, {"path", path_text(e.path)}}, alternate);
    }
    std::string operator()(const OutOfRange& e) const {
      return braced("OutOfRange", {{"index", std::to_string(e.index)}, {"len", std::to_string(e.len)}}, alternate);
    }
    std::string operator()(const TerminalShown& e) const {
      return braced("TerminalShown", {{"terminal", base::debug_quoted(e.terminal)}, {"pane", debug_id(e.pane)}}, alternate);
    }
    std::string operator()(const SamePane& e) const { return "SamePane(" + debug_id(e.id) + ")"; }
    std::string operator()(const SameTab& e) const { return "SameTab(" + debug_id(e.id) + ")"; }
  };
  return std::visit(Debug{alternate}, what);
}

json::Value document_to_json(const Document& document) { return json::to_value(document); }
json::Value write_layout_document(const Document& document) { return document_to_json(document); }

base::Result<Document> document_from_json(const json::Value& value) { return read_server_record<Document>(value); }

Document initial_layout_document() { return Document{}; }

// Meant for a format that differs from kLayoutFormat: whatever is not lower is reported as newer.
std::string layout_format_text(std::uint32_t found) {
  // Continues the bracket opened in both sentences below and closes it, so their wording must keep
  // the opening part.
  const std::string reads = ", this one reads " + std::to_string(kLayoutFormat) + "). ";
  if (found < kLayoutFormat)
    return "this session's layout was written by an older Olva (format " + std::to_string(found) + reads +
           "Stop that terminal session, then open Olva again.";
  return "this session's layout was written by a newer Olva (format " + std::to_string(found) + reads +
         "Update Olva on this device.";
}

std::string document_unreadable_text(std::string_view name, std::uint64_t version, std::string_view message) {
  return "the document `" + std::string(name) + "` at version " + std::to_string(version) +
         " is not in a shape this version reads: " + std::string(message);
}

std::string document_not_written_text(std::string_view name, std::string_view message) {
  return "the document `" + std::string(name) + "` could not be written: " + std::string(message);
}

std::string document_contended_text(std::string_view name, std::uint64_t attempts) {
  return "the document `" + std::string(name) + "` was changed by somebody else on each of " + std::to_string(attempts) +
         " attempts to write it, so nothing was written";
}

std::string different_layout_text(std::string_view message) {
  return "this session's layout was written by a different Olva and cannot be read by this one (" +
         std::string(message) + "). Stop that terminal session, then open Olva again.";
}

float clamp_ratio(float ratio) {
  // Has to come before the clamp: std::clamp would pass a NaN through, and would turn infinity
  // into 0.95 instead of 0.5. Finite values go to the nearer bound, so -3 becomes 0.05 and 1.5
  // becomes 0.95.
  if (!std::isfinite(ratio)) return 0.5f;
  return std::clamp(ratio, 0.05f, 0.95f);
}

bool find_pane_in_tree(const Node& root, std::string_view pane_id) { return find_pane_leaf(root, pane_id) != nullptr; }

// Searches depth first, first half before second, and returns the leaf inside the tree, not a
// copy. Only first halves are searched by recursion; the loop follows the second ones, so a long
// chain of second halves uses no extra stack.
const LayoutPane* find_pane_leaf(const Node& root, std::string_view pane_id) {
  const Node* node = &root;
  for (;;) {
    if (const auto* leaf = std::get_if<LayoutPane>(node)) return leaf->id == pane_id ? leaf : nullptr;
    const auto& split = std::get<Split>(*node);
    if (split.first)
      if (const auto* hit = find_pane_leaf(*split.first, pane_id)) return hit;
    // The first half had no match and there is no second, so the search of this subtree ends here.
    if (!split.second) return nullptr;
    node = split.second.get();
  }
}

LayoutPane* find_pane_leaf(Node& root, std::string_view pane_id) {
  // Casting const away is valid because the root came in as non-const; the search itself stays in
  // one place.
  return const_cast<LayoutPane*>(find_pane_leaf(static_cast<const Node&>(root), pane_id));
}

// Follows the first halves down to a leaf. Each split on that way must have its first child, so
// call it on a whole tree, as normalize_layout_document does after the repair.
const LayoutPane& first_pane(const Node& node) {
  const Node* at = &node;
  while (const auto* split = std::get_if<Split>(at)) at = split->first.get();
  return std::get<LayoutPane>(*at);
}

namespace {

// Appends the leaves in depth-first order, as pointers into the tree. A missing half is passed
// over, so a tree that is not whole can still be listed.
void collect_panes(const Node& node, std::vector<const LayoutPane*>& out) {
  if (const auto* leaf = std::get_if<LayoutPane>(&node)) {
    out.push_back(leaf);
    return;
  }
  const auto& split = std::get<Split>(node);
  if (split.first) collect_panes(*split.first, out);
  if (split.second) collect_panes(*split.second, out);
}

// Returns the first match in document order for editing; ids are expected to be unique, which
// normalize_layout_document ensures.
LayoutPane* find_in_document(Document& document, std::string_view pane_id) {
  for (auto& space : document.spaces)
    for (auto& tab : space.tabs)
      if (LayoutPane* leaf = find_pane_leaf(tab.root, pane_id)) return leaf;
  return nullptr;
}

// Repairs one node (ids recorded first child first); none when nothing of it is kept.
std::optional<Node> repair_node(Node& node, std::unordered_set<std::string>& panes,
                                std::unordered_set<std::string>& terminals) {
  if (auto* leaf = std::get_if<LayoutPane>(&node)) {
    // insert reports whether the id is new, so the first pane with an id is kept and later ones
    // are dropped. The terminals below follow the same rule.
    if (!panes.insert(leaf->id).second) return std::nullopt;
    if (const auto* running = std::get_if<shows::Running>(&leaf->shows))
      if (!terminals.insert(running->terminal).second) return std::nullopt;
    // Moves the leaf out of the tree, so the old tree must not be read afterwards; the caller puts
    // the returned one in its place.
    return std::move(node);
  }
  auto& split = std::get<Split>(node);
  // The first half has to be repaired before the second, because the sets decide which of two
  // equal panes came first.
  std::optional<Node> first = split.first ? repair_node(*split.first, panes, terminals) : std::nullopt;
  std::optional<Node> second = split.second ? repair_node(*split.second, panes, terminals) : std::nullopt;
  // A split that lost one half is replaced by the other. For A beside a split of A and B, the
  // second A is dropped, its split shrinks to B, and the result is A beside B.
  if (!first && !second) return std::nullopt;
  if (!first) return std::move(*second);
  if (!second) return std::move(*first);
  return Node(Split(split.direction, clamp_ratio(split.ratio), std::move(*first), std::move(*second)));
}

// Field by field, ratios as numbers (a ratio that is not a number equals nothing).
bool same_node(const Node& a, const Node& b);

bool same_shows(const Shows& a, const Shows& b) {
  // Both hold the same alternative from here on, so the std::get calls below cannot throw.
  if (a.index() != b.index()) return false;
  if (const auto* x = std::get_if<shows::NewChat>(&a)) return x->folder == std::get<shows::NewChat>(b).folder;
  const auto& x = std::get<shows::Running>(a);
  const auto& y = std::get<shows::Running>(b);
  return x.program == y.program && x.terminal == y.terminal;
}

bool same_node(const Node& a, const Node& b) {
  if (a.index() != b.index()) return false;
  if (const auto* x = std::get_if<LayoutPane>(&a)) {
    const auto& y = std::get<LayoutPane>(b);
    return x->id == y.id && x->label == y.label && same_shows(x->shows, y.shows);
  }
  const auto& x = std::get<Split>(a);
  const auto& y = std::get<Split>(b);
  // Written with == so that a NaN ratio counts as different even from itself; a tree with one is
  // never equal to its copy.
  if (x.direction != y.direction || !(x.ratio == y.ratio)) return false;
  // Both splits must have the same children present, because the next line reads the child of y
  // wherever x has one.
  if (bool(x.first) != bool(y.first) || bool(x.second) != bool(y.second)) return false;
  return (!x.first || same_node(*x.first, *y.first)) && (!x.second || same_node(*x.second, *y.second));
}

// Order counts: the same spaces or tabs in another order make a different document. A field that
// the repair starts to change must be compared here, or normalize_layout_document would not report
// the change.
bool same_document(const Document& a, const Document& b) {
  if (a.format != b.format || a.next.space != b.next.space || a.next.tab != b.next.tab ||
      a.next.pane != b.next.pane || a.focused_space != b.focused_space || a.spaces.size() != b.spaces.size())
    return false;
  for (std::size_t s = 0; s < a.spaces.size(); ++s) {
    const Space& x = a.spaces[s];
    const Space& y = b.spaces[s];
    if (x.id != y.id || x.label != y.label || x.folder != y.folder || x.active_tab != y.active_tab ||
        x.tabs.size() != y.tabs.size())
      return false;
    for (std::size_t t = 0; t < x.tabs.size(); ++t) {
      const Tab& p = x.tabs[t];
      const Tab& q = y.tabs[t];
      if (p.id != q.id || p.label != q.label || p.focused != q.focused || p.zoomed != q.zoomed ||
          !same_node(p.root, q.root))
        return false;
    }
  }
  return true;
}

// A tree made by hand may hold a split that lost a child; such a tree is not laid out or read
// further than its present half.
bool tree_is_whole(const Node& node) {
  const auto* split = std::get_if<Split>(&node);
  if (!split) return true;
  return split->first && split->second && tree_is_whole(*split->first) && tree_is_whole(*split->second);
}

}  // namespace

// Lists the leaves in the order of spaces, tabs and trees. The pointers refer into the document
// and must not be used after its trees change.
std::vector<const LayoutPane*> layout_panes(const Document& document) {
  std::vector<const LayoutPane*> out;
  for (const auto& space : document.spaces)
    for (const auto& tab : space.tabs) collect_panes(tab.root, out);
  return out;
}

std::set<std::string> layout_terminal_addresses(const Document& document) {
  std::set<std::string> out;
  for (const LayoutPane* pane : layout_panes(document))
    if (const auto* running = std::get_if<shows::Running>(&pane->shows)) out.insert(running->terminal);
  return out;
}

const LayoutPane* find_pane_showing(const Document& document, std::string_view terminal) {
  for (const LayoutPane* pane : layout_panes(document))
    if (const auto* running = std::get_if<shows::Running>(&pane->shows); running && running->terminal == terminal)
      return pane;
  return nullptr;
}

bool normalize_layout_document(Document& document) {
  // The repair moves nodes out of the document, so the comparison at the end needs a full copy
  // taken first.
  const Document before = document;
  // The sets span the whole document, not one space: a tab, pane or terminal met in one space is a
  // repeat in a later one.
  std::unordered_set<std::string> spaces, tabs, panes, terminals;
  std::vector<Space> kept;
  kept.reserve(document.spaces.size());
  for (auto& space : document.spaces) {
    // A repeated space goes with all its tabs, before any of their ids are recorded.
    if (!spaces.insert(space.id).second) continue;
    std::vector<Tab> kept_tabs;
    for (auto& tab : space.tabs) {
      if (!tabs.insert(tab.id).second) continue;
      std::optional<Node> root;
      // Checked before the repair, so a tree with a missing child is dropped whole and its panes
      // are not recorded; a later tab may still keep panes with those ids.
      if (tree_is_whole(tab.root)) root = repair_node(tab.root, panes, terminals);
      if (!root) continue;
      tab.root = std::move(*root);
      kept_tabs.push_back(std::move(tab));
    }
    // Also ensures that the tabs have a front element for the fallback below.
    if (kept_tabs.empty()) continue;
    space.tabs = std::move(kept_tabs);
    // Done after the tabs are pruned, since the active one may be gone. If t1 and t2 both hold
    // only pane p1, t2 is left without a tree and dropped, and an active tab of t2 becomes t1.
    bool active_found = false;
    for (const Tab& tab : space.tabs) active_found = active_found || tab.id == space.active_tab;
    if (!active_found) space.active_tab = space.tabs.front().id;
    // The focused pane may have been dropped as a repeat; the first leaf of the repaired tree then
    // takes the focus.
    for (Tab& tab : space.tabs)
      if (!find_pane_in_tree(tab.root, tab.focused)) tab.focused = first_pane(tab.root).id;
    kept.push_back(std::move(space));
  }
  document.spaces = std::move(kept);
  bool focus_found = false;
  if (document.focused_space)
    for (const Space& space : document.spaces) focus_found = focus_found || space.id == *document.focused_space;
  // Covers both no focus at all and a focus on a space that is gone. The first space left takes
  // it, and without spaces there is none.
  if (!focus_found) {
    if (document.spaces.empty()) document.focused_space.reset();
    else document.focused_space = document.spaces.front().id;
  }
  return !same_document(before, document);
}

// Only panes that show a running terminal can be orphans; a pane with a new chat stays whatever
// the set holds.
bool remove_orphaned_panes(Document& document, const std::set<std::string>& live_terminals) {
  bool removed = false;
  // Lists the panes afresh after each close, because closing changes the tree and the earlier
  // pointers may no longer be valid.
  for (;;) {
    const LayoutPane* orphan = nullptr;
    for (const LayoutPane* pane : layout_panes(document)) {
      const auto* running = std::get_if<shows::Running>(&pane->shows);
      if (running && !live_terminals.contains(running->terminal)) {
        orphan = pane;
        break;
      }
    }
    if (!orphan) return removed;
    // Copied because orphan points into the document, and its leaf may be gone while the close
    // still needs the id.
    std::string id = orphan->id;
    // Stops on a failed close, as the next round would find the same pane again without end; the
    // result still tells of panes closed before.
    if (!close_pane_in_layout(document, id)) return removed;
    removed = true;
  }
}

std::expected<void, LayoutEditError> set_pane_label(Document& document, std::string_view pane_id, std::string label) {
  LayoutPane* leaf = find_in_document(document, pane_id);
  if (!leaf) return std::unexpected(LayoutEditError::no_pane(pane_id));
  leaf->label = std::move(label);
  return {};
}

// Both checks come before any write, so a refused call leaves the document as it was. A terminal
// already shown is reported first, even when the pane does not exist or is itself the one showing
// it.
std::expected<Shows, LayoutEditError> set_pane_shows(Document& document, std::string_view pane_id, Shows shows) {
  if (const auto* running = std::get_if<shows::Running>(&shows))
    if (const LayoutPane* pane = find_pane_showing(document, running->terminal))
      return std::unexpected(LayoutEditError::terminal_shown(running->terminal, pane->id));
  LayoutPane* leaf = find_in_document(document, pane_id);
  if (!leaf) return std::unexpected(LayoutEditError::no_pane(pane_id));
  // Hands the old content to the caller, and the new one takes its place in the leaf.
  Shows before = std::move(leaf->shows);
  leaf->shows = std::move(shows);
  return before;
}

}  // namespace olva::wexel
