/*
 * Checks the event decoding at two levels. The EventRecords tests pass single raw events through
 * decode and compare the resulting variant or the exact error text. The EventStreamDecoding tests
 * feed whole lines, built by event_line, to an EventDecoder and watch its items and last_seq,
 * including split lines, repeats, snapshots and lines that fail.
 */
#include <gtest/gtest.h>

#include "base/json/parse.h"
#include "wexel/events.h"

namespace olva::wexel {
namespace {

// Runs the two steps the stream decoder uses, without the line framing. A fault in the raw record
// returns before decode_core_event, so its message lacks the "a `<type>` event" prefix.
base::Result<CoreEvent> decode(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  auto raw = raw_event_from_json(*v);
  if (!raw) return std::unexpected(raw.error());
  return decode_core_event(std::move(*raw));
}

// A terminal record that reads successfully, spliced as text into the "created" and "labels"
// payloads.
constexpr const char* kTerminal =
    R"({"address":"t1","labels":{},"argv":["sh"],"cwd":"/","state":"live","created_ms":1,"screen":"exact","cols":1,"rows":1})";

TEST(EventRecords, EachTypeReadsItsPayloadOrFailsNamingTheType) {
  struct Case {
    std::string text;
    // Counted from 0 in the order of the variant's alternatives, so Created is 0 and Other is 13.
    // Reordering or inserting alternatives shifts these numbers.
    std::size_t kind;    // index in CoreEvent::Kind when it reads
    std::string error;   // else the whole text
  };
  const std::string t = kTerminal;
  // A payload may be an object or an array by position: `[]` reads as an Ended with nothing set
  // and `[true]` as a Keep. `{"turn":2}` may omit the state, but `[2]` fails because the array
  // form needs both positions. Missing `data` acts as null, which "foreground" accepts and
  // "created" refuses. Types match exactly, so "Created" and "title " end up as Other. 2147483648
  // and 65536 are each one above the largest i32 and u16.
  const Case cases[] = {
      {R"({"seq":1,"type":"created","data":)" + t + "}", 0, ""},
      {R"({"seq":1,"type":"created"})", 0,
       "a `created` event the core sent cannot be read: invalid type: null, expected struct Terminal"},
      {R"({"seq":1,"type":"restarted","data":null})", 0,
       "a `restarted` event the core sent cannot be read: invalid type: null, expected struct Terminal"},
      {R"({"seq":1,"type":"lost","data":{}})", 1, ""},
      {R"({"seq":1,"type":"lost"})", 0, "a `lost` event the core sent cannot be read: invalid type: null, expected struct Ended"},
      {R"({"seq":1,"type":"finished","data":[]})", 4, ""},
      {R"({"seq":1,"type":"finished","data":{"reason":1}})", 0,
       "a `finished` event the core sent cannot be read: invalid type: integer `1`, expected a string"},
      {R"({"seq":1,"type":"finished","data":{"exit_code":2147483648}})", 0,
       "a `finished` event the core sent cannot be read: invalid value: integer `2147483648`, expected i32"},
      {R"({"seq":1,"type":"removed","data":"anything"})", 5, ""},
      {R"({"seq":1,"type":"keep","data":{}})", 0, "a `keep` event the core sent cannot be read: missing field `keep`"},
      {R"({"seq":1,"type":"keep","data":[true]})", 3, ""},
      {R"({"seq":1,"type":"keep","data":[true,false]})", 0,
       "a `keep` event the core sent cannot be read: invalid length 2, expected fewer elements in array"},
      {R"({"seq":1,"type":"keep","data":true})", 0,
       "a `keep` event the core sent cannot be read: invalid type: boolean `true`, expected struct Keep"},
      {R"({"seq":1,"type":"title","data":"x"})", 0,
       "a `title` event the core sent cannot be read: invalid type: string \"x\", expected struct Title"},
      {R"({"seq":1,"type":"turn","data":{"turn":2}})", 7, ""},
      {R"({"seq":1,"type":"turn","data":[2]})", 0,
       "a `turn` event the core sent cannot be read: invalid length 1, expected struct Turn with 2 elements"},
      {R"({"seq":1,"type":"size","data":{"cols":65536,"rows":1}})", 0,
       "a `size` event the core sent cannot be read: invalid value: integer `65536`, expected u16"},
      {R"({"seq":1,"type":"status","data":{}})", 6, ""},
      {R"({"seq":1,"type":"status","data":{"reported":null}})", 0,
       "a `status` event the core sent cannot be read: invalid type: null, expected a boolean"},
      {R"({"seq":1,"type":"status","data":{"records":{"a":1}}})", 0,
       "a `status` event the core sent cannot be read: invalid type: integer `1`, expected struct Status"},
      {R"({"seq":1,"type":"labels","data":{}})", 0, "a `labels` event the core sent cannot be read: missing field `labels`"},
      {R"({"seq":1,"type":"labels","data":{"labels":{"a":"1"}}})", 9, ""},
      {R"({"seq":1,"type":"labels","data":{"labels":{"a":1}}})", 0,
       "a `labels` event the core sent cannot be read: invalid type: integer `1`, expected a string"},
      {R"({"seq":1,"type":"foreground"})", 11, ""},
      {R"({"seq":1,"type":"foreground","data":{"pid":1}})", 0,
       "a `foreground` event the core sent cannot be read: missing field `name`"},
      {R"({"seq":1,"type":"doc","data":["olva",3]})", 12, ""},
      {R"({"seq":1,"type":"Created","data":7})", 13, ""},
      {R"({"seq":1,"type":"title ","data":7})", 13, ""},
      {R"({"seq":-1,"type":"doc"})", 0, "invalid value: integer `-1`, expected u64"},
      {R"({"seq":1.0,"type":"doc"})", 0, "invalid type: floating point `1.0`, expected u64"},
      {R"({"seq":"1","type":"doc"})", 0, "invalid type: string \"1\", expected u64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = decode(c.text);
    // A row with an error text expects failure, and its `kind` of 0 is not looked at.
    if (!c.error.empty()) {
      ASSERT_FALSE(e);
      EXPECT_EQ(e.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(e) << e.error().message;
    EXPECT_EQ(e->kind.index(), c.kind);
  }
}

TEST(EventRecords, KeepsWhatTheRawEventCarries) {
  // The seq is 2^64 - 1, the largest 64-bit value; a detour through a double would round it. A
  // null `terminal` reads as absent, the same as a missing one.
  auto e = decode(R"({"seq":18446744073709551615,"type":"other","terminal":null,"machine":"m","data":{"a":1}})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->seq, 18446744073709551615u);
  EXPECT_FALSE(e->terminal);
  EXPECT_EQ(e->machine, "m");
  const auto& other = std::get<CoreEvent::Other>(e->kind);
  EXPECT_EQ(other.type, "other");
  // An unknown type keeps its payload as unparsed JSON instead of failing.
  EXPECT_TRUE(other.data.is_object());

  // With `record` present the whole terminal travels along, and decoding moves it into a box that
  // is null otherwise.
  auto labels = decode(std::string(R"({"seq":2,"type":"labels","terminal":"t1","data":{"labels":{"b":"1"},"record":)") +
                       kTerminal + "}}");
  ASSERT_TRUE(labels) << labels.error().message;
  const auto& changed = std::get<CoreEvent::LabelsChanged>(labels->kind);
  ASSERT_TRUE(changed.record);
  EXPECT_EQ(changed.record->address, "t1");

  auto ended = decode(R"({"seq":3,"type":"lost","data":{"reason":"Exited"}})");
  ASSERT_TRUE(ended);
  // The reason keeps its text as sent, capital letter included.
  EXPECT_EQ(std::get<CoreEvent::Lost>(ended->kind).ended.reason->text, "Exited");
  // The array form fills the fields in declared order: turn 4, then the state.
  auto turn = decode(R"({"seq":3,"type":"turn","data":[4,"thinking"]})");
  ASSERT_TRUE(turn);
  EXPECT_EQ(std::get<CoreEvent::TurnChanged>(turn->kind).turn.state->text, "thinking");
}

}  // namespace
}  // namespace olva::wexel

namespace olva::wexel {
namespace {

// Builds one complete line of the stream, newline included. `data` is inserted unquoted, so it
// must itself be JSON text; the type is not escaped.
std::string event_line(std::uint64_t seq, std::string_view type, std::string_view data) {
  return R"({"jsonrpc":"2.0","method":"event","params":{"seq":)" + std::to_string(seq) + R"(,"type":")" +
         std::string(type) + R"(","terminal":"t1","machine":null,"data":)" + std::string(data) + "}}\n";
}

TEST(EventStreamDecoding, LinesBecomeSnapshotsAndNewerEvents) {
  EventDecoder d;
  // Stands for a stream that has already delivered event 4, so 5 is the first number to pass the
  // filter.
  d.last_seq = 4;
  std::string title = event_line(5, "title", R"({"title":"X"})");
  // Half a line decodes nothing; the rest completes it.
  ASSERT_TRUE(decode_event_message(d, title.substr(0, 20)));
  // The first 20 characters hold no newline, so they wait in the buffer and no error is reported
  // for the incomplete JSON.
  EXPECT_TRUE(d.items.empty());
  ASSERT_TRUE(decode_event_message(d, title.substr(20)));
  ASSERT_EQ(d.items.size(), 1u);
  const auto& ev = std::get<CoreEvent>(d.items[0].item);
  EXPECT_EQ(ev.seq, 5u);
  EXPECT_EQ(ev.terminal, "t1");
  EXPECT_EQ(ev.machine, std::nullopt);
  EXPECT_EQ(std::get<CoreEvent::TitleChanged>(ev.kind).title, "X");
  // The filter has moved on to 5, which is what makes the same line a repeat in the next batch.
  EXPECT_EQ(d.last_seq, 5u);
  // The same line again is a repeat; skipped lines are no error; \r\n is a line end.
  std::string batch = title + "[1,2]\n" + R"({"method":"other"})" "\n" +
                      R"({"jsonrpc":"2.0","method":"missed","params":{"seq":3,"terminals":[]}})" "\r\n" +
                      event_line(4, "removed", "17") + event_line(6, "Removed", R"({"a":1})") +
                      event_line(7, "foreground", "null") + event_line(8, "size", "[120,40]") +
                      event_line(9, "turn", R"({"turn":2,"state":"working"})");
  // Only the items are cleared; the buffer, now empty, and last_seq carry on as they would in a
  // running stream.
  d.items.clear();
  ASSERT_TRUE(decode_event_message(d, batch));
  // Traced from last_seq 5: the title repeats 5 and is dropped, the array and the "other" method
  // are skipped, and the snapshot sets the filter back to 3. Events 4, 6, 7, 8 and 9 then pass,
  // which makes six items with the snapshot. The gap between 4 and 6 is no error.
  ASSERT_EQ(d.items.size(), 6u);
  EXPECT_EQ(std::get<Snapshot>(d.items[0].item).seq, 3u);
  // Its payload was 17, which "removed" ignores.
  EXPECT_TRUE(std::holds_alternative<CoreEvent::Removed>(std::get<CoreEvent>(d.items[1].item).kind))
      << "after a snapshot, events count again from its seq";
  // The capital R makes this an unknown type, not a second removal.
  const auto& other = std::get<CoreEvent::Other>(std::get<CoreEvent>(d.items[2].item).kind);
  EXPECT_EQ(other.type, "Removed");
  // The event arrives although its payload is null; only the foreground inside it is absent.
  EXPECT_FALSE(std::get<CoreEvent::ForegroundChanged>(std::get<CoreEvent>(d.items[3].item).kind).foreground);
  const auto& size = std::get<CoreEvent::Resized>(std::get<CoreEvent>(d.items[4].item).kind).size;
  // By position, the columns come before the rows.
  EXPECT_EQ(size.cols, 120);
  EXPECT_EQ(size.rows, 40);
  EXPECT_EQ(std::get<CoreEvent::TurnChanged>(std::get<CoreEvent>(d.items[5].item).kind).turn.state, StatusState("working"));
  EXPECT_EQ(d.last_seq, 9u);
}

TEST(EventStreamDecoding, AnUnreadableLineStopsTheDecodingThere) {
  struct Case {
    std::string line;
    std::string error;
  };
  // The first row is a blank line, which fails as JSON; the others are valid JSON whose payload
  // does not fit the type. The array `[120]` is too short for a Size. The last row leaves the
  // error empty, so there only the failure itself is checked.
  const Case cases[] = {
      {"\n", "the core said something that cannot be read in `events`: EOF while parsing a value at line 1 column 0"},
      {event_line(10, "size", R"({"cols":80})"),
       "the core said something that cannot be read in `events`: a `size` event the core sent cannot be read: missing "
       "field `rows`"},
      {event_line(10, "size", "[120]"),
       "the core said something that cannot be read in `events`: a `size` event the core sent cannot be read: invalid "
       "length 1, expected struct Size with 2 elements"},
      {event_line(10, "turn", R"({"turn":-1})"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // A fresh decoder has last_seq 0, so event 11 would pass the filter if decoding reached it.
    // The empty item list therefore shows that decoding stopped at the bad line.
    EventDecoder d;
    auto r = decode_event_message(d, c.line + event_line(11, "title", R"({"title":"after"})"));
    ASSERT_FALSE(r);
    if (!c.error.empty()) EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_TRUE(d.items.empty()) << "the line after the bad one is not decoded";
  }
}

}  // namespace
}  // namespace olva::wexel
