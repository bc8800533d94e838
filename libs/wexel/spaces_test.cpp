/*
 * Checks the layout edits and repairs by comparing documents as short text. A reader turns a
 * case's text into a Document, the edit or repair runs on it, and a writer turns the result back
 * into text to compare with the expected one. The edit tests share one table runner, which first
 * checks that the starting text survives the round trip, so a slip in the notation shows up before
 * the edit is judged. The repair tests start from damaged documents that the text cannot fully
 * express, so they go without that check and set some fields by hand.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <functional>
#include <limits>

#include "wexel/spaces.h"

namespace olva::wexel {
namespace {

// Documents in a short form, both ways:
//   <2,3,4> A*{t1*^[(p1 |0.3 (p2* / +p3))] t2[p4*]} B{t3*[p5*]}
// counters (when not 1,1,1); spaces, `*` on the focused one; tabs, `*` on the active one, `^`
// when zoomed; a tab's tree: `(first | second)` side by side, `/` stacked, a ratio after the sign
// when not 0.5; a pane `*` when focused, `+` before it for a new chat (else it runs terminal T<id>,
// or the one named after `=`).
struct Reader {
  // A view and not a copy, so the text must outlive the Reader.
  std::string_view s;
  // Position of the next unread character; the methods share it and move it forward only.
  std::size_t i = 0;
  void skip() {
    while (i < s.size() && s[i] == ' ') ++i;
  }
  // Takes the character if it comes next after spaces. On a mismatch the spaces stay consumed but
  // the character does not, so callers can try one mark after another.
  bool eat(char c) {
    skip();
    if (i < s.size() && s[i] == c) return ++i, true;
    return false;
  }
  // Takes letters, digits and colons, so w1:p1 reads as one id and stops before marks such as * or
  // =. The result is empty when no such character follows. The cast is needed because isalnum is
  // undefined for negative char values.
  std::string id() {
    skip();
    std::size_t b = i;
    while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == ':')) ++i;
    return std::string(s.substr(b, i - b));
  }
  // Reads a number exactly at the current position, without skipping spaces, so counters are
  // written tightly as <2,3,4>. Text that is no number gives 0.5 and consumes nothing.
  float number() {
    float f = 0.5f;
    auto r = std::from_chars(s.data() + i, s.data() + s.size(), f);
    // from_chars stops at the first character that does not belong to the number, so in 2,3 it
    // reads 2 and leaves the comma for the caller.
    if (r.ec == std::errc()) i = std::size_t(r.ptr - s.data());
    else if (s.substr(i, 3) == "nan") i += 3, f = std::numeric_limits<float>::quiet_NaN();
    return f;
  }
  // Reads one pane or one bracketed split, calling itself for both halves. The same focused string
  // is handed down the whole tree, so a starred pane at any depth sets the tab's focus, and the
  // last star read wins. Without a star the string stays as the caller passed it.
  Node node(std::string& focused) {
    if (eat('(')) {
      Node a = node(focused);
      skip();
      // A sign other than | is read as stacked.
      SplitDirection d = s[i++] == '|' ? SplitDirection::right : SplitDirection::down;
      // The ratio must touch its sign: "|0.3 p2" gives 0.3, while in "| p2" the space after the
      // sign means 0.5.
      float ratio = (i < s.size() && s[i] != ' ') ? number() : 0.5f;
      Node b = node(focused);
      // A missing bracket is not reported here. In run_cases it fails the round trip, because show
      // writes the bracket for every split.
      eat(')');
      return Split(d, ratio, std::move(a), std::move(b));
    }
    bool fresh = eat('+');
    LayoutPane p;
    p.id = id();
    // The + must be known before the id is read, since it stands in front of it, but the terminal
    // name can be built only afterwards, since it derives from the id: p3 runs Tp3.
    if (fresh) p.shows = shows::NewChat{};
    else p.shows = shows::Running{"shell", "T" + p.id};
    // Replaces the derived terminal name, so that two panes can share a terminal, as p9=Tp1 does
    // with p1. It fits only a pane without +, because std::get throws when the variant holds a new
    // chat.
    if (eat('=')) std::get<shows::Running>(p.shows).terminal = id();
    if (eat('*')) focused = p.id;
    return p;
  }
};

// Builds a Document from the short form. Marks are tried in a fixed order, * before ^ on a tab, so
// t1*^[p1*] is read whole while the reverse order is not. Nothing is validated or mended, which
// lets the repair tests write repeated ids and ratios out of range.
Document doc(std::string_view text) {
  Reader r{text};
  Document d;
  // Leaves just the spaces the text lists, whatever a new Document starts with.
  d.spaces.clear();
  // Without this prefix the counters keep the Document's own defaults. The cases count on these
  // being 1,1,1, since show would otherwise print a prefix they lack.
  if (r.eat('<')) {
    d.next.space = std::uint64_t(r.number());
    r.eat(',');
    d.next.tab = std::uint64_t(r.number());
    r.eat(',');
    d.next.pane = std::uint64_t(r.number());
    r.eat('>');
  }
  // The skip runs before each bounds check, so trailing spaces do not start another space.
  for (r.skip(); r.i < text.size(); r.skip()) {
    Space space;
    space.id = r.id();
    // Copied before the space is moved into the list. When several spaces are starred the last one
    // holds the focus.
    if (r.eat('*')) d.focused_space = space.id;
    r.eat('{');
    while (!r.eat('}') && r.i < text.size()) {
      Tab tab;
      tab.id = r.id();
      if (r.eat('*')) space.active_tab = tab.id;
      tab.zoomed = r.eat('^');
      r.eat('[');
      tab.root = r.node(tab.focused);
      r.eat(']');
      space.tabs.push_back(std::move(tab));
    }
    d.spaces.push_back(std::move(space));
  }
  return d;
}

// Gives the shortest digits that read back to the same float, so 0.3f prints as 0.3 and compares
// equal to the text of a case. NaN is handled apart so that its spelling is fixed.
std::string ratio_text(float f) {
  if (std::isnan(f)) return "nan";
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  // to_chars writes no terminating zero, so the end pointer sets the length.
  return std::string(buf, r.ptr);
}

// Writes a tree in the form Reader::node reads. Labels, programs and folders are left out, so a
// case cannot see a change in them. Each leaf with the focused id gets a star; if no leaf has it,
// none does.
std::string show(const Node& node, const std::string& focused) {
  if (const auto* p = std::get_if<LayoutPane>(&node)) {
    std::string out = std::holds_alternative<shows::NewChat>(p->shows) ? "+" : "";
    out += p->id;
    // The terminal is written only when it differs from T plus the id, so p1 showing Tp1 stays p1
    // while p9 showing Tp1 becomes p9=Tp1.
    if (const auto* r = std::get_if<shows::Running>(&p->shows); r && r->terminal != "T" + p->id) out += "=" + r->terminal;
    return out + (p->id == focused ? "*" : "");
  }
  const auto& s = std::get<Split>(node);
  std::string sign = s.direction == SplitDirection::right ? "|" : "/";
  // NaN compares unequal to 0.5, so it is written out too and a ratio left unmended stays visible.
  if (s.ratio != 0.5f) sign += ratio_text(s.ratio);
  return "(" + show(*s.first, focused) + " " + sign + " " + show(*s.second, focused) + ")";
}

// Writes the whole document, with stars wherever an id equals the focused or active one. Two
// spaces with the same focused id are therefore both starred, and an active id that matches no tab
// leaves the tabs without a star.
std::string show(const Document& d) {
  std::string out;
  if (d.next.space != 1 || d.next.tab != 1 || d.next.pane != 1)
    out = "<" + std::to_string(d.next.space) + "," + std::to_string(d.next.tab) + "," + std::to_string(d.next.pane) + ">";
  for (const Space& space : d.spaces) {
    if (!out.empty()) out += " ";
    out += space.id + (d.focused_space == space.id ? "*" : "") + "{";
    for (std::size_t t = 0; t < space.tabs.size(); ++t) {
      const Tab& tab = space.tabs[t];
      if (t) out += " ";
      out += tab.id + (space.active_tab == tab.id ? "*" : "") + (tab.zoomed ? "^" : "") + "[" + show(tab.root, tab.focused) + "]";
    }
    out += "}";
  }
  // A focused id that was not written with a star is added as @id, so focus left on a removed
  // space cannot go unnoticed. Closing the only space A without clearing the focus would give "
  // @A" and not the expected empty text. The reader does not know this mark, so it has no place in
  // a starting text.
  if (d.focused_space && out.find(*d.focused_space + "*") == std::string::npos) out += " @" + *d.focused_space;
  return out;
}

using Edit = std::function<std::string(Document&)>;  // the error's text, or empty

// Reports only whether the edit succeeded, not the value it gave. An expected<bool> holding false
// counts as success here, so cases that care about the value test it themselves.
template <class R>
std::string outcome(const R& r) {
  return r ? std::string() : r.error().to_string();
}

// Content for a new pane without a terminal, which therefore cannot clash with a terminal already
// shown.
PaneContent chat(std::optional<std::string> folder = {}) { return PaneContent{std::nullopt, shows::NewChat{std::move(folder)}}; }
// Content for a pane running the named terminal. Naming one that the document already shows, such
// as Tp1 beside p1, provokes the refusal.
PaneContent term(std::string terminal) { return PaneContent{std::nullopt, shows::Running{"shell", std::move(terminal)}}; }

// One row of an edit test. A row with an error text expects the document unchanged, so its after
// field is not compared and may stay empty.
struct Case {
  const char* what;
  const char* before;
  Edit edit;
  const char* after;  // the document afterwards; a failed edit leaves `before`
  // Empty means that the edit must succeed.
  const char* error = "";
};

// Runs each row on a fresh document, so rows do not affect one another and their order does not
// matter.
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Document d = doc(c.before);
    // Being fatal, this check leaves the function, and the remaining rows of the table do not run.
    // The comparisons below it let the loop go on.
    ASSERT_EQ(show(d), c.before) << "the short form reads back as written";
    EXPECT_EQ(c.edit(d), c.error);
    // On failure the document must still read as before, counters included, which checks that a
    // refused edit leaves no partial change in what the short form shows.
    EXPECT_EQ(show(d), *c.error ? c.before : c.after);
  }
}

// When the active tab or focused space goes, the one now at the same position takes over, or the
// new last if there is none. With t2 closed at position 1 of three, t3 moves to position 1 and
// becomes active; with only two tabs, position 1 is gone and t1 takes over.
TEST(SpacesEdits, CloseAndSelectTabs) {
  // Positions in the error texts count from 0, while the number after "last of" is a count, so
  // position 1 is already past the last of 1. The unchecked id "nope" appears as a tab t2 that has
  // lost its star.
  run_cases({
      {"closing the active middle tab activates the next", "A*{t1[p1*] t2*[p2*] t3[p3*]}",
       [](Document& d) { return outcome(close_tab_in_layout(d, 0, 1)); }, "A*{t1[p1*] t3*[p3*]}"},
      {"closing the active last tab activates the new last", "A*{t1[p1*] t2*[p2*]}",
       [](Document& d) { return outcome(close_tab_in_layout(d, 0, 1)); }, "A*{t1*[p1*]}"},
      {"closing a tab that is not active keeps the active one", "A*{t1*[p1*] t2[p2*]}",
       [](Document& d) { return outcome(close_tab_in_layout(d, 0, 1)); }, "A*{t1*[p1*]}"},
      {"closing the focused space's only tab focuses the space now in its place", "A{t1*[p1*]} B*{t2*[p2*]} C{t3*[p3*]}",
       [](Document& d) { return outcome(close_tab_in_layout(d, 1, 0)); }, "A{t1*[p1*]} C*{t3*[p3*]}"},
      {"the last focused space closed focuses the new last", "A{t1*[p1*]} B*{t2*[p2*]}",
       [](Document& d) { return outcome(close_tab_in_layout(d, 1, 0)); }, "A*{t1*[p1*]}"},
      {"the only space closed leaves no focus", "A*{t1*[p1*]}",
       [](Document& d) { return outcome(close_tab_in_layout(d, 0, 0)); }, ""},
      {"a space that is not focused goes without moving the focus", "A*{t1*[p1*]} B{t2*[p2*]}",
       [](Document& d) { return outcome(close_tab_in_layout(d, 1, 0)); }, "A*{t1*[p1*]}"},
      {"a space past the end", "A*{t1*[p1*]} B{t2*[p2*]}",
       [](Document& d) { return outcome(close_tab_in_layout(d, 5, 0)); }, "", "position 5 is past the last of 2"},
      {"a tab past the end", "A*{t1*[p1*]}", [](Document& d) { return outcome(close_tab_in_layout(d, 0, 1)); }, "",
       "position 1 is past the last of 1"},
      {"removing a space past the end does nothing", "A*{t1*[p1*]}",
       [](Document& d) { return remove_space_in_layout(d, 3), std::string(); }, "A*{t1*[p1*]}"},
      {"selecting stores the id unchecked and focuses the space", "A*{t1*[p1*]} B{t2*[p2*]}",
       [](Document& d) { return outcome(select_tab_in_layout(d, 1, "nope")); }, "A{t1*[p1*]} B*{t2[p2*]}"},
      {"selecting past the end", "A*{t1*[p1*]}", [](Document& d) { return outcome(select_tab_in_layout(d, 1, "t1")); },
       "", "position 1 is past the last of 1"},
      {"select_tab_at focuses the pane and selects its tab, zoom kept", "A{t1*[p1*]} B*{t2*[p2*] t3^[(p3* | p4)]}",
       [](Document& d) { return outcome(select_tab_at(d, 1, 1, "p4")); }, "A{t1*[p1*]} B*{t2[p2*] t3*^[(p3 | p4*)]}"},
      {"select_tab_at with a tab past the end", "A*{t1*[p1*]}",
       [](Document& d) { return outcome(select_tab_at(d, 0, 2, "p1")); }, "", "position 2 is past the last of 1"},
  });
}

// Closing a focused pane hands the focus to the sibling's nearest end: the first leaf when the
// closed pane was the first half, the last leaf when it was the second. Closing p4 in ((p2 / (p3 |
// p5)) | p4*) thus focuses p5. Closing a pane also ends the tab's zoom, even when the focus stays
// put.
TEST(SpacesEdits, ClosePanes) {
  run_cases({
      {"one of two panes leaves the other as the root, focused", "A*{t1*^[(p1* | p2)]}",
       [](Document& d) { return outcome(close_pane_in_layout(d, "p1")); }, "A*{t1*[p2*]}"},
      {"a first child's focus goes to the sibling's first leaf", "A*{t1*[(p1* | ((p2 / p3) | p4))]}",
       [](Document& d) { return outcome(close_pane_in_layout(d, "p1")); }, "A*{t1*[((p2* / p3) | p4)]}"},
      {"a second child's focus goes to the sibling's last leaf", "A*{t1*[((p2 / (p3 | p5)) | p4*)]}",
       [](Document& d) { return outcome(close_pane_in_layout(d, "p4")); }, "A*{t1*[(p2 / (p3 | p5*))]}"},
      {"a pane that is not focused keeps the focus, zoom cleared", "A*{t1*^[(p1* | (p2 / p3))]}",
       [](Document& d) { return outcome(close_pane_in_layout(d, "p3")); }, "A*{t1*[(p1* | p2)]}"},
      {"a pane alone takes its tab and its space", "A{t1*[p1*]} B*{t2*[p2*]}",
       [](Document& d) { return outcome(close_pane_in_layout(d, "p2")); }, "A*{t1*[p1*]}"},
      {"the first tab in document order holding the id is acted on", "A*{t1*[(p1* | p2)]} B{t2*[(p1* | p3)]}",
       [](Document& d) { return outcome(close_pane_in_layout(d, "p1")); }, "A*{t1*[p2*]} B{t2*[(p1* | p3)]}"},
      {"an unknown pane", "A*{t1*[(p1* | p2)]}", [](Document& d) { return outcome(close_pane_in_layout(d, "p9")); }, "",
       "there is no pane p9"},
      {"close_tab_of_pane on a pane sharing its tab changes nothing", "A*{t1*[(p1* | p2)]}",
       [](Document& d) {
         // The call succeeds but must give no tab. outcome would accept a closed tab as well, so
         // the optional inside is tested here.
         auto r = close_tab_of_pane(d, "p1");
         return r && !*r ? std::string() : std::string("closed");
       },
       "A*{t1*[(p1* | p2)]}"},
      {"close_tab_of_pane on a pane alone closes the tab", "A*{t1[p1*] t2*[p2*]}",
       [](Document& d) { return outcome(close_tab_of_pane(d, "p2")); }, "A*{t1*[p1*]}"},
      {"close_tab_of_pane on an unknown pane", "A*{t1*[p1*]}", [](Document& d) { return outcome(close_tab_of_pane(d, "x")); },
       "", "there is no pane x"},
  });
}

// Covers the bare tree split first, then the additions built on whole documents. New ids join the
// space's id and a counter, as in A:t1 and A:p1. The space's own id counts and not the target
// pane's prefix, so a pane added beside w1:p1 in space w5 becomes w5:p1.
TEST(SpacesEdits, SplitAndAdd) {
  // Makes an edit that splits the first tab of the first space. The inner lambda captures by value
  // because it outlives this call and its parameters.
  auto split = [](const char* id, SplitDirection dir, bool second, float ratio) {
    return [=](Document& d) {
      // Only the tree is passed, so the tab's focus stays on the old pane, as the expected texts
      // show.
      auto back = split_pane_in_tree(d.spaces[0].tabs[0].root, id, dir, second, ratio, LayoutPane{"n", {}, shows::NewChat{}});
      // The leaf coming back is reported through the error text, which also makes run_cases check
      // that the tree is unchanged.
      return back ? std::string("given back") : std::string();
    };
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Ratios are held between 0.05 and 0.95, and NaN becomes 0.5. A taken id uses up its number:
  // starting from 2 with w2 present, the new space is w3 and the counter ends at 4. A refused
  // addition leaves the counters alone.
  run_cases({
      {"the new pane second", "A*{t1*[p1*]}", split("p1", SplitDirection::right, true, 0.3f), "A*{t1*[(p1* |0.3 +n)]}"},
      {"the new pane first, a ratio of 0 kept at 0.05", "A*{t1*[p1*]}", split("p1", SplitDirection::down, false, 0),
       "A*{t1*[(+n /0.05 p1*)]}"},
      {"a ratio of 1 kept at 0.95", "A*{t1*[(p1 | p2*)]}", split("p2", SplitDirection::down, true, 1),
       "A*{t1*[(p1 | (p2* /0.95 +n))]}"},
      {"a ratio that is not a number gives 0.5", "A*{t1*[p1*]}", split("p1", SplitDirection::right, true, nan),
       "A*{t1*[(p1* | +n)]}"},
      {"no leaf with the id gives the leaf back", "A*{t1*[p1*]}", split("p9", SplitDirection::right, true, 0.5f),
       "A*{t1*[p1*]}", "given back"},

      {"a space on an empty document takes the focus even when keeping it", "",
       [](Document& d) {
         // Checks the returned ids in the order space, tab, pane; the short form then checks that
         // the document holds the same ones.
         auto ids = add_space(d, std::nullopt, chat("/w"), true);
         return ids && *ids == AddedIds{"w1", "w1:t1", "w1:p1"} ? std::string() : std::string("ids");
       },
       "<2,2,2> w1*{w1:t1*[+w1:p1*]}"},
      {"a space id in use is skipped and uses up its number", "<2,1,1> A*{t1*[p1*]} w2{t2*[p2*]}",
       [](Document& d) { return outcome(add_space(d, "logs", term("t9"), true)); },
       "<4,2,2> A*{t1*[p1*]} w2{t2*[p2*]} w3{w3:t1*[w3:p1=t9*]}"},
      {"a space that does not keep the focus takes it", "A*{t1*[p1*]}",
       [](Document& d) { return outcome(add_space(d, std::nullopt, chat(), false)); },
       "<2,2,2> A{t1*[p1*]} w1*{w1:t1*[+w1:p1*]}"},
      {"a terminal already shown is refused, counters untouched", "A*{t1*[p1*]}",
       [](Document& d) { return outcome(add_space(d, std::nullopt, term("Tp1"), false)); }, "",
       "terminal Tp1 is already shown in pane p1"},
      {"a tab appended and selected", "A{t1*[p1*]} w1*{w1:t1*[w1:p1*]}",
       [](Document& d) { return outcome(add_tab(d, "A", "notes", chat(), false)); },
       "<1,2,2> A*{t1[p1*] A:t1*[+A:p1*]} w1{w1:t1*[w1:p1*]}"},
      {"a tab appended keeping the focus", "A{t1*[p1*]} w1*{w1:t1*[w1:p1*]}",
       [](Document& d) { return outcome(add_tab(d, "A", std::nullopt, chat(), true)); },
       "<1,2,2> A{t1*[p1*] A:t1[+A:p1*]} w1*{w1:t1*[w1:p1*]}"},
      {"a tab for a missing space", "A*{t1*[p1*]}", [](Document& d) { return outcome(add_tab(d, "Z", {}, chat(), false)); },
       "", "there is no space Z"},
      {"a pane below, with its ratio, unzooming the tab", "B{t0*[p0*]} w5*{t1*^[w1:p1*]}",
       [](Document& d) { return outcome(add_pane_beside(d, "w1:p1", Placement::Below, 0.3f, chat(), false)); },
       "<1,1,2> B{t0*[p0*]} w5*{t1*[(w1:p1 /0.3 +w5:p1*)]}"},
      {"a pane on the left, the ratio kept in range, focus kept", "A*{t1*[p1*]}",
       [](Document& d) { return outcome(add_pane_beside(d, "p1", Placement::Left, 2, chat(), true)); },
       "<1,1,2> A*{t1*[(+A:p1 |0.95 p1*)]}"},
      {"a pane beside a missing one", "A*{t1*[p1*]}",
       [](Document& d) { return outcome(add_pane_beside(d, "p9", Placement::Right, 0.5f, chat(), false)); }, "",
       "there is no pane p9"},
      {"a pane whose terminal another pane shows", "A*{t1*[p1*]} B{t2*[p2*]}",
       [](Document& d) { return outcome(add_pane_beside(d, "p1", Placement::Right, 0.5f, term("Tp2"), false)); }, "",
       "terminal Tp2 is already shown in pane p2"},
  });
}

// A path walks down from the root, so {true} in (p1 | (p2 / p3)) names the stacked split, and its
// 0.01 is raised to 0.05. An empty path names the root itself. Both it and a longer path fail when
// they end on a pane.
TEST(SpacesEdits, TabsSplitsAndFolders) {
  run_cases({
      {"a split ratio by path", "A*{t1*[(p1 | (p2* / p3))]}",
       [](Document& d) { return outcome(set_split_ratio(d, "t1", {true}, 0.01f)); }, "A*{t1*[(p1 | (p2* /0.05 p3))]}"},
      {"the empty path on a lone pane is no split", "A*{t1*[p1*]}",
       [](Document& d) { return outcome(set_split_ratio(d, "t1", {}, 0.3f)); }, "", "there is no split at [] in tab t1"},
      {"a path through a pane is no split", "A*{t1*[(p1 | p2*)]}",
       [](Document& d) { return outcome(set_split_ratio(d, "t1", {false}, 0.3f)); }, "",
       "there is no split at [false] in tab t1"},
      {"a missing tab", "A*{t1*[p1*]}", [](Document& d) { return outcome(set_split_ratio(d, "t9", {}, 0.3f)); }, "",
       "there is no tab t9"},
      {"zoom flips", "A*{t1*[p1*]}", [](Document& d) { return outcome(toggle_tab_zoom(d, "t1")); }, "A*{t1*^[p1*]}"},
      {"a space's folder on a missing space", "A*{t1*[p1*]}",
       [](Document& d) { return outcome(set_space_folder(d, "B", "/w")); }, "", "there is no space B"},
  });
}

// Swapping within a tab leaves the focus on the same pane, wherever that now is. Across tabs the
// focus stays with the place: t1 focusing p1 and t2 focusing p4 become t1 focusing p4 and t2
// focusing p1.
TEST(SpacesEdits, SwapResizeAndMove) {
  // Resizing adds to or takes from the ratio and then holds it in range: 0.5 less 3 ends at 0.05.
  // The amounts here are sums of powers of two, so results such as 0.75 print exactly; other
  // amounts may print extra digits through rounding. Moves keep the ids of the tab and pane, so
  // only a newly made space uses up a number.
  run_cases({
      {"two panes of one tab change places, the focus staying on its pane", "A*{t1*[(p1* | (p2 / p3))]}",
       [](Document& d) { return outcome(swap_panes(d, "p1", "p3")); }, "A*{t1*[(p3 | (p2 / p1*))]}"},
      {"across tabs each tab's focus names the pane now in its place", "A*{t1*[(p1* | p2)]} B{t2*[(p3 / p4*)]}",
       [](Document& d) { return outcome(swap_panes(d, "p1", "p4")); }, "A*{t1*[(p4* | p2)]} B{t2*[(p3 / p1*)]}"},
      {"a swap with itself changes nothing", "A*{t1*[(p1* | p2)]}",
       [](Document& d) { return outcome(swap_panes(d, "p2", "p2")); }, "A*{t1*[(p1* | p2)]}"},
      {"the first pane missing is named", "A*{t1*[p1*]}", [](Document& d) { return outcome(swap_panes(d, "p8", "p9")); },
       "", "there is no pane p8"},
      {"the second pane missing is named", "A*{t1*[p1*]}", [](Document& d) { return outcome(swap_panes(d, "p1", "p9")); },
       "", "there is no pane p9"},

      {"resizing right grows the nearest side-by-side split's first half", "A*{t1*[(p1 | (p2* / p3))]}",
       [](Document& d) {
         // Needs both success and true. The split right above p2 is stacked, so the search for a
         // side-by-side one goes on to the root, whose ratio rises from 0.5 to 0.75.
         auto r = resize_pane(d, "p2", Side::right, 0.25f);
         return r && *r ? std::string() : std::string("not found");
       },
       "A*{t1*[(p1 |0.75 (p2* / p3))]}"},
      {"resizing up shrinks the nearest stacked split, the inner one first", "A*{t1*[((p1 /0.7 (p2* /0.75 p3)) | p4)]}",
       [](Document& d) { return outcome(resize_pane(d, "p2", Side::up, 0.5f)); },
       "A*{t1*[((p1 /0.7 (p2* /0.25 p3)) | p4)]}"},
      {"a resize is kept in range", "A*{t1*[(p1* | p2)]}",
       [](Document& d) { return outcome(resize_pane(d, "p1", Side::left, 3)); }, "A*{t1*[(p1* |0.05 p2)]}"},
      {"an amount that is not a number moves nothing", "A*{t1*[(p1* |0.3 p2)]}",
       [](Document& d) { return outcome(resize_pane(d, "p1", Side::right, std::numeric_limits<float>::quiet_NaN())); },
       "A*{t1*[(p1* |0.3 p2)]}"},
      {"no split along that side: nothing found, nothing changed", "A*{t1*[(p1* | p2)]}",
       [](Document& d) {
         // A pane that exists but has no split along that side gives false, not an error; the
         // error is kept for a missing pane.
         auto r = resize_pane(d, "p1", Side::down, 0.1f);
         return r && !*r ? std::string() : std::string("found");
       },
       "A*{t1*[(p1* | p2)]}"},
      {"resizing a missing pane", "A*{t1*[p1*]}", [](Document& d) { return outcome(resize_pane(d, "p9", Side::up, 0.1f)); },
       "", "there is no pane p9"},

      {"a tab moves to the end of another space and is selected there", "A*{t1*[p1*] t2[p2*]} B{t3*[p3*]}",
       [](Document& d) { return outcome(move_tab_to_space(d, "t1", "B")); }, "A{t2*[p2*]} B*{t3[p3*] t1*[p1*]}"},
      {"a space's last tab moved takes its space away", "A{t1*[p1*]} B*{t3*[p3*]}",
       [](Document& d) { return outcome(move_tab_to_space(d, "t1", "B")); }, "B*{t3[p3*] t1*[p1*]}"},
      {"no space named: a new space for the tab, the counter moving past taken ids", "<2,1,1> A*{t1*[p1*] t2[p2*]} w2{t3*[p3*]}",
       [](Document& d) { return outcome(move_tab_to_space(d, "t2", std::nullopt)); },
       "<4,1,1> A{t1*[p1*]} w2{t3*[p3*]} w3*{t2*[p2*]}"},
      {"a missing tab", "A*{t1*[p1*]}", [](Document& d) { return outcome(move_tab_to_space(d, "t9", "A")); }, "",
       "there is no tab t9"},
      {"a missing destination", "A*{t1*[p1*]}", [](Document& d) { return outcome(move_tab_to_space(d, "t1", "Z")); }, "",
       "there is no space Z"},
      {"the tab's own space", "A*{t1*[p1*]}", [](Document& d) { return outcome(move_tab_to_space(d, "t1", "A")); }, "",
       "tab t1 cannot be moved into itself"},

      {"a pane moves beside another tab's pane, focused there", "A*{t1*[(p1* | p2)]} B{t2*[p3*]}",
       [](Document& d) { return outcome(move_pane_beside(d, "p2", "p3", Placement::Below)); },
       "A{t1*[p1*]} B*{t2*[(p3 / p2*)]}"},
      {"within its tab, to the left of its old sibling, unzooming", "A*{t1*^[((p1 / p2*) | p3)]}",
       [](Document& d) { return outcome(move_pane_beside(d, "p1", "p3", Placement::Left)); },
       "A*{t1*[(p2 | (p1* | p3))]}"},
      {"a pane alone moved takes its tab and space away", "A{t1*[p1*]} B*{t2*[p2*]}",
       [](Document& d) { return outcome(move_pane_beside(d, "p2", "p1", Placement::Right)); }, "A*{t1*[(p1 | p2*)]}"},
      {"beside itself", "A*{t1*[(p1* | p2)]}",
       [](Document& d) { return outcome(move_pane_beside(d, "p1", "p1", Placement::Right)); }, "",
       "pane p1 cannot be moved beside itself"},
      {"beside a missing pane", "A*{t1*[(p1* | p2)]}",
       [](Document& d) { return outcome(move_pane_beside(d, "p1", "p9", Placement::Right)); }, "",
       "there is no pane p9"},
      {"a missing pane to move", "A*{t1*[(p1* | p2)]}",
       [](Document& d) { return outcome(move_pane_beside(d, "p9", "p1", Placement::Right)); }, "",
       "there is no pane p9"},
  });
}

// Among repeats the first in document order stays, whether the id of a space, tab or pane or the
// terminal shown. Removing a pane can empty its tab, and that tab its space, after which focus and
// active tab are set again.
TEST(LayoutRepair, NormalizeRestoresTheInvariants) {
  struct Repair {
    const char* what;
    const char* before;
    const char* after;
  };
  // These texts need not read back as written: with two spaces called A and the focus on A, show
  // stars both. That is why the rows do not go through run_cases.
  const Repair cases[] = {
      {"a consistent document stays", "A*{t1*[(p1* | p2)] t2[p3*]} B{t3*[p4*]}", "A*{t1*[(p1* | p2)] t2[p3*]} B{t3*[p4*]}"},
      {"a repeated space goes whole", "A*{t1*[p1*]} A{t9*[p9*]}", "A*{t1*[p1*]}"},
      {"a repeated tab goes, across spaces too", "A*{t1*[p1*] t1[p2*]} B{t1*[p3*] t4*[p4*]}",
       "A*{t1*[p1*]} B{t4*[p4*]}"},
      {"a split whose second pane repeats collapses into its first", "A*{t1*[((p2 | p3) | p1*)] t2[(p4* | p1)]}",
       "A*{t1*[((p2 | p3) | p1*)] t2[p4*]}"},
      {"a terminal shown twice keeps its first pane", "A*{t1*[p1*]} B{t2*[(p2* | p9=Tp1)]}", "A*{t1*[p1*]} B{t2*[p2*]}"},
      {"an emptied tab and space go, the focus moving to the first space", "A*{t1*[p1*]} B{t2*[p3*]} C*{t3*[p1*]}",
       "A*{t1*[p1*]} B{t2*[p3*]}"},
      {"ratios kept in range", "A*{t1*[((p1* |0.01 p2) /0.99 (p3 |nan p4))]}", "A*{t1*[((p1* |0.05 p2) /0.95 (p3 | p4))]}"},
      {"a focus naming another tab's pane goes to the own first pane", "A*{t1*[(p1 | p2)] t2[p3]}",
       "A*{t1*[(p1* | p2)] t2[p3*]}"},
      {"an active tab that is gone becomes the first", "A*{t1[p1*] t2[p2*]}", "A*{t1*[p1*] t2[p2*]}"},
      {"no focused space with two spaces focuses the first", "A{t1*[p1*]} B{t2*[p2*]}", "A*{t1*[p1*]} B{t2*[p2*]}"},
      {"no spaces, no focus", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Document d = doc(c.before);
    // The pane p1 in space C becomes a new chat, so it repeats only the id and not the terminal
    // Tp1 as well. The id alone must be enough to remove it.
    if (std::string_view(c.what).starts_with("an emptied tab")) d.spaces[2].tabs[0].root = LayoutPane{"p1", {}, shows::NewChat{}};
    // A star can mark only a pane inside the tab's own tree, so a focus on another tab's pane has
    // to be set by hand.
    if (std::string_view(c.what).starts_with("a focus naming")) d.spaces[0].tabs[0].focused = "p3";
    // Likewise a star can mark only a tab that is listed, so the missing active tab t9 is set by
    // hand.
    if (std::string_view(c.what).starts_with("an active tab")) d.spaces[0].active_tab = "t9";
    const bool changed = std::string_view(c.before) != c.after || std::string_view(c.what).starts_with("an emptied") || std::string_view(c.what).starts_with("a focus naming") ||
                         std::string_view(c.what).starts_with("an active");
    // The return value tells whether anything was mended, so it must be false for the consistent
    // and the empty document.
    EXPECT_EQ(normalize_layout_document(d), changed);
    EXPECT_EQ(show(d), c.after);
    EXPECT_FALSE(normalize_layout_document(d)) << "a second pass finds nothing to mend";
  }
}

// The list names the terminals whose panes stay. With only Tp1 in it, p2 and p3 go, and their tab
// and space B with them.
TEST(LayoutRepair, OrphanedPanesGoInDocumentOrder) {
  Document d = doc("A*{t1*[(p1* | +p5)]} B{t2*[(p2* / p3)]}");
  EXPECT_TRUE(remove_orphaned_panes(d, {"Tp1"}));
  EXPECT_EQ(show(d), "A*{t1*[(p1* | +p5)]}");
  // The same list again finds nothing left to remove, so the result is false.
  EXPECT_FALSE(remove_orphaned_panes(d, {"Tp1"}));
  // With no terminals left p1 goes as well, and the focus passes to its sibling p5.
  EXPECT_TRUE(remove_orphaned_panes(d, {}));
  EXPECT_EQ(show(d), "A*{t1*[+p5*]}") << "new chats are never orphans";
}

// A started terminal is referred to by its address, which becomes the terminal name the pane
// shows.
TEST(LayoutAdditions, RunningShowsCopiesTheProgramAndTheAddress) {
  Terminal t;
  t.address = "addr-7";
  auto shown = std::get<shows::Running>(running_shows(PaneProgram("Custom"), t));
  EXPECT_EQ(shown.terminal, "addr-7");
  EXPECT_EQ(shown.program.text, "Custom");
  // A program text outside the known words is kept as it is and matches no known word, while shell
  // below is recognised as one.
  EXPECT_FALSE(shown.program.known());
  EXPECT_EQ(std::get<shows::Running>(running_shows(word::PaneProgram::shell, t)).program.known(), word::PaneProgram::shell);
}

}  // namespace
}  // namespace olva::wexel
