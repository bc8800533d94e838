/*
 * Pins the stored form of the workspace document, the exact texts of its errors, and the edits of
 * its panes. The reading tests send JSON text through the parser and document_from_json and
 * compare whole messages, so a change of wording fails here. The edit tests start from sample(),
 * change it, and check single fields or the written JSON, which also shows that a refused edit
 * left the document alone. Documents are built inside each test, so no test depends on another
 * having run.
 */
#include <gtest/gtest.h>

#include <limits>

#include "base/json/parse.h"
#include "base/json/write.h"
#include "wexel/layout.h"
#include "wexel/spaces.h"

namespace olva::wexel {
namespace {

LayoutPane running(std::string id, std::string program, std::string terminal, std::optional<std::string> label = {}) {
  return LayoutPane{std::move(id), std::move(label), shows::Running{std::move(program), std::move(terminal)}};
}

// One space with two tabs: tab 1 splits a chat (t1) beside a split of a shell (t2) over a new
// chat; tab 2 holds a second chat (t4) alone.
Document sample() {
  // The counters stay at 1 although the ids w1 and p1 to p4 are set by hand; the writer test below
  // expects exactly those ones in its prefix.
  Document d;
  Space w1;
  w1.id = "w1";
  w1.folder = "/work";
  Tab t1;
  t1.id = "w1:t1";
  // Document order is p1, p2, p3, then p4 from the second tab, and index checks in a later test
  // depend on it. Both ratios are exact in binary, so 0.25 is written as 0.25 and not as a longer
  // widened number.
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

// Gives the first leaf in document order with the id, or null. The pointer leads into the
// document, so use it before the next edit.
const LayoutPane* pane(const Document& d, std::string_view id) {
  for (const LayoutPane* p : layout_panes(d))
    if (p->id == id) return p;
  return nullptr;
}

TEST(LayoutDocument, WritesItsFieldsInOrderAndReadsBackTheSameValue) {
  Document d = sample();
  std::string text = base::json::write(write_layout_document(d));
  EXPECT_TRUE(text.starts_with(R"({"format":2,"next":{"space":1,"tab":1,"pane":1},"spaces":[{"id":"w1","label":null,"folder":"/work","tabs":)"))
      << text;
  EXPECT_NE(text.find(R"({"type":"pane","id":"w1:p3","label":null,"shows":{"state":"new_chat","folder":"/work"}})"),
            std::string::npos);
  EXPECT_NE(text.find(R"("ratio":0.25)"), std::string::npos);
  auto back = document_from_json(*base::json::parse(text));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(write_layout_document(*back), write_layout_document(d));

  // A space without a folder leaves the key out; unknown keys and any program word are kept apart.
  auto read = document_from_json(*base::json::parse(
      R"({"format":2,"next":{"space":2,"tab":2,"pane":2},"extra":1,"spaces":[{"id":"w1","tabs":[{"id":"w1:t1",)"
      R"("root":{"shows":{"state":"running","program":"Shell","terminal":"t9"},"id":"w1:p1","type":"pane"},)"
      R"("focused":"w1:p1","zoomed":false}],"active_tab":"w1:t1"}]})"));
  // This text leaves out the labels, the space's folder and focused_space, and puts type last in
  // the pane; all of that reads. The writer then adds the nulls back but leaves the unset folder
  // out. Shell with a capital is not the known word shell and still comes back letter for letter.
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_FALSE(read->focused_space);
  std::string again = base::json::write(write_layout_document(*read));
  EXPECT_NE(again.find(R"({"id":"w1","label":null,"tabs":)"), std::string::npos) << again;
  EXPECT_NE(again.find(R"("program":"Shell")"), std::string::npos);
  EXPECT_NE(again.find(R"("focused_space":null)"), std::string::npos);

  auto null_read = document_from_json(base::json::Value());
  ASSERT_FALSE(null_read) << "nothing stored is the store's case, not a document";
  EXPECT_EQ(null_read.error().message, "invalid type: null, expected struct Document");
  EXPECT_FALSE(document_from_json(*base::json::parse(R"({"format":2,"next":{"space":1,"tab":1,"pane":1},)"
                                                     R"("spaces":[{"id":"w1","tabs":[{"id":"a","root":)"
                                                     R"({"type":"leaf"},"focused":"x","zoomed":false}],"active_tab":"a"}]})")));
}

// An empty result means the text read as a document, which lets the case table below use an empty
// string for success.
std::string read_error(std::string_view text) {
  auto v = base::json::parse(text);
  EXPECT_TRUE(v) << text;
  auto d = document_from_json(*v);
  return d ? std::string() : d.error().message;
}

constexpr const char* kNext = R"("next":{"space":1,"tab":1,"pane":1})";

std::string with_root(std::string_view root) {
  return std::string(R"({"format":2,)") + kNext +
         R"(,"spaces":[{"id":"w1","tabs":[{"id":"w1:t1","root":)" + std::string(root) +
         R"(,"focused":"w1:p1","zoomed":false}],"active_tab":"w1:t1"}]})";
}

TEST(LayoutDocument, ReadsByKeyOrPositionAndRefusesWithTheRecordsTexts) {
  const std::string leaf = R"({"type":"pane","id":"w1:p1","shows":{"state":"new_chat"}})";
  const std::string leaf2 = R"({"shows":{"state":"new_chat"},"id":"w1:p2","type":"pane"})";
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // Ratio 1 is outside the 0.05 to 0.95 that edits keep, yet it reads: range is left to
  // normalize_layout_document. A whole number is taken for a float, but 2.0 is not taken for the
  // u32 format, and 4294967296 is one past the largest u32. In array form the tag is taken off
  // before the elements are counted, so ["pane","w1:p1",null] reports length 2. For a space,
  // ["w1",null] reports 3: counting from 0, the absent folder at 2 is filled in, and tabs at 3 is
  // the first one missing.
  const Case cases[] = {
      {std::string(R"({"format":2,)") + kNext + R"(,"spaces":[]})", ""},
      {std::string(R"({"format":2,)") + kNext + R"(,"spaces":[],"focused_space":null})", ""},
      {R"([2,{"space":1,"tab":1,"pane":1},[],null])", ""},
      {R"([2,{"space":1,"tab":1,"pane":1},[]])", "invalid length 3, expected struct Document with 4 elements"},
      {R"([2,[1,1,1],[],null,0])", "invalid length 5, expected fewer elements in array"},
      {std::string(R"({"format":2.0,)") + kNext + R"(,"spaces":[]})", "invalid type: floating point `2.0`, expected u32"},
      {std::string(R"({"format":-1,)") + kNext + R"(,"spaces":[]})", "invalid value: integer `-1`, expected u32"},
      {std::string(R"({"format":4294967296,)") + kNext + R"(,"spaces":[]})",
       "invalid value: integer `4294967296`, expected u32"},
      {std::string(R"({"format":2,)") + kNext + "}", "missing field `spaces`"},
      {"\"olva\"", "invalid type: string \"olva\", expected struct Document"},
      {with_root(leaf), ""},
      {with_root(leaf2), ""},
      {with_root(R"({"type":"split","direction":"down","ratio":1,"first":)" + leaf + R"(,"second":)" + leaf2 + "}"), ""},
      {with_root(R"({"type":"split","direction":"up","ratio":1,"first":)" + leaf + R"(,"second":)" + leaf2 + "}"),
       "unknown variant `up`, expected `right` or `down`"},
      {with_root(R"({"type":"split","direction":"down","ratio":0.5,"first":)" + leaf + "}"), "missing field `second`"},
      {with_root(R"({"type":"split","direction":"down","ratio":null,"first":)" + leaf + R"(,"second":)" + leaf2 + "}"),
       "invalid type: null, expected f32"},
      {with_root(R"({"type":"leaf"})"), "unknown variant `leaf`, expected `pane` or `split`"},
      {with_root(R"({"id":"w1:p1"})"), "missing field `type`"},
      {with_root(R"({"type":"pane","id":"w1:p1","shows":{"state":"running","program":"chat"}})"), "missing field `terminal`"},
      {with_root(R"(["pane","w1:p1",null,["new_chat",null]])"), ""},
      {with_root(R"(["pane","w1:p1",null])"), "invalid length 2, expected struct variant Node::Pane with 3 elements"},
      {with_root(R"(["split","right",0.5,["pane","w1:p1",null,["new_chat",null]]])"),
       "invalid length 3, expected struct variant Node::Split with 4 elements"},
      {with_root(R"(["pane","w1:p1",null,["new_chat"]])"),
       "invalid length 0, expected struct variant Shows::NewChat with 1 element"},
      {with_root(R"(["pane","w1:p1",null,["running","chat"]])"),
       "invalid length 1, expected struct variant Shows::Running with 2 elements"},
      {with_root("7"), "invalid type: integer `7`, expected internally tagged enum Node"},
      // A space may leave its folder off the end of its array; then its tabs are missing.
      {std::string(R"({"format":2,)") + kNext + R"(,"spaces":[["w1",null]]})",
       "invalid length 3, expected struct Space with 5 elements"},
      {std::string(R"({"format":2,)") + kNext + R"(,"spaces":[["w1"]]})",
       "invalid length 1, expected struct Space with 5 elements"},
      // A key the stored text repeats counts with its later value, the tag included.
      {with_root(R"({"type":"split","type":"pane","id":"w1:p1","shows":{"state":"new_chat"}})"), ""},
      {with_root(R"({"type":"pane","id":7,"id":"w1:p1","x":{"y":[]},"shows":{"state":"new_chat","more":1}})"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_error(c.text), c.error);
  }
}

TEST(LayoutDocument, RatiosGoOutWidenedAndDeepTreesComeBackTheSame) {
  // The number n goes into both the pane id and its terminal, so leaf(3) is pane w1:p3 showing t3,
  // and a swapped leaf would show in the text.
  auto leaf = [](int n) {
    return std::string(R"({"type":"pane","id":"w1:p)") + std::to_string(n) +
           R"(","label":null,"shows":{"state":"running","program":"Shell","terminal":"t)" + std::to_string(n) + R"("}})";
  };
  auto split = [](const char* dir, const char* ratio, std::string a, std::string b) {
    return std::string(R"({"type":"split","direction":")") + dir + R"(","ratio":)" + ratio + R"(,"first":)" + a +
           R"(,"second":)" + b + "}";
  };
  // Splits nest three deep on the second side, with p4 at the bottom. The ratios are sums of
  // powers of two, so widening from 32 to 64 bits leaves their digits as they were.
  std::string root = split("right", "0.25", leaf(1), split("down", "0.5", leaf(2), split("right", "0.75", leaf(3), leaf(4))));
  std::string text = std::string(R"({"format":2,"next":{"space":2,"tab":2,"pane":5},"spaces":[{"id":"w1","label":null,)") +
                     R"("tabs":[{"id":"w1:t1","label":null,"root":)" + root +
                     R"(,"focused":"w1:p1","zoomed":false}],"active_tab":"w1:t1"}],"focused_space":"w1"})";
  auto d = document_from_json(*base::json::parse(text));
  ASSERT_TRUE(d) << d.error().message;
  // Equal text needs an input already in the written form: keys in declaration order, absent
  // labels as null and the missing folder without a key.
  EXPECT_EQ(base::json::write(document_to_json(*d)), text);

  // 0.3 has no exact 32-bit form. The nearest float is kept on reading, and widening shows its
  // real value, 0.30000001192092896.
  auto third = document_from_json(*base::json::parse(with_root(
      R"({"type":"split","direction":"right","ratio":0.3,"first":{"type":"pane","id":"w1:p1","shows":{"state":"new_chat"}},)"
      R"("second":{"type":"pane","id":"w1:p2","shows":{"state":"new_chat"}}})")));
  ASSERT_TRUE(third);
  std::string out = base::json::write(document_to_json(*third));
  EXPECT_NE(out.find(R"("ratio":0.30000001192092896)"), std::string::npos) << out;
  // Set on the struct because JSON text has no infinity. It goes out as null, and the reader takes
  // no null for a ratio, so such a document can be written but not read again.
  std::get<Split>(third->spaces[0].tabs[0].root).ratio = std::numeric_limits<float>::infinity();
  out = base::json::write(document_to_json(*third));
  EXPECT_NE(out.find(R"("ratio":null)"), std::string::npos) << out;
  EXPECT_EQ(read_error(out), "invalid type: null, expected f32") << "a ratio that is not finite does not read back";
}

TEST(LayoutEditError, TextsAndDebugForms) {
  struct Case {
    LayoutEditError error;
    const char* text;
    const char* debug;
  };
  // The user text carries ids as they are, so an empty id leaves a trailing space and a newline
  // stays a newline. The debug form quotes ids and escapes quotes and newlines; in the last case
  // the backslashes of the raw string are part of the expected text.
  const Case cases[] = {
      {LayoutEditError::no_space("w3"), "there is no space w3", R"(NoSpace(SpaceId("w3")))"},
      {LayoutEditError::no_tab(""), "there is no tab ", R"(NoTab(TabId("")))"},
      {LayoutEditError::no_pane("w1:p9"), "there is no pane w1:p9", R"(NoPane(PaneId("w1:p9")))"},
      {LayoutEditError::no_split("w1:t1", {false, true}), "there is no split at [false, true] in tab w1:t1",
       R"(NoSplit { tab: TabId("w1:t1"), path: [false, true] })"},
      {LayoutEditError::no_split("w1:t1", {}), "there is no split at [] in tab w1:t1",
       R"(NoSplit { tab: TabId("w1:t1"), path: [] })"},
      {LayoutEditError::out_of_range(3, 2), "position 3 is past the last of 2", "OutOfRange { index: 3, len: 2 }"},
      {LayoutEditError::terminal_shown("t7", "w2:p1"), "terminal t7 is already shown in pane w2:p1",
       R"(TerminalShown { terminal: "t7", pane: PaneId("w2:p1") })"},
      {LayoutEditError::same_pane("w1:p1"), "pane w1:p1 cannot be moved beside itself", R"(SamePane(PaneId("w1:p1")))"},
      {LayoutEditError::same_tab("w1:t2"), "tab w1:t2 cannot be moved into itself", R"(SameTab(TabId("w1:t2")))"},
      {LayoutEditError::no_pane("a\"b\n"), "there is no pane a\"b\n", R"(NoPane(PaneId("a\"b\n")))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  EXPECT_EQ(LayoutEditError::out_of_range(5, 2).debug(true), "OutOfRange {\n    index: 5,\n    len: 2,\n}");
}

TEST(LayoutEdits, SetShowsComparesTerminalsSoTwoChatsCoexist) {
  struct Case {
    const char* what;
    std::string pane;
    Shows shows;
    std::string error;  // empty: succeeds
    std::optional<std::string> previous_terminal;
  };
  // The refusal turns on the terminal address, not the program: t7 is free, so a further chat is
  // accepted, while t4 is refused even though the case calls it a shell and pane p4 runs a chat. A
  // new chat has no terminal to clash with.
  const Case cases[] = {
      {"a second chat pane", "w1:p2", shows::Running{"chat", "t7"}, "", "t2"},
      {"a new chat over a new chat", "w1:p3", shows::NewChat{"/work"}, "", std::nullopt},
      {"a terminal another pane shows", "w1:p2", shows::Running{"shell", "t4"}, "terminal t4 is already shown in pane w1:p4", {}},
      {"the terminal the pane shows already", "w1:p1", shows::Running{"chat", "t1"}, "terminal t1 is already shown in pane w1:p1", {}},
      {"an unknown pane", "w9:p9", shows::Running{"chat", "t8"}, "there is no pane w9:p9", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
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
    // The result holds what the pane showed before. A new chat has no Running part, so old is null
    // and the expected previous terminal is none.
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
  // The sample starts with two chats, p1 on t1 and p4 on t4; p2 on t7 makes the third.
  EXPECT_EQ(chats, 3);
}

TEST(LayoutEdits, LabelAndLookupTakeTheFirstLeafDepthFirst) {
  Document d = sample();
  // A repeated id: the leaf met first (first child first) is the one edited.
  auto& root = d.spaces[0].tabs[0].root;
  // Takes the place of p3, giving the order p1, p2 on t2, p2 on t5, p4. The std::get calls throw
  // if the sample's tree no longer has its splits there.
  std::get<Split>(*std::get<Split>(root).second).second = std::make_unique<Node>(running("w1:p2", "files", "t5"));
  ASSERT_TRUE(set_pane_label(d, "w1:p2", "logs"));
  std::vector<std::pair<std::string, std::optional<std::string>>> seen;
  for (const LayoutPane* p : layout_panes(d)) seen.emplace_back(p->id, p->label);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1], (std::pair<std::string, std::optional<std::string>>{"w1:p2", "logs"}));
  // The second w1:p2 keeps its empty label, which shows that the edit stops at the first match.
  EXPECT_EQ(seen[2], (std::pair<std::string, std::optional<std::string>>{"w1:p2", std::nullopt}));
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
    // Closing p2 leaves its split with only p3, so p3 moves up to become the second half of the
    // outer split, and the tab's focus, which named the closed pane, passes to it.
    auto r = close_pane_in_layout(d, "w1:p2");  // focused, inside the inner split
    ASSERT_TRUE(r);
    EXPECT_EQ(std::get<shows::Running>(r->shows).terminal, "t2");
    const Tab& tab = d.spaces[0].tabs[0];
    const auto& outer = std::get<Split>(tab.root);
    EXPECT_EQ(std::get<LayoutPane>(*outer.second).id, "w1:p3") << "the sibling takes the split's place";
    EXPECT_EQ(tab.focused, "w1:p3");
  }
  {
    Document d = sample();
    // Makes the tab about to vanish the active one, so the check below sees active_tab pass to the
    // tab that remains.
    d.spaces[0].active_tab = "w1:t2";
    ASSERT_TRUE(close_pane_in_layout(d, "w1:p4"));  // alone in the active tab
    ASSERT_EQ(d.spaces[0].tabs.size(), 1u);
    EXPECT_EQ(d.spaces[0].active_tab, "w1:t1");
    // The first tab is emptied pane by pane. Once p3, its last, is closed, the space and the
    // focused space are gone too, and closing p3 once more is refused.
    ASSERT_TRUE(close_pane_in_layout(d, "w1:p1"));
    ASSERT_TRUE(close_pane_in_layout(d, "w1:p2"));
    ASSERT_TRUE(close_pane_in_layout(d, "w1:p3"));
    EXPECT_TRUE(d.spaces.empty()) << "an emptied space goes";
    EXPECT_FALSE(d.focused_space);
    EXPECT_FALSE(close_pane_in_layout(d, "w1:p3"));
  }
}

TEST(LayoutEdits, NormalizeDropsRepeatedSpacesAndKeepsFocusOnOne) {
  Document d = sample();
  // The copy repeats the space id, and with it the tab ids, pane ids and terminals, none of which
  // may occur twice in a repaired document.
  d.spaces.push_back(d.spaces[0]);
  d.focused_space = "gone";
  EXPECT_TRUE(normalize_layout_document(d));
  EXPECT_EQ(d.spaces.size(), 1u);
  EXPECT_EQ(d.focused_space, "w1");
  // The second call reports no change, so one pass must already reach a settled document.
  EXPECT_FALSE(normalize_layout_document(d));
}

}  // namespace
}  // namespace olva::wexel

namespace olva::wexel {
namespace {

TEST(LayoutStore, TheTextsOfOtherFormatsAndOfTheStore) {
  // Older formats advise stopping the session, a newer one advises updating. Format 2 is left out,
  // being the one that is read.
  const std::pair<std::uint32_t, const char*> formats[] = {
      {0, "this session's layout was written by an older Olva (format 0, this one reads 2). Stop that terminal session, "
          "then open Olva again."},
      {1, "this session's layout was written by an older Olva (format 1, this one reads 2). Stop that terminal session, "
          "then open Olva again."},
      {3, "this session's layout was written by a newer Olva (format 3, this one reads 2). Update Olva on this device."},
  };
  for (const auto& [found, text] : formats) EXPECT_EQ(layout_format_text(found), text);
  auto unreadable = document_from_json(*base::json::parse(R"({"format":2,"next":{"space":1,"tab":1,"pane":1}})"));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(document_unreadable_text("olva", 5, unreadable.error().message),
            "the document `olva` at version 5 is not in a shape this version reads: missing field `spaces`");
  EXPECT_EQ(different_layout_text("missing field `spaces`"),
            "this session's layout was written by a different Olva and cannot be read by this one (missing field "
            "`spaces`). Stop that terminal session, then open Olva again.");
  EXPECT_EQ(document_not_written_text("olva", "no"), "the document `olva` could not be written: no");
  EXPECT_EQ(document_contended_text("olva", 8),
            "the document `olva` was changed by somebody else on each of 8 attempts to write it, so nothing was written");
  // Comparing the whole text also fixes the empty forms: no spaces as an empty array, and no
  // focused space as null rather than a left-out key.
  Document fresh = initial_layout_document();
  EXPECT_EQ(base::json::write(document_to_json(fresh)),
            R"({"format":2,"next":{"space":1,"tab":1,"pane":1},"spaces":[],"focused_space":null})");
}

}  // namespace
}  // namespace olva::wexel
