#pragma once
// The workspace layout document the terminal-session server keeps under the name "olva": spaces,
// their tabs, each tab a split tree whose leaves are panes; its ids, the error of its edits, its
// repair, and the edits of one pane's leaf. The edits of spaces, tabs and panes are in spaces.h,
// the geometry in geometry.h.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/record.h"
#include "base/json/value.h"
#include "base/result.h"
#include "wexel/records.h"

namespace olva::wexel {

/// The layout format this build reads and writes.
inline constexpr std::uint32_t kLayoutFormat = 2;
/// The name of the layout document in the terminal-session server.
inline constexpr const char* kLayoutDocumentName = "olva";

/// The numbers the next new space, tab and pane ids try; they only grow.
struct Counters {
  std::uint64_t space = 1;
  std::uint64_t tab = 1;
  std::uint64_t pane = 1;
};
OLVA_JSON_RECORD_STYLED(Counters, json::record_style("Counters").as_document(), space, tab, pane)

namespace word {
enum class PaneProgram { shell, chat, files, browser, desktop, machine, mirror };
OLVA_JSON_ENUM(PaneProgram, "shell", "chat", "files", "browser", "desktop", "machine", "mirror")
}  // namespace word

/// The kind of program a pane runs: a known word or any other text, written back unchanged.
using PaneProgram = OpenText<word::PaneProgram>;
inline PaneProgram pane_program_from_text(std::string text) { return PaneProgram(std::move(text)); }
inline const std::string& pane_program_to_text(const PaneProgram& program) { return program.text; }

namespace shows {
/// A pane that runs nothing yet and offers a new chat.
struct NewChat {
  std::optional<std::string> folder;
};
OLVA_JSON_RECORD_STYLED(NewChat, json::record_style("NewChat").as_document(), folder)
/// A pane whose program runs in the server terminal whose `address` is `terminal`.
struct Running {
  PaneProgram program;
  std::string terminal;
};
OLVA_JSON_RECORD_STYLED(Running, json::record_style("Running").as_document(), program, terminal)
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
OLVA_JSON_RECORD_STYLED(LayoutPane, json::record_style("Pane").as_document(), id, label, shows)

/// How the two halves of a split lie: "right" side by side, "down" stacked.
enum class SplitDirection { right, down };
OLVA_JSON_ENUM(SplitDirection, "right", "down")

struct Node;

/// An inner node of a split tree; owns both halves. `ratio` is the share `first` takes.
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
OLVA_JSON_RECORD_STYLED(Split, json::record_style("Split").as_document(), direction, ratio, first, second)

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
OLVA_JSON_RECORD_STYLED(Tab, json::record_style("Tab").as_document(), id, label, root, focused, zoomed)

/// One space of the workspace. `folder` is left out of the written form when absent, and may be
/// left off in the array form.
struct Space {
  std::string id;
  std::optional<std::string> label;
  std::optional<std::string> folder;
  std::vector<Tab> tabs;
  std::string active_tab;
};
OLVA_JSON_RECORD_STYLED(Space, json::record_style("Space").as_document(), id, label,
                        (folder, json::defaulted | json::skip_empty), tabs, active_tab)

/// The workspace layout of one session.
struct Document {
  std::uint32_t format = kLayoutFormat;
  Counters next;
  std::vector<Space> spaces;
  std::optional<std::string> focused_space;
};
OLVA_JSON_RECORD_STYLED(Document, json::record_style("Document").as_document(), format, next, spaces, focused_space)

/// The ids of the document's entries as the edits carry them; three types that do not mix.
struct SpaceId {
  std::string text;
  friend bool operator==(const SpaceId&, const SpaceId&) = default;
};
struct TabId {
  std::string text;
  friend bool operator==(const TabId&, const TabId&) = default;
};
struct PaneId {
  std::string text;
  friend bool operator==(const PaneId&, const PaneId&) = default;
};

/// Why a layout edit was refused. The texts reach the user as they are.
struct LayoutEditError {
  struct NoSpace {
    SpaceId id;
  };
  struct NoTab {
    TabId id;
  };
  struct NoPane {
    PaneId id;
  };
  struct NoSplit {
    TabId tab;
    std::vector<bool> path;
  };
  struct OutOfRange {
    std::uint64_t index = 0;
    std::uint64_t len = 0;
  };
  struct TerminalShown {
    std::string terminal;
    PaneId pane;
  };
  struct SamePane {
    PaneId id;
  };
  struct SameTab {
    TabId id;
  };
  using What = std::variant<NoSpace, NoTab, NoPane, NoSplit, OutOfRange, TerminalShown, SamePane, SameTab>;
  What what;

  static LayoutEditError no_space(std::string_view id) { return {NoSpace{SpaceId{std::string(id)}}}; }
  static LayoutEditError no_tab(std::string_view id) { return {NoTab{TabId{std::string(id)}}}; }
  static LayoutEditError no_pane(std::string_view id) { return {NoPane{PaneId{std::string(id)}}}; }
  static LayoutEditError no_split(std::string_view tab, std::vector<bool> path) {
    return {NoSplit{TabId{std::string(tab)}, std::move(path)}};
  }
  static LayoutEditError out_of_range(std::uint64_t index, std::uint64_t len) { return {OutOfRange{index, len}}; }
  static LayoutEditError terminal_shown(std::string_view terminal, std::string_view pane) {
    return {TerminalShown{std::string(terminal), PaneId{std::string(pane)}}};
  }
  static LayoutEditError same_pane(std::string_view id) { return {SamePane{PaneId{std::string(id)}}}; }
  static LayoutEditError same_tab(std::string_view id) { return {SameTab{TabId{std::string(id)}}}; }

  /// "there is no pane w1:p9", "position 3 is past the last of 2", ...
  [[nodiscard]] std::string to_string() const;
  /// The form for logs: `NoPane(PaneId("w1:p9"))`, `OutOfRange { index: 3, len: 2 }`; the
  /// alternate form puts each field of a braced variant on a line of its own.
  [[nodiscard]] std::string debug(bool alternate = false) const;
};

/// The debug forms of the ids: `PaneId("w1:p1")`.
std::string debug_id(const SpaceId& id);
std::string debug_id(const TabId& id);
std::string debug_id(const PaneId& id);

/// The written form: keys in declaration order, absent optionals as null (but a space's absent
/// folder left out), the ratio widened to 64 bits (null when not finite).
json::Value document_to_json(const Document& document);
json::Value write_layout_document(const Document& document);
/// Reads the document from a stored value (a key the text repeated counts with its later value).
base::Result<Document> document_from_json(const json::Value& value);
/// The document a session starts with: format 2, counters 1, no spaces.
Document initial_layout_document();

/// Why a stored layout of another format is not used: a newer one asks for an update; an older
/// one (formats 0 and 1, which the connect step discards) asks for a fresh session.
std::string layout_format_text(std::uint32_t found);
/// The texts of the layout store's errors.
std::string document_unreadable_text(std::string_view name, std::uint64_t version, std::string_view message);
std::string document_not_written_text(std::string_view name, std::string_view message);
std::string document_contended_text(std::string_view name, std::uint64_t attempts);
/// What the person reads when the stored layout is not in a shape this build reads.
std::string different_layout_text(std::string_view message);

/// Makes the document self-consistent: ids unique, each terminal shown once, ratios in range,
/// every tab with a tree, every space with a tab, focus and active tab naming what exists. True
/// when anything changed.
bool normalize_layout_document(Document& document);
/// Closes, one at a time, every pane whose running terminal is not in `live_terminals`. True when
/// any went.
bool remove_orphaned_panes(Document& document, const std::set<std::string>& live_terminals);

/// Whether a leaf with this id is in the tree (depth first, first child first).
bool find_pane_in_tree(const Node& root, std::string_view pane_id);
/// The first leaf with this id, in the same order; null when there is none.
LayoutPane* find_pane_leaf(Node& root, std::string_view pane_id);
const LayoutPane* find_pane_leaf(const Node& root, std::string_view pane_id);
/// The first pane in document order that shows this terminal.
const LayoutPane* find_pane_showing(const Document& document, std::string_view terminal);
/// Every pane leaf of the document, in order.
std::vector<const LayoutPane*> layout_panes(const Document& document);
/// The addresses of the terminals the document's panes show.
std::set<std::string> layout_terminal_addresses(const Document& document);
/// The leftmost (topmost) leaf of a tree.
const LayoutPane& first_pane(const Node& node);

/// Gives the pane a new label. The document is unchanged on failure.
std::expected<void, LayoutEditError> set_pane_label(Document& document, std::string_view pane_id, std::string label);
/// Makes the pane show `shows`; gives what it showed before. A terminal that some pane already
/// shows (this one included) is refused, so two panes never show one terminal; two panes may run
/// the same kind of program. The document is unchanged on failure.
std::expected<Shows, LayoutEditError> set_pane_shows(Document& document, std::string_view pane_id, Shows shows);

/// A ratio as the edits keep it: 0.05 to 0.95, 0.5 when not finite.
float clamp_ratio(float ratio);

}  // namespace olva::wexel
