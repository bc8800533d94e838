#include <gtest/gtest.h>

#include "base/json/parse.h"
#include "wexel/events.h"

namespace olva::wexel {
namespace {

base::Result<CoreEvent> decode(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  auto raw = raw_event_from_json(*v);
  if (!raw) return std::unexpected(raw.error());
  return decode_core_event(std::move(*raw));
}

constexpr const char* kTerminal =
    R"({"address":"t1","labels":{},"argv":["sh"],"cwd":"/","state":"live","created_ms":1,"screen":"exact","cols":1,"rows":1})";

TEST(EventRecords, EachTypeReadsItsPayloadOrFailsNamingTheType) {
  struct Case {
    std::string text;
    std::size_t kind;    // index in CoreEvent::Kind when it reads
    std::string error;   // else the whole text
  };
  const std::string t = kTerminal;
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
  auto e = decode(R"({"seq":18446744073709551615,"type":"other","terminal":null,"machine":"m","data":{"a":1}})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->seq, 18446744073709551615u);
  EXPECT_FALSE(e->terminal);
  EXPECT_EQ(e->machine, "m");
  const auto& other = std::get<CoreEvent::Other>(e->kind);
  EXPECT_EQ(other.type, "other");
  EXPECT_TRUE(other.data.is_object());

  auto labels = decode(std::string(R"({"seq":2,"type":"labels","terminal":"t1","data":{"labels":{"b":"1"},"record":)") +
                       kTerminal + "}}");
  ASSERT_TRUE(labels) << labels.error().message;
  const auto& changed = std::get<CoreEvent::LabelsChanged>(labels->kind);
  ASSERT_TRUE(changed.record);
  EXPECT_EQ(changed.record->address, "t1");

  auto ended = decode(R"({"seq":3,"type":"lost","data":{"reason":"Exited"}})");
  ASSERT_TRUE(ended);
  EXPECT_EQ(std::get<CoreEvent::Lost>(ended->kind).ended.reason->text, "Exited");
  auto turn = decode(R"({"seq":3,"type":"turn","data":[4,"thinking"]})");
  ASSERT_TRUE(turn);
  EXPECT_EQ(std::get<CoreEvent::TurnChanged>(turn->kind).turn.state->text, "thinking");
}

}  // namespace
}  // namespace olva::wexel
