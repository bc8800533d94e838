/*
 * Checks the JSON form of the listing records from both directions. The first test feeds
 * hand-written texts to the reader, as objects and as arrays, and checks which are accepted and
 * how a refusal's message begins. The second writes filled records, checks the text, and reads it
 * back to compare with `==`. Messages are matched by their start, so what the reader appends after
 * that is not fixed here.
 */
#include <gtest/gtest.h>

#include "wexel/listing.h"

namespace olva::wexel {
namespace {

// Gives an empty string when the text reads as a `T`, so a comparison with "" below means
// accepted, and prints the reader's message when it fails.
template <class T>
std::string read_error(std::string_view text) {
  auto r = json::read<T>(text);
  return r ? std::string() : r.error().message;
}

bool starts(const std::string& s, std::string_view p) { return s.starts_with(p); }

TEST(WorkspaceListing, ReadsTheFourRecordsByTheirRules) {
  // `name` is optional, so a missing key and a null are both accepted; `panes` has no default and
  // must be present, even if empty.
  EXPECT_EQ(read_error<TabListing>(R"({"id":"t","label":"1","focused":true,"status":"idle","panes":[]})"), "");
  EXPECT_EQ(read_error<TabListing>(R"({"id":"t","name":null,"label":"1","focused":true,"status":"idle","panes":[]})"), "");
  EXPECT_TRUE(starts(read_error<TabListing>(R"({"id":"t","label":"1","focused":true,"status":"idle"})"), "missing field `panes`"));
  EXPECT_TRUE(starts(read_error<TabListing>(R"({"id":"t","label":"1","focused":true,"status":"Idle","panes":[]})"),
                     "unknown variant `Idle`, expected one of `idle`, `working`, `blocked`, `done`, `unknown`, `background`"));
  EXPECT_TRUE(starts(read_error<TabListing>(R"({"id":"t","label":"1","focused":true,"status":"error","panes":[]})"),
                     "unknown variant `error`"));
  EXPECT_EQ(read_error<PaneListing>(R"({"id":"p","focused":false,"title":"shell","status":"background","readable":true,"kind":"new_chat"})"), "");
  EXPECT_TRUE(starts(read_error<PaneListing>(R"({"id":"p","focused":false,"title":"s","status":"idle","readable":true,"kind":"shell"})"),
                     "unknown variant `shell`"));

  // Left without braces so that each case can append its own keys and close the object. It omits
  // the keys that may be absent: `tab_name`, `dir`, `via`, `shares` and `activity`.
  const std::string agent = R"("id":"a","pane_id":"p","space_id":"w1","space_label":"main","tab_label":"1","agent":"claude","title":"t","status":"working","readable":true)";
  auto a = json::read<AgentListing>("{" + agent + "}");
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_TRUE(a->shares.empty());
  EXPECT_FALSE(a->activity || a->via || a->tab_name || a->dir);
  // The default of `shares` covers an absent key only: null is not a list and is refused, whereas
  // the optional `activity` takes null as none.
  EXPECT_TRUE(starts(read_error<AgentListing>("{" + agent + R"(,"shares":null})"), "invalid type: null, expected a sequence"));
  EXPECT_EQ(read_error<AgentListing>("{" + agent + R"(,"activity":null})"), "");
  // The tag comes second here, so the reader has to find `state` wherever it stands among the
  // keys.
  auto idle = json::read<AgentListing>("{" + agent + R"(,"activity":{"since_ms":5,"state":"idle"}})");
  ASSERT_TRUE(idle);
  EXPECT_EQ(std::get<activity::Idle>(*idle->activity), (activity::Idle{5, std::nullopt}));
  EXPECT_TRUE(starts(read_error<AgentListing>("{" + agent + R"(,"activity":{"state":"working","since_ms":5}})"), "missing field `doing`"));
  EXPECT_TRUE(starts(read_error<AgentListing>("{" + agent + R"(,"activity":{"state":"asleep","since_ms":5}})"), "unknown variant `asleep`"));
  EXPECT_TRUE(starts(read_error<AgentListing>("{" + agent + R"(,"activity":{"state":"idle","since_ms":-1}})"), "invalid value: integer `-1`"));
  EXPECT_TRUE(starts(read_error<AgentListing>("{" + agent + R"(,"activity":{"state":"idle","since_ms":1.5}})"), "invalid type: floating point"));
  EXPECT_TRUE(starts(read_error<AgentListing>("{" + agent + R"(,"activity":[]})"), "missing field `state`"));

  // Eleven values in declaration order, up to `readable`, with the bracket left open. Only the
  // tail `via`, `shares`, `activity` may be dropped: 11 values read, 10 do not, and 11 + 4 = 15 is
  // one past the 14 fields. `tab_name` has a default too, but sits mid-array and so needs its
  // null.
  const std::string eleven = R"(["a","p","w1","main","1",null,"claude","t","idle",null,true)";
  EXPECT_EQ(read_error<AgentListing>(eleven + "]"), "");
  EXPECT_TRUE(starts(read_error<AgentListing>(R"(["a","p","w1","main","1",null,"claude","t","idle",null])"),
                     "invalid length 10, expected struct Agent with 14 elements"));
  EXPECT_TRUE(starts(read_error<AgentListing>(eleven + R"(,null,[],null,1])"), "invalid length 15"));

  EXPECT_TRUE(starts(read_error<SpaceListing>(R"(["w1","main",true,"idle",null,null,false])"),
                     "invalid length 7, expected struct Space with 8 elements"));
  auto space = json::read<SpaceListing>(R"(["w1","main",true,"idle",null,null,false,[]])");
  ASSERT_TRUE(space);
  EXPECT_TRUE(space->focused && space->tabs.empty() && !space->dir && !space->branch && !space->dirty);
  EXPECT_TRUE(starts(read_error<SpaceListing>(R"({"ID":"w1","label":"m","focused":true,"status":"idle","dirty":false,"tabs":[]})"),
                     "missing field `id`"));
  EXPECT_TRUE(starts(read_error<SpaceListing>(R"({"id":"w1","id":"w2","label":"m","focused":true,"status":"idle","dirty":false,"tabs":[]})"),
                     "duplicate field `id`"));
}

TEST(WorkspaceListing, WritesEveryKeyInOrderAndReadsBackEqual) {
  // Filled by position, so reordering the fields in the header shifts these values.
  SpaceListing s{"w1", "main", true, ListingStatus::background, std::nullopt, std::nullopt, false, {}};
  TabListing t{"w1:t1", std::nullopt, "1", true, ListingStatus::idle, {}};
  t.panes.push_back(PaneListing{"w1:p1", "t1", true, "codex", std::nullopt, std::nullopt, std::nullopt, "codex",
                                ListingStatus::working, "/w", "~/w", true, PaneListingKind::chat});
  s.tabs.push_back(t);
  std::string text = json::write(s);
  EXPECT_TRUE(text.starts_with(R"({"id":"w1","label":"main","focused":true,"status":"background","dir":null,"branch":null,"dirty":false,"tabs":[)"))
      << text;
  EXPECT_EQ(json::read<SpaceListing>(text).value(), s);
  AgentListing a{"a", "p", "w1", "main", "1", std::nullopt, "claude", "t", ListingStatus::idle, std::nullopt, true,
                 std::nullopt, {}, Activity(activity::Idle{7, "tests"})};
  std::string at = json::write(a);
  // The match runs through both closing braces, so `activity` must be the last key; the empty
  // `shares` is written as `[]`, not left out.
  EXPECT_NE(at.find(R"("shares":[],"activity":{"state":"idle","since_ms":7,"still":"tests"}})"), std::string::npos) << at;
  EXPECT_EQ(json::read<AgentListing>(at).value(), a);
}

}  // namespace
}  // namespace olva::wexel
