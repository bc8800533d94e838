/*
 * Checks how JSON text becomes server records and how request parameters become JSON text. The
 * reading tests parse a literal, pass it through `read_server_record` or one of its named
 * wrappers, and compare either fields or the exact error message, so a change in the wording of an
 * error breaks them. Terminal cases are built by adding members to a fixed minimal object, while
 * the other records are written out whole. The last test goes the other way and compares the
 * written text, which pins key order as well as content.
 */
#include <gtest/gtest.h>

#include "base/json/parse.h"
#include "base/json/write.h"
#include "wexel/records.h"

namespace olva::wexel {
namespace {

// Text that does not parse is recorded as a failure, yet the test goes on with a null value, so a
// typing slip in a literal may also show up as a second, misleading type error.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

// The members without a default in the description of `Terminal`, and no others. The braces are
// left off so that `terminal_with` can append to them.
constexpr const char* kRequired =
    R"("address":"t1","labels":{},"argv":["sh"],"cwd":"/w","state":"live","created_ms":5,"screen":"exact",)"
    R"("cols":80,"rows":24)";

// The extra members come after the required ones. One that names a required key again therefore
// overrides it: with "cols":65536 the text holds cols twice, and the later value is the one
// checked.
std::string terminal_with(std::string_view more) {
  std::string text = "{" + std::string(kRequired);
  if (!more.empty()) text += "," + std::string(more);
  return text + "}";
}

TEST(TerminalRecord, TheNineRequiredFieldsGiveEveryOtherItsDefault) {
  auto t = terminal_from_json(parse(terminal_with("")));
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(t->address, "t1");
  EXPECT_TRUE(t->state.is(word::TerminalState::live));
  // One `||` chain covers the optional fields: it is false only when none of them holds a value.
  // An exit code of 0 would still count as set, since the optional is tested and not its number.
  EXPECT_FALSE(t->name || t->pid || t->exit_code || t->signal || t->reason || t->finished_ms || t->status ||
               t->status_ms || t->parent || t->foreground || t->template_ || t->submit || t->stop ||
               t->paste_gap_ms || t->first_message);
  EXPECT_FALSE(t->keep || t->reported || t->notify || t->die_with_parent || t->rm);
  EXPECT_TRUE(t->identity.empty() && t->title.empty() && t->records.empty());
  EXPECT_EQ(t->turn, 0u);
}

TEST(TerminalRecord, ValuesAreCheckedByTheirFieldsType) {
  struct Case {
    std::string more;
    std::string error;  // empty: reads
  };
  // A default stands in for an absent key, not for null: null is accepted for the optional `name`
  // but refused for `title`, `keep`, `turn` and `records`. The number cases sit on both sides of a
  // type's limit, such as 255 and 256 for the 8-bit `progress`. Nested records may be given by
  // position too: ["idle"] is a whole status because its other five fields have defaults, while a
  // foreground needs all four elements.
  const Case cases[] = {
      {R"("name":null)", ""},
      {R"("title":null)", "invalid type: null, expected a string"},
      {R"("keep":null)", "invalid type: null, expected a boolean"},
      {R"("turn":null)", "invalid type: null, expected u64"},
      {R"("records":null)", "invalid type: null, expected a map"},
      {R"("cols":65535)", ""},
      {R"("cols":65536)", "invalid value: integer `65536`, expected u16"},
      {R"("cols":-1)", "invalid value: integer `-1`, expected u16"},
      {R"("cols":80.0)", "invalid type: floating point `80.0`, expected u16"},
      {R"("pid":4294967295)", ""},
      {R"("pid":-1)", "invalid value: integer `-1`, expected u32"},
      {R"("exit_code":-1)", ""},
      {R"("exit_code":2147483648)", "invalid value: integer `2147483648`, expected i32"},
      {R"("state":1)", "invalid type: integer `1`, expected a string"},
      {R"("labels":{"a":1})", "invalid type: integer `1`, expected a string"},
      {R"("extra":{"x":[1,null]},"more":null)", ""},
      {R"("status":{"state":"blocked","kind":"auth","progress":255})", ""},
      {R"("status":{"state":"blocked","progress":256})", "invalid value: integer `256`, expected u8"},
      {R"("status":{"state":"idle","app":null})", "invalid type: null, expected a string"},
      {R"("foreground":{"pid":-1,"name":"vim","argv":["vim"]})", "missing field `cwd`"},
      {R"("foreground":{"pid":1,"name":"x","argv":[1],"cwd":"/"})", "invalid type: integer `1`, expected a string"},
      {R"("first_message":{"reason":"x"})", "missing field `sent`"},
      {R"("first_message":{"sent":false,"started":null,"turn":null})", ""},
      {R"("first_message":[true,null,null,1,2])", "invalid length 5, expected fewer elements in array"},
      {R"("foreground":[1,"x",[]])", "invalid length 3, expected struct Foreground with 4 elements"},
      {R"("status":[])", "invalid length 0, expected struct Status with 6 elements"},
      {R"("status":["idle"])", ""},
  };
  for (const auto& c : cases) {
    // Names the failing case in the output, since the assertions below are shared by the whole
    // table.
    SCOPED_TRACE(c.more);
    auto t = terminal_from_json(parse(terminal_with(c.more)));
    if (c.error.empty()) EXPECT_TRUE(t) << t.error().message;
    else {
      // Must come before the message is read, because a successful result holds no error. A
      // failure here leaves the test, so later cases are not run.
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().message, c.error);
    }
  }
  // Without argv and rows the first missing one in declaration order is named.
  auto missing = terminal_from_json(parse(R"({"address":"t","labels":{},"cwd":"/","state":"live","created_ms":1,)"
                                          R"("screen":"exact","cols":1})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `argv`");
  // A value that is neither an object nor an array is refused for its type, before any field is
  // looked at.
  EXPECT_EQ(terminal_from_json(parse("\"t1\"")).error().message,
            "invalid type: string \"t1\", expected struct Terminal");
}

// Words are matched with their case, so "Exact" and "Working" are unknown although "exact" and
// "working" are in the name sets. An unknown word is still a successful read.
TEST(TerminalRecord, OpenWordsKeepWhatTheyDoNotKnow) {
  auto t = terminal_from_json(parse(terminal_with(
      R"("reason":"stopped_by_restart","screen":"Exact","status":{"state":"Working","kind":"sudo"},"labels":{"b":"2","a":"1"})")));
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(t->reason->known(), word::EndReason::stopped_by_restart);
  EXPECT_FALSE(t->screen.known());
  EXPECT_EQ(t->screen.text, "Exact");
  EXPECT_FALSE(t->status->state.known());
  EXPECT_EQ(t->status->kind->text, "sudo");
  // The text gives "b" first; the order seen here comes from `std::map`.
  EXPECT_EQ(t->labels.begin()->first, "a") << "labels iterate in key order";
  // An empty string is still a string, so it satisfies the required `state` and is kept as an
  // unknown word.
  auto empty = terminal_from_json(parse(terminal_with(R"("state":"")")));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->state.known());
  EXPECT_EQ(empty->state.text, "");
  // Null leaves an optional word unset, which differs from a word with empty text.
  auto none = terminal_from_json(parse(terminal_with(R"("reason":null)")));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->reason);
}

TEST(TerminalRecord, ARepeatedKeyCountsWithItsLaterValueAtEveryLevel) {
  // The first "title" and the first "a" are numbers, which would be type errors if they were read.
  // Success thus shows that the earlier values are dropped before the types are checked, inside
  // nested objects as well.
  auto t = terminal_from_json(
      parse(terminal_with(R"("title":1,"title":"second","labels":{"a":2,"a":"x"},"status":{"state":"idle","state":"done"})")));
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(t->title, "second");
  EXPECT_EQ(t->labels.at("a"), "x");
  EXPECT_TRUE(t->status->state.is(word::StatusState::done));
}

TEST(TerminalRecord, ThePositionalFormStopsAfterRowsAtTheEarliest) {
  // One element for each field from `address` to `rows` in declaration order, with null for the
  // optional ones. `rows` is the last field without a default, so the seventeen fields after it
  // may be left off.
  std::string sixteen = R"(["t1",null,{},["sh"],"/w",false,"live",null,null,null,null,5,null,"exact",80,24)";
  auto t = terminal_from_json(parse(sixteen + "]"));
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(t->rows, 24);
  EXPECT_TRUE(t->identity.empty());
  // Ends at `cols`, one short of the last required field. The message names the full count of 33,
  // not the minimum of 16.
  auto fifteen = terminal_from_json(parse(R"(["t1",null,{},["sh"],"/w",false,"live",null,null,null,null,5,null,"exact",80])"));
  ASSERT_FALSE(fifteen);
  EXPECT_EQ(fifteen.error().message, "invalid length 15, expected struct Terminal with 33 elements");
  // Positions 16 to 32 hold fields that are not optional too, which refuse null.
  std::string full = sixteen + R"(,"",null,null,{},0,false,"",null,false,false,false,null,null,null,null,null,null)";
  EXPECT_TRUE(terminal_from_json(parse(full + "]")));
  // 16 elements plus the 17 added above fill all 33 positions, so one more is refused; by key, an
  // unknown member would be skipped instead.
  auto longer = terminal_from_json(parse(full + ",1]"));
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().message, "invalid length 34, expected fewer elements in array");
}

TEST(HelloRecord, ReadsItsNineFieldsByKeyOrPosition) {
  const std::string all =
      R"({"generation":1,"version":"0.9","core":{"id":"c","name":"wexel"},"framed":true,"methods":["a"],)"
      R"("features":["framed","Framed","","put_chunks"],"login_session":{"user":1000,"id":2},)"
      R"("keeps_running_after_logout":null,"logout_linger_user":null,"x":[{}]})";
  auto h = hello_from_json(parse(all));
  ASSERT_TRUE(h) << h.error().message;
  // Unknown and empty words stay in the list, so positions match what was sent.
  ASSERT_EQ(h->features.size(), 4u);
  EXPECT_EQ(h->features[0].known(), word::CoreFeature::framed);
  EXPECT_FALSE(h->features[1].known());
  EXPECT_EQ(h->features[1].text, "Framed");
  EXPECT_FALSE(h->features[2].known());
  EXPECT_EQ(h->features[3].known(), word::CoreFeature::put_chunks);
  EXPECT_EQ(h->login_session->user, 1000u);
  EXPECT_FALSE(h->login_session->gui);
  EXPECT_FALSE(h->keeps_running_after_logout);

  struct Case {
    std::string text;
    std::string error;
  };
  // By position six elements are the least, as `features` is the sixth field and the last without
  // a default; ten is one more than the record has. In the same way a login session needs two
  // elements, since just `gui` may be missing.
  const Case cases[] = {
      {R"([1,"v",["c","w"],true,[],[]])", ""},
      {R"([1,"v",["c","w"],true,[]])", "invalid length 5, expected struct Hello with 9 elements"},
      {R"([1,"v",["c","w"],true,[],[],null,null,null,0])", "invalid length 10, expected fewer elements in array"},
      {R"({"generation":1,"version":"v","core":["c","w"],"framed":true,"methods":[]})", "missing field `features`"},
      {R"([4294967295,"v",["c","w"],true,[],[]])", ""},
      {R"([4294967296,"v",["c","w"],true,[],[]])", "invalid value: integer `4294967296`, expected u32"},
      {R"([1.5,"v",["c","w"],true,[],[]])", "invalid type: floating point `1.5`, expected u32"},
      {R"(["1","v",["c","w"],true,[],[]])", "invalid type: string \"1\", expected u32"},
      {R"([1,"v",["c","w"],true,[],[1]])", "invalid type: integer `1`, expected a string"},
      {R"([1,"v",["c","w"],true,[],[],{"id":2}])", "missing field `user`"},
      {R"([1,"v",["c","w"],true,[],[],[2]])", "invalid length 1, expected struct LoginSession with 3 elements"},
      {R"([1,"v",["c","w"],true,[],[],"s"])", "invalid type: string \"s\", expected struct LoginSession"},
      {"null", "invalid type: null, expected struct Hello"},
      {R"({"version":"a","version":"b","generation":1,"core":["c","w"],"framed":false,"methods":[],"features":[]})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = hello_from_json(parse(c.text));
    if (c.error.empty()) EXPECT_TRUE(r) << r.error().message;
    else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  // The table index is fixed: this is the last case, the one that repeats "version". Inserting a
  // case before it means changing the number.
  EXPECT_EQ(hello_from_json(parse(cases[13].text))->version, "b");
}

// Gives empty text when the record reads, so a comparison with "" checks for success. `T` can't be
// deduced and must be named by the caller.
template <class T>
std::string read_error(std::string_view text) {
  auto r = read_server_record<T>(parse(text));
  return r ? std::string() : r.error().message;
}

TEST(ReplyRecords, ReadByTheSharedRules) {
  EXPECT_EQ(read_error<Listing>(R"({"terminals":[]})"), "");
  EXPECT_EQ(read_server_record<Listing>(parse(R"([[],3])"))->hidden_finished, 3u);
  // A defaulted field at the end may be missing by position just as by key.
  EXPECT_EQ(read_server_record<Listing>(parse(R"([[]])"))->hidden_finished, 0u);
  EXPECT_EQ(read_error<Listing>(R"({"hidden_finished":1})"), "missing field `terminals`");
  EXPECT_EQ(read_error<Listing>(R"({"terminals":[],"hidden_finished":null})"), "invalid type: null, expected u64");

  auto read = read_server_record<ReadResult>(parse(R"({"text":"x","complete":true,"how":"Screen","why":"waiting"})"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->how.text, "Screen");
  EXPECT_FALSE(read->how.known());
  // "waiting" is not among the status words, and is kept like any other open text.
  EXPECT_EQ(read->why->text, "waiting");
  EXPECT_FALSE(read_server_record<ReadResult>(parse(R"({"text":"x","complete":true,"how":"screen","why":null})"))->why);
  EXPECT_EQ(read_error<ReadResult>(R"({"text":"x","complete":true,"how":1})"), "invalid type: integer `1`, expected a string");

  EXPECT_TRUE(read_server_record<DocGot>(parse(R"({"version":4})"))->value.is_null());
  // The stored value comes back with "b" still before "a": its members keep their order and are
  // not sorted.
  EXPECT_EQ(json::write(read_server_record<DocGot>(parse(R"({"value":{"b":1,"a":[]},"version":4})"))->value),
            R"({"b":1,"a":[]})");
  EXPECT_EQ(read_error<DocGot>(R"({"value":1})"), "missing field `version`");
  // `value` has a default but stands before the required `version`, so by position it can't be
  // left out: the 7 would be taken as the value and the version would be missing.
  EXPECT_EQ(read_error<DocGot>("[7]"), "invalid length 1, expected struct DocGot with 2 elements");
  EXPECT_EQ(read_server_record<DocGot>(parse(R"([{"x":1},7])"))->version, 7u);

  EXPECT_EQ(read_error<DocSet>(R"({"version":-1})"), "invalid value: integer `-1`, expected u64");
  // The largest unsigned 64-bit number must come through exactly; a detour through a double would
  // round it.
  EXPECT_EQ(read_server_record<DocSet>(parse(R"({"version":18446744073709551615})"))->version, 18446744073709551615u);
  EXPECT_EQ(read_error<Snapshot>(R"({"seq":0,"terminals":[]})"), "");
  // The error of a nested terminal is passed up as it is, without saying which element it came
  // from. `labels` is named because `name`, which comes before it, is optional.
  EXPECT_EQ(read_error<Snapshot>(R"({"seq":0,"terminals":[{"address":"t"}]})"), "missing field `labels`");
  EXPECT_EQ(read_server_record<Removed>(parse(R"({"removed":"gone","x":[1]})"))->removed, "gone");
  EXPECT_EQ(read_error<Removed>(R"(["a","b"])"), "invalid length 2, expected fewer elements in array");
  EXPECT_EQ(read_error<Snapshot>("\"x\""), "invalid type: string \"x\", expected struct Snapshot");
}

TEST(RequestParams, WriteTheirKeysInOrderAndLeaveEmptyOnesOut) {
  auto text = [](const json::Object& o) { return json::write(json::Value(o)); };
  RunParams run;
  EXPECT_EQ(text(run_params_to_json(run)), "{}");
  run.argv = {"sh"};
  EXPECT_EQ(text(run_params_to_json(run)), R"({"argv":["sh"]})");
  run.rm = true;
  // Given as B then A, but written as A then B, because the map sorts its keys.
  run.env = {{"B", "2"}, {"A", "1"}};
  run.parent = "t0";
  run.no_parent = true;
  run.size = Size{80, 24};
  run.line = "ls";
  DisplaySettings display;
  display.bg = "#000";
  display.cell = std::pair<std::uint32_t, std::uint32_t>{8, 16};
  run.display = display;
  // The order follows the record's description and not the assignments above: `rm` was set early
  // and is written last. Flags that are still false, such as `keep`, leave no key, nor do the
  // unset colours inside `display`. The `cell` pair becomes a two-element array.
  EXPECT_EQ(text(run_params_to_json(run)),
            R"({"argv":["sh"],"line":"ls","size":{"cols":80,"rows":24},"display":{"bg":"#000","cell":[8,16]},)"
            R"("env":{"A":"1","B":"2"},"parent":"t0","no_parent":true,"rm":true})");
  // Nothing is skipped here, so a false flag and an empty map are written out, unlike in the other
  // two parameter records.
  EXPECT_EQ(text(list_params_to_json(ListParams{})), R"({"all":false,"labels":{}})");
  SubscribeParams subscribe;
  EXPECT_EQ(text(subscribe_params_to_json(subscribe)), "{}");
  subscribe.docs = {"olva"};
  EXPECT_EQ(text(subscribe_params_to_json(subscribe)), R"({"docs":["olva"]})");
}

}  // namespace
}  // namespace olva::wexel
