/*
 * Checks the pane layout document, a list of spaces whose tabs each hold a tree of splits and
 * panes, and a set of small pane helpers. Most layout tests start from the same sample document,
 * apply an edit, and then look at the tree or compare the document's JSON form from before and
 * after. The edits share some rules: a refused edit leaves the document as it was, a terminal is
 * shown by one pane at a time, and focus moves off whatever is removed. The helper tests at the
 * end are independent of the document.
 */
#include <gtest/gtest.h>

#include "base/json/parse.h"
#include "base/json/write.h"
#include "core/pane/channel/pane_helpers.h"
#include "core/pane/upgrade/session/layout.h"

namespace olva::core::pane {
namespace {

LayoutPane running(std::string id, std::string program, std::string terminal, std::optional<std::string> label = {}) {
  return LayoutPane{std::move(id), std::move(label), shows::Running{std::move(program), std::move(terminal)}};
}

// One space with two tabs: tab 1 splits a chat (t1) beside a split of a shell (t2) over a new
// chat; tab 2 holds a second chat (t4) alone.
Document sample() {
  Document d;
  Space w1;
  w1.id = "w1";
  w1.folder = "/work";
  Tab t1;
  t1.id = "w1:t1";
  // Read depth first, the panes are p1, p2, p3, which is the order layout_panes and the lookups
  // follow. The ratios are exact in binary, so 0.25 is written as "0.25" with no rounding digits.
  t1.root = Split(SplitDirection::right, 0.5f, running("w1:p1", "chat", "t1", "notes"),
                  Split(SplitDirection::down, 0.25f, running("w1:p2", "shell", "t2"),
                        LayoutPane{"w1:p3", std::nullopt, shows::NewChat{"/work"}}));
  t1.focused = "w1:p2";
  Tab t2;
  t2.id = "w1:t2";
  t2.root = running("w1:p4", "chat", "t4");
  t2.focused = "w1:p4";
  w1.tabs = {std::move(t1), std::move(t2)};
  w1.active_tab = "w1:t1";
  d.spaces.push_back(std::move(w1));
  d.focused_space = "w1";
  return d;
}

// The pointer leads into the document, so it holds only until the tree is edited. An unknown id
// gives nullptr, and of repeated ids the first is returned.
const LayoutPane* pane(const Document& d, std::string_view id) {
  for (const LayoutPane* p : layout_panes(d))
    if (p->id == id) return p;
  return nullptr;
}

TEST(LayoutDocument, WritesItsFieldsInOrderAndReadsBackTheSameValue) {
  Document d = sample();
  std::string text = base::json::write(write_layout_document(d));
  // sample() never sets the "next" counters, so the ones here are those of a new Document.
  EXPECT_TRUE(text.starts_with(R"({"format":2,"next":{"space":1,"tab":1,"pane":1},"spaces":[{"id":"w1","label":null,"folder":"/work","tabs":)"))
      << text;
  EXPECT_NE(text.find(R"({"type":"pane","id":"w1:p3","label":null,"shows":{"state":"new_chat","folder":"/work"}})"),
            std::string::npos);
  EXPECT_NE(text.find(R"("ratio":0.25)"), std::string::npos);
  auto back = document_from_json(*base::json::parse(text));
  ASSERT_TRUE(back) << back.error().to_string();
  // Documents are compared through their JSON form, which covers the whole tree in one check.
  EXPECT_EQ(write_layout_document(*back), write_layout_document(d));

  // A space without a folder leaves the key out; unknown keys and any program word are kept apart.
  auto read = document_from_json(*base::json::parse(
      R"({"format":2,"next":{"space":2,"tab":2,"pane":2},"extra":1,"spaces":[{"id":"w1","tabs":[{"id":"w1:t1",)"
      R"("root":{"shows":{"state":"running","program":"Shell","terminal":"t9"},"id":"w1:p1","type":"pane"},)"
      R"("focused":"w1:p1","zoomed":false}],"active_tab":"w1:t1"}]})"));
  ASSERT_TRUE(read) << read.error().to_string();
  // A missing focused_space reads as none and is written back as an explicit null, as a missing
  // label is; only the folder key is left out when it has no value.
  EXPECT_FALSE(read->focused_space);
  std::string again = base::json::write(write_layout_document(*read));
  EXPECT_NE(again.find(R"({"id":"w1","label":null,"tabs":)"), std::string::npos) << again;
  EXPECT_NE(again.find(R"("program":"Shell")"), std::string::npos);
  EXPECT_NE(again.find(R"("focused_space":null)"), std::string::npos);

  EXPECT_TRUE(document_from_json(base::json::Value())) << "nothing stored yet is the initial document";
  // One node of type "leaf" makes the whole read fail; the tab is not silently dropped.
  EXPECT_FALSE(document_from_json(*base::json::parse(R"({"format":2,"next":{"space":1,"tab":1,"pane":1},)"
                                                     R"("spaces":[{"id":"w1","tabs":[{"id":"a","root":)"
                                                     R"({"type":"leaf"},"focused":"x","zoomed":false}],"active_tab":"a"}]})")));
}

// set_pane_shows returns what the pane showed before. Uniqueness goes by terminal and not by
// program, so a second "chat" is fine with a terminal of its own. A terminal already on show is
// refused even when the pane named is the one showing it, as the t1 row proves.
TEST(LayoutEdits, SetShowsComparesTerminalsSoTwoChatsCoexist) {
  struct Case {
    const char* what;
    std::string pane;
    Shows shows;
    std::string error;  // empty: succeeds
    std::optional<std::string> previous_terminal;
  };
  const Case cases[] = {
      {"a second chat pane", "w1:p2", shows::Running{"chat", "t7"}, "", "t2"},
      {"a new chat over a new chat", "w1:p3", shows::NewChat{"/work"}, "", std::nullopt},
      {"a terminal another pane shows", "w1:p2", shows::Running{"shell", "t4"}, "terminal t4 is already shown in pane w1:p4", {}},
      {"the terminal the pane shows already", "w1:p1", shows::Running{"chat", "t1"}, "terminal t1 is already shown in pane w1:p1", {}},
      {"an unknown pane", "w9:p9", shows::Running{"chat", "t8"}, "there is no pane w9:p9", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row edits a fresh document, so the terminals set by one row can't clash with the next.
    Document d = sample();
    auto before = write_layout_document(d);
    auto r = set_pane_shows(d, c.pane, c.shows);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
      EXPECT_EQ(write_layout_document(d), before) << "a refused edit changes nothing";
      continue;
    }
    ASSERT_TRUE(r) << r.error().to_string();
    // The pane that held a new chat had no terminal, so its previous content is not Running and
    // the expected value is nullopt.
    const auto* old = std::get_if<shows::Running>(&*r);
    EXPECT_EQ(old ? std::optional<std::string>(old->terminal) : std::nullopt, c.previous_terminal);
    EXPECT_EQ(base::json::write(json::to_value(pane(d, c.pane)->shows)), base::json::write(json::to_value(c.shows)));
  }
  // Both chats run side by side after the first case.
  Document d = sample();
  ASSERT_TRUE(set_pane_shows(d, "w1:p2", shows::Running{"chat", "t7"}));
  int chats = 0;
  for (const LayoutPane* p : layout_panes(d))
    if (auto* r = std::get_if<shows::Running>(&p->shows); r && r->program == "chat") ++chats;
  // Counted over both tabs: p1 with t1, p2 with t7 and p4 with t4.
  EXPECT_EQ(chats, 3);
}

TEST(LayoutEdits, LabelAndLookupTakeTheFirstLeafDepthFirst) {
  Document d = sample();
  // A repeated id: the leaf met first (first child first) is the one edited.
  auto& root = d.spaces[0].tabs[0].root;
  // The outer split's second child is the inner split, whose second child, p3, is replaced. The
  // leaves are now p1, p2 with t2, p2 with t5, and p4, so the repeated id sits at indexes 1 and 2.
  std::get<Split>(*std::get<Split>(root).second).second = std::make_unique<Node>(running("w1:p2", "files", "t5"));
  ASSERT_TRUE(set_pane_label(d, "w1:p2", "logs"));
  std::vector<std::pair<std::string, std::optional<std::string>>> seen;
  for (const LayoutPane* p : layout_panes(d)) seen.emplace_back(p->id, p->label);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1], (std::pair<std::string, std::optional<std::string>>{"w1:p2", "logs"}));
  EXPECT_EQ(seen[2], (std::pair<std::string, std::optional<std::string>>{"w1:p2", std::nullopt}));
  // Terminal t2 tells the two leaves apart: the lookup finds the same one that received the label.
  EXPECT_EQ(std::get<shows::Running>(find_pane_leaf(root, "w1:p2")->shows).terminal, "t2");
  EXPECT_EQ(find_pane_leaf(root, "w1:p4"), nullptr) << "only this tab's tree is searched";

  auto before = write_layout_document(d);
  auto missing = set_pane_label(d, "nope", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "there is no pane nope");
  EXPECT_EQ(write_layout_document(d), before);
}

TEST(LayoutEdits, RemovingAPaneKeepsTheRestInPlace) {
  {
    Document d = sample();
    auto r = remove_pane_from_layout(d, "w1:p2");  // focused, inside the inner split
    ASSERT_TRUE(r);
    EXPECT_EQ(std::get<shows::Running>(*r).terminal, "t2");
    // Taken only after the removal, which rebuilds part of the tree: the inner split of p2 and p3
    // collapses into p3, while the outer split keeps p1 as its first child. Focus was on p2 and
    // passes to p3.
    const Tab& tab = d.spaces[0].tabs[0];
    const auto& outer = std::get<Split>(tab.root);
    EXPECT_EQ(std::get<LayoutPane>(*outer.second).id, "w1:p3") << "the sibling takes the split's place";
    EXPECT_EQ(tab.focused, "w1:p3");
  }
  {
    Document d = sample();
    // Tab 2 is made active first, so that removing its only pane also has to choose another active
    // tab.
    d.spaces[0].active_tab = "w1:t2";
    ASSERT_TRUE(remove_pane_from_layout(d, "w1:p4"));  // alone in the active tab
    ASSERT_EQ(d.spaces[0].tabs.size(), 1u);
    EXPECT_EQ(d.spaces[0].active_tab, "w1:t1");
    // Emptying the last tab pane by pane shows the removal cascade: the last pane takes its tab
    // along, the tab its space, and the space the document's focus.
    ASSERT_TRUE(remove_pane_from_layout(d, "w1:p1"));
    ASSERT_TRUE(remove_pane_from_layout(d, "w1:p2"));
    ASSERT_TRUE(remove_pane_from_layout(d, "w1:p3"));
    EXPECT_TRUE(d.spaces.empty()) << "an emptied space goes";
    EXPECT_FALSE(d.focused_space);
    EXPECT_FALSE(remove_pane_from_layout(d, "w1:p3"));
  }
}

TEST(LayoutEdits, NormalizeDropsRepeatedSpacesAndKeepsFocusOnOne) {
  Document d = sample();
  d.spaces.push_back(d.spaces[0]);
  // No space has this id, so normalizing has two things to mend: the duplicate and the focus.
  d.focused_space = "gone";
  EXPECT_TRUE(normalize_layout_document(d));
  EXPECT_EQ(d.spaces.size(), 1u);
  EXPECT_EQ(d.focused_space, "w1");
  // The result tells whether anything changed, so a second pass over a normalized document returns
  // false.
  EXPECT_FALSE(normalize_layout_document(d));
}

TEST(PaneHelpers, KindCatalogue) {
  const char* names[] = {"new chat", "chat", "browser", "remote desktop", "machine", "files", "mirror", "terminal"};
  for (int v = 0; v < 8; ++v) EXPECT_EQ(pane_kind_name(protocol::PaneKind(v)), names[v]);
  std::vector<std::string_view> order;
  for (const auto& e : PANE_KINDS) order.push_back(e.name);
  // The catalogue has its own order, unlike the enum's: value 3 is "remote desktop", but index 3
  // here is "terminal". Look entries up by kind and never index PANE_KINDS with the enum value.
  EXPECT_EQ(order, (std::vector<std::string_view>{"new chat", "chat", "files", "terminal", "browser", "machine",
                                                   "remote desktop", "mirror"}));
  EXPECT_FALSE(pane_kind_program(protocol::PaneKind::new_chat));
  // The program word is separate from the kind's name: "terminal" runs "shell", and a new chat has
  // no program at all.
  EXPECT_EQ(pane_kind_program(protocol::PaneKind::terminal), "shell");
  EXPECT_EQ(pane_kind_program(protocol::PaneKind::remote_desktop), "desktop");
  EXPECT_EQ(pane_kind_entry(protocol::PaneKind::machine).label, "Machine status");
}

TEST(PaneHelpers, RebaseSamplesAdaptersAndSocketNames) {
  EXPECT_EQ(rebase_path("notes/a.md", "notes", "archive/notes"), "archive/notes/a.md");
  EXPECT_EQ(rebase_path("notes", "notes", "x"), "x");
  // A prefix must end at a path separator: "notes2" begins with the letters of "notes" but lies
  // outside that folder.
  EXPECT_EQ(rebase_path("notes2/a.md", "notes", "x"), std::nullopt);
  EXPECT_EQ(rebase_path("a/bc", "a/b", "x"), std::nullopt);

  std::vector<double> samples(59, 1.0);
  push_sample(samples, 2.0);
  EXPECT_EQ(samples.size(), 60u);
  EXPECT_EQ(samples.front(), 1.0);
  // The history is capped at 60. The first push filled it without dropping anything; marking the
  // oldest sample with 0.0 makes it visible that the next push drops exactly that one.
  samples[0] = 0.0;
  push_sample(samples, 3.0);
  EXPECT_EQ(samples.size(), 60u);
  EXPECT_EQ(samples.front(), 1.0) << "the oldest went";
  EXPECT_EQ(samples.back(), 3.0);

  AdapterIdentity bare{{"npx", "agent"}, std::nullopt};
  AdapterIdentity packaged{{"npx", "agent"}, AdapterPackage{"npm", "agent"}};
  // The check is one-sided. The commands must be equal, and a package named by the second identity
  // must match; when the second names none, any package on the first is accepted.
  EXPECT_TRUE(adapter_authorization_matches(packaged, bare));
  EXPECT_FALSE(adapter_authorization_matches(bare, packaged));
  EXPECT_TRUE(adapter_authorization_matches(packaged, packaged));
  EXPECT_FALSE(adapter_authorization_matches(AdapterIdentity{{"npx"}, std::nullopt}, bare));
  EXPECT_FALSE(adapter_authorization_matches(AdapterIdentity{{"npx", "agent"}, AdapterPackage{"npm", "other"}}, packaged));

  // Lines are trimmed, carriage returns included, and kept when they end in ".sock". The bare
  // suffix counts as a name, and blank lines are skipped.
  EXPECT_EQ(socket_names("a.sock\r\n  b.sock  \nc.txt\nd.sock"), (std::vector<std::string>{"a.sock", "b.sock", "d.sock"}));
  EXPECT_EQ(socket_names(".sock\n\n"), (std::vector<std::string>{".sock"}));
}

}  // namespace
}  // namespace olva::core::pane
