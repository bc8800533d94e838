/*
 * Checks the JSON form of conversation events from both sides. The sample list holds one line per
 * variant, which must come back byte for byte, alone and wrapped in a response line. The second
 * table holds inputs that are completed or normalised on reading, and inputs that are refused with
 * an exact message and column. Both go through `round_trip`, which reads an event and writes it
 * again.
 */
#include <gtest/gtest.h>

#include "base/json/record.h"
#include "core/pane/protocol/response_lines.h"

namespace olva::core::pane::protocol {
namespace {

// Every conversation event, as written; each also travels inside a response line.
constexpr std::string_view kEvents[] = {
    R"({"Frame":{"index":3,"frame":{"Thought":{"text":"hm"}}}})",
    R"({"Status":{"status":"Working"}})",
    R"({"Activity":{"activity":{"state":"idle","since_ms":9,"still":null}}})",
    R"({"Aside":{"doing":"Blocked"}})",
    R"({"Options":{"options":[{"id":"olva:general","name":"General","description":null,"kind":"preference","current":"","pending":null,"choices":[],"label":"General","opens":null}]}})",
    R"({"PermissionRequest":{"permission":{"id":7,"title":"Run","kind":"execute","description":null,"asked_by":"Agent","options":[{"id":"1","label":"Allow","kind":"allow_always","approves":true}]}}})",
    R"({"PermissionResolved":{"id":7}})",
    R"({"Agent":{"agent":"claude","session_id":"s","can_fork":true}})",
    R"({"Rewound":{"frames":[{"Event":{"text":"e"}}],"runs":[{"at":0,"started_ms":2,"frame":{"Event":{"text":"ls"}}}]}})",
    R"({"Queued":{"messages":["a"],"attachment_counts":[0]}})",
    R"({"Jobs":{"jobs":[{"terminal_id":"t","tool_call_id":"c","title":"x","output_bytes":0,"killable":false,"ports":[{"address":"::1","port":65535}]}]}})",
    R"({"Run":{"index":0,"run":{"at":1,"started_ms":2,"frame":{"Timestamp":{"at_ms":5,"outcome":"NotConnected"}}}}})",
    R"({"Usage":{"usage":{"used":1,"size":2,"cost":null,"label":"1%","pressure":"Full"}}})",
    R"({"Timing":{"report":{"elapsed_ms":0,"rows":[],"active":[],"tools":[],"segments":[],"detail":"d"}}})",
    R"({"Notice":{"message":"m"}})",
    R"({"SetupRequired":{"failure":{"agent":"a","message":"Sign in.","recovery":"SignIn"}}})",
    R"({"Offer":{"offer":{"id":1,"connection":"gh","label":"GitHub","description":null,"access":["repo"],"machine":"m","dismissed":false,"keys":null,"step":{"Browser":{"url":"https://x","code":null,"paste":true}}}}})",
    R"({"Stderr":{"line":"warn"}})",
    R"("Closing")",
    R"({"Closed":{"reason":"done"}})",
};

// Success and failure both come back as text, so one string comparison covers either. A refused
// input gives "error: " and the reader's message, which can't be mistaken for a written event, as
// those start with a brace or a quote.
std::string round_trip(std::string_view text) {
  auto r = json::read<Update>(text);
  return r ? json::write(*r) : "error: " + r.error().message;
}

TEST(ConversationUpdate, EveryEventRoundTripsInsideAResponse) {
  // One sample for each alternative of `Update`. A new event needs a new sample and a new count
  // here.
  ASSERT_EQ(std::size(kEvents), 20u);
  for (std::size_t i = 0; i < std::size(kEvents); ++i) {
    EXPECT_EQ(round_trip(kEvents[i]), kEvents[i]);
    // Sample `i` must select alternative `i`, so the samples have to stay in the order in which
    // the variant declares its alternatives. Swapping two samples would still pass the text check
    // above but fail here.
    EXPECT_EQ(json::read<Update>(kEvents[i])->index(), i);
    // The event is put unchanged under "update" beside the "type" key, which is how it travels in
    // a response. For "Closing" the inner value is a bare string, not an object.
    std::string line = R"({"type":"update","update":)" + std::string(kEvents[i]) + "}";
    auto r = read_pane_response(line);
    // Stops the test on a refused line, since the result is dereferenced next.
    ASSERT_TRUE(r) << r.error().message;
    // Comparing the exact text also fixes the order of the keys and that empty optionals are
    // written as null, not left out.
    EXPECT_EQ(write_response(*r), line);
  }
}

// Accepted rows show what reading fills in: a missing `can_fork` comes back as false, missing
// `runs` as an empty list. Refused rows also fix the column. 4294967296 is one more than the
// largest `u32`, and its last digit is character 28 of the line, the column reported. With two
// keys in one event the column is 48, the closing brace.
TEST(ConversationUpdate, DefaultsAndRefusals) {
  struct Case {
    std::string_view text, result;
  } cases[] = {
      {R"({"Closing":null})", R"("Closing")"},
      {R"({"Closing":{}})", R"("Closing")"},
      {R"({"Agent":{"agent":"a","session_id":"s"}})", R"({"Agent":{"agent":"a","session_id":"s","can_fork":false}})"},
      {R"({"Rewound":{"frames":[]}})", R"({"Rewound":{"frames":[],"runs":[]}})"},
      // Frames read leniently wherever a transcript carries them; a run's own frame is strict.
      {R"({"Frame":{"index":3,"frame":{"Strange":{"x":1}}}})", R"({"Frame":{"index":3,"frame":{"Unknown":{"kind":"Strange"}}}})"},
      {R"({"Rewound":{"frames":[42,"User",{"Tool":{"id":"t"}}]}})",
       R"({"Rewound":{"frames":[{"Unknown":{"kind":"?"}},{"Unknown":{"kind":"User"}},{"Unknown":{"kind":"Tool"}}],"runs":[]}})"},
      {R"({"Run":{"index":0,"run":{"at":1,"started_ms":2,"frame":null}}})", "error: expected value at line 1 column 56"},
      {R"({"Rewound":{"frames":[],"runs":[{"at":1,"started_ms":2,"frame":{"Strange":{}}}]}})",
       "error: unknown variant `Strange`, expected one of `User`, `Agent`, `Content`, `Thought`, `Tool`, `Plan`, `Commands`, `Event`, `Connection`, `Timestamp`, `Unknown` at line 1 column 73"},
      // The four repairs an agent failure names, in their order.
      {R"({"SetupRequired":{"failure":{"agent":"a","message":"m","recovery":{"Credits":{"organization":"o"}}}}})",
       R"({"SetupRequired":{"failure":{"agent":"a","message":"m","recovery":{"Credits":{"organization":"o"}}}}})"},
      {R"({"SetupRequired":{"failure":{"agent":"a","message":"m","recovery":"Payer"}}})",
       R"({"SetupRequired":{"failure":{"agent":"a","message":"m","recovery":"Payer"}}})"},
      {R"({"SetupRequired":{"failure":{"agent":"a","message":"m","recovery":"Credits"}}})",
       "error: invalid type: unit variant, expected struct variant at line 1 column 75"},
      {R"({"SetupRequired":{"failure":{"agent":"a","message":"m","recovery":"Refund"}}})",
       "error: unknown variant `Refund`, expected one of `SignIn`, `Setup`, `Credits`, `Payer` at line 1 column 74"},
      {R"({"Queued":{"messages":[]}})", R"({"Queued":{"messages":[],"attachment_counts":[]}})"},
      {R"({"Activity":{}})", R"({"Activity":{"activity":null}})"},
      {R"({"Offer":{"offer":null}})", R"({"Offer":{"offer":null}})"},
      {R"({"Aside":{"future":1}})", R"({"Aside":{"doing":null}})"},
      {R"({"PermissionRequest":{"permission":{"id":1,"title":"t","kind":"read","asked_by":{"Subagent":{}},"options":[]}}})",
       R"({"PermissionRequest":{"permission":{"id":1,"title":"t","kind":"read","description":null,"asked_by":{"Subagent":{"title":null}},"options":[]}}})"},
      {R"({"status":{"status":"Working"}})", "error: unknown variant `status`, expected one of `Frame`, `Status`, `Activity`, `Aside`, `Options`, `PermissionRequest`, `PermissionResolved`, `Agent`, `Rewound`, `Queued`, `Jobs`, `Run`, `Usage`, `Timing`, `Notice`, `SetupRequired`, `Offer`, `Stderr`, `Closing`, `Closed` at line 1 column 9"},
      {R"({"Notice":{"message":"a"},"Stderr":{"line":"b"}})", "error: invalid value: map, expected map with a single key at line 1 column 48"},
      {R"("Notice")", "error: invalid type: unit variant, expected struct variant at line 1 column 8"},
      {R"({"Frame":{"index":4294967296,"frame":{}}})", "error: invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {R"({"Status":{"status":"Paused"}})", "error: unknown variant `Paused`, expected one of `Starting`, `Idle`, `Working`, `Stopping`, `Blocked`, `Ended` at line 1 column 28"},
      {R"({"Usage":{"usage":{"used":1,"size":2,"label":"l","pressure":"Hot"}}})", "error: unknown variant `Hot`, expected one of `Calm`, `Warm`, `Full` at line 1 column 65"},
  };
  // A failed row doesn't stop the loop; the input is printed with it, because the rows have no
  // names.
  for (const auto& c : cases) EXPECT_EQ(round_trip(c.text), c.result) << c.text;
}

}  // namespace
}  // namespace olva::core::pane::protocol
