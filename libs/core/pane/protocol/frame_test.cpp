/*
 * Pins the JSON form of transcript frames by reading a text and comparing what is written back,
 * byte for byte. Tables of input and expected text drive the strict reader, the lenient reader and
 * the diff tag reader, with failures folded into the same strings as results. The run test shows
 * where leniency stops: a record that holds a strict frame fails as a whole when that frame is
 * bad.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/json/record.h"
#include "core/pane/protocol/conversation_records.h"

namespace olva::core::pane::protocol {
namespace {

// One frame per variant as written, covering every content block, status form and intent.
constexpr std::string_view kFrames[] = {
    R"({"User":{"text":"hi","attachments":["a.png"],"content":[{"Text":{"text":"t"}},{"Image":{"mime":"image/png","data":"AA==","uri":null}},{"Audio":{"mime":"audio/wav","data":"AA=="}},{"Resource":{"uri":"file:///a","mime":null,"text":"x"}},{"Preview":{"name":"a.md","body":{"kind":"markdown","text":"x"}}},{"Link":{"uri":"https://x","name":"x","title":null,"description":"d","mime":null}},{"Unknown":{"kind":"Video"}}],"author":{"id":"1","name":"Ann","picture":null}}})",
    R"({"Agent":{"text":"*a*","html":"<em>a</em>"}})",
    R"({"Content":{"content":{"Terminal":{"terminal_id":"t","output":"ok\n","truncated":false,"exit":{"code":0,"signal":null},"ours":true,"links":[{"start":0,"end":2,"url":"https://x"}]}}}})",
    R"({"Thought":{"text":"hm"}})",
    R"({"Tool":{"id":"c1","title":"Edit a","description":null,"kind":"edit","status":{"other":"queued"},"diffs":[{"path":"a","is_new":true,"added":1,"removed":0,"lines":[{"tag":"Add","old_no":null,"new_no":1,"text":"x"}]}],"content":[],"locations":[{"path":"a","line":3}],"subagent":true,"background":false,"parent":"c0","calls":[{"Tool":{"id":"c2","title":"Read","description":"d","kind":"read","status":"in_progress","diffs":[],"content":[],"locations":[],"subagent":false,"background":true,"parent":"c1","calls":[]}},{"Unknown":{"kind":"Strange"}}]}})",
    R"({"Plan":{"plan_id":"p","label":null,"steps":[{"content":"a","status":"in_progress","priority":"high"},{"content":"b","status":{"other":"blocked"},"priority":{"other":"urgent"}}],"dismissed":true}})",
    R"({"Commands":{"commands":[{"name":"init","description":"d"}]}})",
    R"({"Event":{"text":"Switched to fast"}})",
    R"({"Connection":{"record":{"id":7,"connection":"gh","label":"GitHub","machine":"m","description":null,"access":["repo"],"fields":[],"keys":null,"status":"CredentialsAdded","intent":{"Account":{"org":null,"machine":"m","selected":[{"permission":"repo","value":"rw"}],"account":null}}}}})",
    R"({"Connection":{"record":{"id":8,"connection":"c","label":"l","machine":"m","description":"d","access":[],"fields":["k"],"keys":"K","status":"Set","intent":{"App":{"org":"o","machine":"m","app":"a"}}}}})",
    R"({"Connection":{"record":{"id":9,"connection":"c","label":"l","machine":"m","description":null,"access":[],"fields":[],"keys":null,"status":"SignedOut","intent":{"Agent":{"signing_out":true}}}}})",
    R"({"Connection":{"record":{"id":10,"connection":"c","label":"l","machine":"m","description":null,"access":[],"fields":[],"keys":null,"status":"Pending","intent":{"Secret":{"org":"o","name":"TOKEN"}}}}})",
    R"({"Timestamp":{"at_ms":5,"outcome":"NotConnected"}})",
    R"({"Unknown":{"kind":"Future"}})",
};

// Folds success and failure into one string, so a lenient read that failed would show up in the
// comparison as an "error: " text.
std::string lenient(std::string_view text) {
  auto r = json::read<LenientFrame>(text);
  return r ? json::write(*r) : "error: " + r.error().message;
}

// Holds only because each text in kFrames is already in written form: fields in record order,
// absent optionals spelled as null, defaulted fields present. A row with its fields in another
// order, or with a defaulted field left out, could still be read but would not compare equal.
TEST(TranscriptFrame, EveryVariantRoundTrips) {
  for (std::string_view text : kFrames) {
    auto strict = json::read<Frame>(text);
    // Ends the test at the first unreadable text, since the next line dereferences the result.
    ASSERT_TRUE(strict) << text << ": " << strict.error().message;
    EXPECT_EQ(json::write(*strict), text);
    // A valid frame must pass through the lenient reader unchanged. The Tool row nests
    // {"Unknown":{"kind":"Strange"}}, which is itself a valid frame; if it went through the
    // fallback, its kind would come out as "Unknown" instead of "Strange".
    EXPECT_EQ(lenient(text), text);
  }
}

// An object with two keys is no valid frame, so the first key, Event, becomes the kind. The key ""
// gives an empty kind and not "?", because the object does have a member. A bad diff tag costs the
// whole Tool frame, while "calls":[7] costs just that one call: calls holds lenient frames, diffs
// holds strict records.
TEST(TranscriptFrame, LenientReadingKeepsTheKindName) {
  struct Case {
    // The result is the text written back, so absent optionals appear as null, defaulted fields
    // appear with their defaults, and a key the record does not name, such as "later", is gone.
    std::string_view text, result;
  } cases[] = {
      {R"({"Strange":{"x":1}})", R"({"Unknown":{"kind":"Strange"}})"},
      {R"("User")", R"({"Unknown":{"kind":"User"}})"},
      {R"({"Event":{"text":"a"},"Thought":{"text":"b"}})", R"({"Unknown":{"kind":"Event"}})"},
      {"42", R"({"Unknown":{"kind":"?"}})"},
      {"null", R"({"Unknown":{"kind":"?"}})"},
      {"[]", R"({"Unknown":{"kind":"?"}})"},
      {"{}", R"({"Unknown":{"kind":"?"}})"},
      {R"({"":1})", R"({"Unknown":{"kind":""}})"},
      {R"({"Tool":{"id":"t","title":"x","kind":"browse","diffs":[],"content":[],"locations":[]}})", R"({"Unknown":{"kind":"Tool"}})"},
      {R"({"Tool":{"id":"t","title":"x","content":[],"locations":[]}})", R"({"Unknown":{"kind":"Tool"}})"},
      {R"({"Tool":{"id":"t","title":"x","diffs":[{"path":"a","is_new":false,"added":0,"removed":0,"lines":[{"tag":"Changed","text":"x"}]}],"content":[],"locations":[]}})",
       R"({"Unknown":{"kind":"Tool"}})"},
      {R"({"Tool":{"id":"t","title":"x","diffs":[],"content":[],"locations":[],"calls":[7]}})",
       R"({"Tool":{"id":"t","title":"x","description":null,"kind":null,"status":null,"diffs":[],"content":[],"locations":[],"subagent":false,"background":false,"parent":null,"calls":[{"Unknown":{"kind":"?"}}]}})"},
      {R"({"Plan":{"plan_id":"p","steps":[]}})", R"({"Plan":{"plan_id":"p","label":null,"steps":[],"dismissed":false}})"},
      {R"({"User":{"text":"a","attachments":[],"later":1}})", R"({"User":{"text":"a","attachments":[],"content":[],"author":null}})"},
      {R"({"Content":{"content":{"Terminal":{"terminal_id":"t","output":""}}}})", R"({"Unknown":{"kind":"Content"}})"},
      {R"({"Content":{"content":{"Terminal":{"terminal_id":"t","output":"","truncated":true}}}})",
       R"({"Content":{"content":{"Terminal":{"terminal_id":"t","output":"","truncated":true,"exit":null,"ours":false,"links":[]}}}})"},
      {R"({"Timestamp":{"at_ms":1,"outcome":"Lost"}})", R"({"Unknown":{"kind":"Timestamp"}})"},
      // Positions stand for diff tags too.
      {R"({"Tool":{"id":"t","title":"x","diffs":[{"path":"a","is_new":false,"added":0,"removed":1,"lines":[{"tag":2,"old_no":1,"text":"x"}]}],"content":[],"locations":[]}})",
       R"({"Tool":{"id":"t","title":"x","description":null,"kind":null,"status":null,"diffs":[{"path":"a","is_new":false,"added":0,"removed":1,"lines":[{"tag":"Del","old_no":1,"new_no":null,"text":"x"}]}],"content":[],"locations":[],"subagent":false,"background":false,"parent":null,"calls":[]}})"},
  };
  // A failed row is reported with its input and the loop goes on, so one run shows every broken
  // row.
  for (const auto& c : cases) EXPECT_EQ(lenient(c.text), c.result) << c.text;
}

TEST(TranscriptFrame, ARunNeedsAValidFrame) {
  auto ok = json::read<protocol::Run>(R"({"at":1,"started_ms":2,"frame":{"Event":{"text":"ls"}}})");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_TRUE(std::holds_alternative<frame::Event>(ok->frame));
  // Lenient reading would turn each of these frames into an Unknown one; here the failure reaches
  // the whole run. The bare string "Thought" names a real kind but carries no text field.
  for (std::string_view text : {R"({"at":1,"started_ms":2,"frame":{"Strange":{}}})",
                                R"({"at":1,"started_ms":2,"frame":null})",
                                R"({"at":1,"started_ms":2,"frame":"Thought"})"})
    EXPECT_FALSE(json::read<protocol::Run>(text)) << text;
}

// Positions count from zero in enum order, so 1 reads as Add and 3 is one past Del. Whichever form
// is read, the name is what gets written. Names are matched with their case, so "add" is refused.
TEST(TranscriptFrame, DiffTagsReadByNameOrPosition) {
  struct Case {
    std::string_view text, result;
  } cases[] = {
      {R"("Context")", R"("Context")"},
      {"1", R"("Add")"},
      {R"({"Del":null})", R"("Del")"},
      {"3", "error: invalid value: integer `3`, expected variant index 0 <= i < 3 at line 1 column 1"},
      {"-1", "error: invalid value: integer `-1`, expected variant index 0 <= i < 3 at line 1 column 2"},
      {R"("add")", "error: unknown variant `add`, expected one of `Context`, `Add`, `Del` at line 1 column 5"},
  };
  for (const auto& c : cases) {
    // A tag has no fallback, so the error text is compared too, with its position. The column is
    // that of the value's last character: "add" with its quotes is five characters long, which
    // gives column 5.
    auto r = json::read<DiffTag>(c.text);
    EXPECT_EQ(r ? json::write(*r) : "error: " + r.error().message, c.result) << c.text;
  }
}

}  // namespace
}  // namespace olva::core::pane::protocol
