#pragma once
// The workspace layout document the terminal-session server keeps under the name "olva": spaces,
// their tabs, each tab a split tree whose leaves are panes, and the edits of one pane's leaf.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/record.h"
#include "base/json/value.h"
#include "base/result.h"

namespace olva::wexel {

namespace json = olva::base::json;

/// The layout format this build reads and writes.
inline constexpr std::uint32_t kLayoutFormat = 2;
/// The name of the layout document in the terminal-session server.
inline constexpr const char* kLayoutDocumentName = "olva";

/// The numbers the next new space, tab and pane ids try.
struct Counters {
  std::uint64_t space = 1;
  std::uint64_t tab = 1;
  std::uint64_t pane = 1;
};
OLVA_JSON_RECORD(Counters, space, tab, pane)

namespace shows {
/// A pane that runs nothing yet and offers a new chat.
struct NewChat {
  std::optional<std::string> folder;
};
OLVA_JSON_RECORD(NewChat, folder)
/// A pane whose program runs in a server terminal.
struct Running {
  std::string program;  // "shell", "chat", "files", ... or any other word, kept as it is
  std::string terminal;
};
OLVA_JSON_RECORD(Running, program, terminal)
}  // namespace shows

/// What a pane of the layout shows.
struct Shows : std::variant<shows::NewChat, shows::Running> {
  using variant::variant;
};
OLVA_JSON_UNION_NAMES(Shows, json::internally_tagged("state"), "new_chat", "running")

/// A leaf of a tab's split tree.
struct LayoutPane {
  std::string id;
  std::optional<std::string> label;
  Shows shows;
};
OLVA_JSON_RECORD_NAMED(LayoutPane, "Pane", id, label, shows)

/// How the two halves of a split lie.
enum class SplitDirection { right, down };
OLVA_JSON_ENUM(SplitDirection, "right", "down")

struct Node;

/// An inner node of a split tree; owns both halves.
struct Split {
  SplitDirection direction = SplitDirection::right;
  float ratio = 0.5f;
  std::unique_ptr<Node> first;
  std::unique_ptr<Node> second;

  Split() = default;
  Split(SplitDirection d, float r, Node a, Node b);
  Split(const Split& other);
  Split& operator=(const Split& other);
  Split(Split&&) noexcept = default;
  Split& operator=(Split&&) noexcept = default;
  ~Split();
};
OLVA_JSON_RECORD(Split, direction, ratio, first, second)

/// One node of a tab's split tree: a pane leaf or a split.
struct Node : std::variant<LayoutPane, Split> {
  using variant::variant;
};
OLVA_JSON_UNION_NAMES(Node, json::internally_tagged("type"), "pane", "split")

/// One tab of a space.
struct Tab {
  std::string id;
  std::optional<std::string> label;
  Node root;
  std::string focused;
  bool zoomed = false;
};
OLVA_JSON_RECORD(Tab, id, label, root, focused, zoomed)

/// One space of the workspace.
struct Space {
  std::string id;
  std::optional<std::string> label;
  std::optional<std::string> folder;  // left out when absent
  std::vector<Tab> tabs;
  std::string active_tab;
};
OLVA_JSON_RECORD(Space, id, label, (folder, json::defaulted | json::skip_empty), tabs, active_tab)

/// The workspace layout of one session.
struct Document {
  std::uint32_t format = kLayoutFormat;
  Counters next;
  std::vector<Space> spaces;
  std::optional<std::string> focused_space;
};
OLVA_JSON_RECORD(Document, format, next, spaces, focused_space)

/// Why a layout edit was refused.
struct LayoutEditError {
  enum class Kind { missing_pane, terminal_shown, out_of_range };
  Kind kind = Kind::missing_pane;
  std::string pane;      // the pane asked for, or the pane that already shows the terminal
  std::string terminal;  // terminal_shown: the terminal
  std::string to_string() const;
};

/// The JSON value of a document, in its written form.
json::Value write_layout_document(const Document& document);
/// Reads a stored layout value (null: nothing stored yet, the initial document).
base::Result<Document> document_from_json(const json::Value& value);

/// Drops spaces whose id repeats an earlier one and keeps `focused_space` on an existing space
/// (the first one, or none without spaces). True when anything changed.
bool normalize_layout_document(Document& document);

/// Whether a leaf with this id is in the tree (depth first, first child first).
bool find_pane_in_tree(const Node& root, std::string_view pane_id);
/// The first leaf with this id, in the same order; null when there is none.
LayoutPane* find_pane_leaf(Node& root, std::string_view pane_id);
/// Every pane leaf of the document, in order.
std::vector<const LayoutPane*> layout_panes(const Document& document);

/// Gives the pane a new label. The document is unchanged on failure.
std::expected<void, LayoutEditError> set_pane_label(Document& document, std::string_view pane_id, std::string label);
/// Makes the pane show `shows`; gives what it showed before. A terminal that some pane already
/// shows (this one included) is refused, so two panes never show one terminal; two panes may run
/// the same kind of program. The document is unchanged on failure.
std::expected<Shows, LayoutEditError> set_pane_shows(Document& document, std::string_view pane_id, Shows shows);
/// Takes the pane out of its tab (its sibling takes the split's place; an emptied tab and an
/// emptied space go too); gives what it showed.
std::expected<Shows, LayoutEditError> remove_pane_from_layout(Document& document, std::string_view pane_id);

}  // namespace olva::wexel
