// The record layer: readers' texts and positions, the three tagging styles, defaults, skip-when-empty.
#include <gtest/gtest.h>

#include <map>

#include "base/json/record.h"

namespace olva::base::json::testing {

// Checks how C++ types are read from JSON and written back, including the exact wording and
// position of failures. Each type is followed by the macro that describes it: enums as name sets,
// structs as records, structs derived from std::variant as unions. The tests are mostly tables: a
// text is read as one of the types, and the error message or the value written again is compared
// with an expected string. Helpers such as read_error fold both outcomes into one string. Types
// needed by a later group of tests stand just before that group.
enum class Signal { term, kill };
OLVA_JSON_ENUM(Signal, "term", "kill")

enum class EntryKind { file, markdown, view, directory };
// With more than two names, an unknown one is answered by "expected one of" and the list in this
// order; the two names of Signal are joined by "or" instead.
OLVA_JSON_ENUM(EntryKind, "file", "markdown", "view", "directory")

enum class Tone { calm, warm, hot };
// by_position lets a number select the enumerator as well, counted from 0 in the order of the
// names, so 1 reads as Warm. The value is still written by name.
OLVA_JSON_ENUM_STYLED(Tone, enum_style().by_position(), "Calm", "Warm", "Hot")
enum class Shape { round, square, other };
// unknown_as turns a name outside the list into other instead of failing. It covers names, not
// positions: 3 is still refused, as the range is 0 to 2.
OLVA_JSON_ENUM_STYLED(Shape, enum_style().by_position().unknown_as(Shape::other), "round", "square", "other")

struct Begin {
  std::string name;
  std::uint64_t size = 0;
};
OLVA_JSON_RECORD(Begin, name, size)
struct Label {
  std::string text;
};
// A newtype has no object of its own: a Label holding x is written as the bare string "x".
OLVA_JSON_NEWTYPE(Label, text)
struct Cancel {};
OLVA_JSON_RECORD(Cancel)

/// An externally tagged union: a unit, a struct and a newtype variant.
struct Transfer : std::variant<Begin, Label, Cancel> {
  using variant::variant;
};
// The wrapping key is the type name as spelled, so a Begin is written under the key "Begin";
// Cancel, having no fields, is the plain string "Cancel".
OLVA_JSON_UNION(Transfer, externally_tagged())

struct WriteFile {
  std::string path;
  std::string original;
  std::string text;
};
OLVA_JSON_RECORD(WriteFile, path, original, text)
struct ReadEncrypted {
  std::string path;
};
OLVA_JSON_RECORD(ReadEncrypted, path)
struct Older {
  std::uint32_t before = 0;
  std::uint32_t count = 0;
};
OLVA_JSON_RECORD(Older, before, count)
struct Quit {
  std::optional<std::string> reason;
  bool replaced = false;
};
// reason may be missing from an object but not from an array, since it has no defaulted flag;
// replaced may be left off both. A false replaced counts as empty and isn't written.
OLVA_JSON_RECORD(Quit, reason, (replaced, defaulted | skip_empty))
struct PreviewFile {
  std::optional<std::string> path;
  std::optional<std::uint64_t> restore_at;
};
// Both may be left off an array. When empty, path is still written as null, while restore_at
// disappears because of skip_empty.
OLVA_JSON_RECORD(PreviewFile, (path, defaulted), (restore_at, defaulted | skip_empty))
struct KillTerminal {
  std::string terminal_id;
  Signal signal = Signal::term;
};
OLVA_JSON_RECORD(KillTerminal, terminal_id, signal)
struct CreateEntry {
  std::string path;
  EntryKind kind = EntryKind::file;
};
OLVA_JSON_RECORD(CreateEntry, path, kind)
struct Job {
  std::uint64_t id = 0;
  bool killable = false;
  std::vector<std::string> ports;
  // The initializer is also the value that a missing limit takes, because the record below marks
  // it defaulted; changing 10 here changes what such input reads as.
  std::uint32_t limit = 10;
};
// Its texts call a null "unit value", in what it holds too.
OLVA_JSON_RECORD_STYLED(Job, record_style().says_unit_value(), id, killable, ports, (limit, defaulted))
struct Upload {
  Transfer transfer;
};
OLVA_JSON_RECORD(Upload, transfer)

/// An internally tagged union in the pane request's shape.
struct Request : std::variant<WriteFile, ReadEncrypted, Older, Quit, Cancel, PreviewFile, KillTerminal, CreateEntry,
                              Job, Upload> {
  using variant::variant;
};
// Tags are the type names in lower case with underscores, so ReadEncrypted is read_encrypted, and
// the tag stands inside the object beside the variant's own fields. In array form it is the first
// element and is left out when the rest is counted.
OLVA_JSON_UNION(Request, internally_tagged("type"))

/// An internally tagged union in the pane response's shape: read as a whole line, the failures of
/// its variants' fields carry no position.
struct Reply : std::variant<Older, Cancel> {
  using variant::variant;
};
OLVA_JSON_UNION(Reply, internally_tagged("type").unplaced_field_failures())
struct Envelope {
  Reply reply;
};
OLVA_JSON_RECORD(Envelope, reply)

struct Package {
  std::string source;
  std::vector<std::string> names;
};
// deny_unknown refuses keys outside the list; as_document lets a repeated key replace the earlier
// one, where a plain record reports a duplicate.
OLVA_JSON_RECORD_STYLED(Package, record_style().deny_unknown().as_document(), source, names)

template <class T>
std::string read_error(std::string_view text) {
  auto r = read<T>(text);
  // A successful read comes back as "ok: " plus the value written again, so one table can hold
  // accepted and refused texts, and a text accepted by mistake shows what it became.
  if (r) return "ok: " + write(*r);
  EXPECT_EQ(r.error().kind, ErrorKind::parse);
  return r.error().message;
}
std::string read_error(std::string_view text) { return read_error<Request>(text); }

/// As read_error, from a value handed in (no position, and no text to look at).
template <class T>
std::string read_value_error(std::string_view text) {
  // The parse result is dereferenced at once, so the text has to be valid JSON; the failures shown
  // here are those of the record layer alone.
  auto r = read<T>(*parse(text));
  return r ? "ok: " + write(*r) : r.error().message;
}

// How a float is written in a message is not fixed: "{f}" in an expected text stands for any digits.
bool same_text(std::string_view got, std::string_view want) {
  auto at = want.find("{f}");
  if (at == std::string_view::npos) return got == want;
  // The text around the marker must match at both ends, with at least one character in its place.
  // If want is {f} between two quote marks, 5 characters, then 1.5 between the same marks passes
  // with 5 + 3 > 5, while the two marks alone fail with 2 + 3 > 5. The size test also keeps prefix
  // and suffix from overlapping in got.
  return got.size() + 3 > want.size() && got.starts_with(want.substr(0, at)) && got.ends_with(want.substr(at + 3));
}

// Columns count from 1 and mark the last character of what failed: the closing quote of a repeated
// key, the last digit of a number, the closing bracket of a container. In the first row
// {"type":"older", takes 16 columns and "before":1, another 11, so the second "before" ends at 27
// + 8 = 35. A missing field is placed at the closing bracket, since until then it could still have
// come. The text reader's "expected value" differs and points to the first character of the value.
TEST(JsonRecord, EveryReaderTextWithItsPosition) {
  struct Case {
    std::string_view text;
    std::string_view error;
    // The reader is part of the row: without one the text is read as a Request, and a row may name
    // another type, or read_value_error, to show how the same text fares there.
    std::string (*reader)(std::string_view) = &read_error<Request>;
  } cases[] = {
      // Object form: duplicates before their value is read, the first missing field in order.
      {R"({"type":"older","before":1,"before":"x"})", "duplicate field `before` at line 1 column 35"},
      {R"({"type":"older","count":1})", "missing field `before` at line 1 column 26"},
      {R"({"type":"write_file","text":"t"})", "missing field `path` at line 1 column 32"},
      {R"({"type":"older","before":1,"count":"x","count":2})", "invalid type: string \"x\", expected u32 at line 1 column 38"},
      // Array form: too short (the first missing field's position), one-field wording, too long.
      {R"(["write_file","p"])", "invalid length 1, expected struct variant Request::WriteFile with 3 elements at line 1 column 18"},
      {R"(["read_encrypted"])", "invalid length 0, expected struct variant Request::ReadEncrypted with 1 element at line 1 column 18"},
      {R"(["older",1,2,3])", "invalid length 3, expected 2 elements in sequence at line 1 column 15"},
      {R"(["read_encrypted","p","q"])", "invalid length 2, expected 1 element in sequence at line 1 column 26"},
      // Optional: the element must be there in the array form; defaulted ones may be left off.
      {R"(["quit"])", "invalid length 0, expected struct variant Request::Quit with 2 elements at line 1 column 8"},
      // What was found, for each JSON type, and what the field takes.
      {R"({"type":"read_encrypted","path":null})", "invalid type: null, expected a string at line 1 column 36"},
      {R"({"type":"read_encrypted","path":7})", "invalid type: integer `7`, expected a string at line 1 column 33"},
      {R"({"type":"read_encrypted","path":-7})", "invalid type: integer `-7`, expected a string at line 1 column 34"},
      {R"({"type":"read_encrypted","path":1.5})", "invalid type: floating point `{f}`, expected a string at line 1 column 35"},
      {R"({"type":"read_encrypted","path":true})", "invalid type: boolean `true`, expected a string at line 1 column 36"},
      {R"({"type":"read_encrypted","path":[]})", "invalid type: sequence, expected a string at line 1 column 34"},
      {R"({"type":"read_encrypted","path":{}})", "invalid type: map, expected a string at line 1 column 34"},
      {R"({"type":"job","id":1,"killable":"yes","ports":[]})", "invalid type: string \"yes\", expected a boolean at line 1 column 37"},
      {R"({"type":"job","id":1,"killable":true,"ports":"80"})", "invalid type: string \"80\", expected a sequence at line 1 column 49"},
      {R"({"type":"job","id":1,"killable":true,"ports":[80]})", "invalid type: integer `80`, expected a string at line 1 column 48"},
      {R"({"type":"job","id":"1"})", "invalid type: string \"1\", expected u64 at line 1 column 22"},
      // The string found is shown with its escapes: controls, C1 controls and invisible format
      // characters never reach a terminal as they are.
      {R"({"type":"job","id":"\t\"\u0085\u200b\u001f"})",
       R"(invalid type: string "\t\"\u{85}\u{200b}\u{1f}", expected u64 at line 1 column 43)"},
      // Null by the name a record gives it: "null" unless it says "unit value", as Job does, for
      // what it holds too.
      {R"({"type":"job","id":1,"killable":true,"ports":[],"limit":null})", "invalid type: unit value, expected u32 at line 1 column 60"},
      {R"({"type":"job","id":1,"killable":true,"ports":[null]})", "invalid type: unit value, expected a string at line 1 column 50"},
      {R"({"type":"job","id":null})", "invalid type: unit value, expected u64 at line 1 column 23"},
      {R"({"type":"older","before":null})", "invalid type: null, expected u32 at line 1 column 29"},
      {R"({"type":"quit","replaced":null})", "invalid type: null, expected a boolean at line 1 column 30"},
      {"null", "invalid type: null, expected internally tagged enum Request at line 1 column 4"},
      // Unsigned ranges; a fraction or an exponent is no integer.
      {R"({"type":"older","before":-1,"count":5})", "invalid value: integer `-1`, expected u32 at line 1 column 27"},
      {R"({"type":"older","before":4294967296,"count":5})", "invalid value: integer `4294967296`, expected u32 at line 1 column 35"},
      {R"({"type":"older","before":1.0,"count":5})", "invalid type: floating point `{f}`, expected u32 at line 1 column 28"},
      {R"({"type":"older","before":1e2,"count":5})", "invalid type: floating point `{f}`, expected u32 at line 1 column 28"},
      {R"({"type":"job","id":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 21"},
      {R"({"type":"job","id":18446744073709551616})", "invalid type: floating point `{f}`, expected u64 at line 1 column 39"},
      // Name sets: plain string, the one-key-object form and their refusals. A variant reads its
      // fields from what the tag reader stored, so a number is a wrong type there; straight from
      // the text (or a value neither string nor object in it) the text reader finds no value at
      // its first byte; from a value handed in it is a wrong type again.
      {R"({"type":"kill_terminal","terminal_id":"t","signal":3})", "invalid type: integer `3`, expected string or map at line 1 column 52"},
      {R"({"terminal_id":"t","signal":3})", "expected value at line 1 column 29", &read_error<KillTerminal>},
      {"{\"terminal_id\":\"t\",\n \"signal\": [1, 2]}", "expected value at line 2 column 12", &read_error<KillTerminal>},
      {R"({"terminal_id":"t","signal":null})", "expected value at line 1 column 29", &read_error<KillTerminal>},
      {R"({"terminal_id":"t","signal":{"kill":null}})", R"(ok: {"terminal_id":"t","signal":"kill"})", &read_error<KillTerminal>},
      {R"({"terminal_id":"t","signal":3})", "invalid type: integer `3`, expected string or map", &read_value_error<KillTerminal>},
      {R"({"transfer":true})", "expected value at line 1 column 13", &read_error<Upload>},
      {R"({"transfer":true})", "invalid type: boolean `true`, expected string or map", &read_value_error<Upload>},
      {R"({"type":"kill_terminal","terminal_id":"t","signal":{}})", "invalid value: map, expected map with a single key at line 1 column 53"},
      {R"({"type":"kill_terminal","terminal_id":"t","signal":{"term":null,"kill":null}})", "invalid value: map, expected map with a single key at line 1 column 76"},
      {R"({"type":"kill_terminal","terminal_id":"t","signal":"hup"})", "unknown variant `hup`, expected `term` or `kill` at line 1 column 56"},
      {R"({"type":"kill_terminal","terminal_id":"t","signal":"Term"})", "unknown variant `Term`, expected `term` or `kill` at line 1 column 57"},
      {R"({"type":"kill_terminal","terminal_id":"t","signal":{"hup":null}})", "unknown variant `hup`, expected `term` or `kill` at line 1 column 57"},
      {R"({"type":"kill_terminal","terminal_id":"t","signal":{"term":1}})", "invalid type: integer `1`, expected unit at line 1 column 60"},
      {R"({"type":"create_entry","path":"x","kind":"note"})", "unknown variant `note`, expected one of `file`, `markdown`, `view`, `directory` at line 1 column 47"},
      {R"({"type":"upload","transfer":"Begin"})", "invalid type: unit variant, expected struct variant at line 1 column 35"},
      {R"({"type":"upload","transfer":"Label"})", "invalid type: unit variant, expected newtype variant at line 1 column 35"},
      {R"({"type":"upload","transfer":{"Begin":"x"}})", "invalid type: string \"x\", expected struct variant at line 1 column 40"},
      {R"({"type":"upload","transfer":{"Begin":["n"]}})", "invalid length 1, expected struct variant Transfer::Begin with 2 elements at line 1 column 42"},
      // The union itself: tag missing, repeated, unknown (case counts), not a string, wrong JSON type.
      {R"({"before":1})", "missing field `type` at line 1 column 12"},
      {R"({"type":"cancel","type":"cancel"})", "duplicate field `type` at line 1 column 23"},
      {R"({"type":"Cancel"})", "unknown variant `Cancel`, expected one of `write_file`, `read_encrypted`, `older`, `quit`, `cancel`, `preview_file`, `kill_terminal`, `create_entry`, `job`, `upload` at line 1 column 16"},
      {R"({"type":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {R"("cancel")", "invalid type: string \"cancel\", expected internally tagged enum Request at line 1 column 8"},
      {R"([])", "missing field `type` at line 1 column 2"},
      // Errors deeper down keep the position of the value that failed; document errors stay first.
      {"{\"type\":\"job\",\n \"id\":1,\"killable\":true,\n \"ports\":[\"a\",\n  false]}", "invalid type: boolean `false`, expected a string at line 4 column 7"},
      {R"({"type":"older","before":1,"count":2} x)", "trailing characters at line 1 column 39"},
      // A union that places no failure of its variants' fields, read as the whole text: the tag's
      // failures keep their position; read inside a record, everything keeps it.
      {R"({"type":"older","before":1})", "missing field `count`", &read_error<Reply>},
      {R"({"type":"older","before":"1","count":2})", "invalid type: string \"1\", expected u32", &read_error<Reply>},
      {R"(["older",1])", "invalid length 1, expected struct variant Reply::Older with 2 elements", &read_error<Reply>},
      {R"(["older",1,2,3])", "invalid length 3, expected 2 elements in sequence", &read_error<Reply>},
      {R"({"type":"olde"})", "unknown variant `olde`, expected `older` or `cancel` at line 1 column 14", &read_error<Reply>},
      {R"({"before":1})", "missing field `type` at line 1 column 12", &read_error<Reply>},
      {R"([7])", "invalid type: integer `7`, expected variant identifier at line 1 column 2", &read_error<Reply>},
      {R"("older")", "invalid type: string \"older\", expected internally tagged enum Reply at line 1 column 7", &read_error<Reply>},
      {R"({"type":"older","before":1,"count":2} x)", "trailing characters at line 1 column 39", &read_error<Reply>},
      {R"({"reply":{"type":"older","before":1}})", "missing field `count` at line 1 column 36", &read_error<Envelope>},
      // Read as from a document, a repeated key keeps its last value: the first is never read.
      {R"({"source":5,"names":[],"source":"s"})", R"(ok: {"source":"s","names":[]})", &read_error<Package>},
      {R"({"names":[1],"source":"s","names":["n"]})", R"(ok: {"source":"s","names":["n"]})", &read_error<Package>},
      {R"({"source":"s","names":[],"source":5})", "invalid type: integer `5`, expected a string at line 1 column 35", &read_error<Package>},
  };
  for (const auto& c : cases) {
    std::string got = c.reader(c.text);
    // EXPECT instead of ASSERT, so one wrong row doesn't hide the rows after it.
    EXPECT_TRUE(same_text(got, c.error)) << c.text << "\n  got:  " << got << "\n  want: " << c.error;
  }
}

TEST(JsonRecord, PresenceWordsAndDefaults) {
  struct Case {
    std::string_view text;
    std::string_view written;
  } cases[] = {
      // Optional: absent or null is none, written as null; the defaulted bool is left out when false.
      {R"({"type":"quit"})", R"({"type":"quit","reason":null})"},
      {R"({"type":"quit","reason":null,"replaced":true})", R"({"type":"quit","reason":null,"replaced":true})"},
      {R"(["quit",null])", R"({"type":"quit","reason":null})"},
      {R"(["quit","r",true])", R"({"type":"quit","reason":"r","replaced":true})"},
      // Optional default none: may be left off the array's end; skip-when-empty leaves it out.
      {R"(["preview_file"])", R"({"type":"preview_file","path":null})"},
      {R"({"type":"preview_file","restore_at":5})", R"({"type":"preview_file","path":null,"restore_at":5})"},
      // Defaulted with a stated value; unknown keys skipped unseen; tag anywhere among the keys.
      {R"({"ports":["a"],"x":{"deep":[1,2]},"killable":false,"id":7,"type":"job"})", R"({"type":"job","id":7,"killable":false,"ports":["a"],"limit":10})"},
      {R"(["job",7,true,[],3])", R"({"type":"job","id":7,"killable":true,"ports":[],"limit":3})"},
      // Unit variants accept and drop further keys.
      {R"({"type":"cancel","extra":1})", R"({"type":"cancel"})"},
      {R"(["cancel"])", R"({"type":"cancel"})"},
      // Name sets read from the one-key-object form too, and write as the plain name.
      {R"({"type":"kill_terminal","terminal_id":"t","signal":{"kill":{}}})", R"({"type":"kill_terminal","terminal_id":"t","signal":"kill"})"},
      {R"({"type":"upload","transfer":"Cancel"})", R"({"type":"upload","transfer":"Cancel"})"},
      {R"({"type":"upload","transfer":{"Cancel":null}})", R"({"type":"upload","transfer":"Cancel"})"},
      {R"({"type":"upload","transfer":{"Label":"x"}})", R"({"type":"upload","transfer":{"Label":"x"}})"},
      {R"({"type":"upload","transfer":{"Begin":{"size":2,"name":"n"}}})", R"({"type":"upload","transfer":{"Begin":{"name":"n","size":2}}})"},
      {R"({"type":"upload","transfer":{"Begin":["n",2]}})", R"({"type":"upload","transfer":{"Begin":{"name":"n","size":2}}})"},
  };
  // read_error puts "ok: " before a value it could read, so a text that is refused fails here with
  // its message in view.
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), "ok: " + std::string(c.written)) << c.text;
}

TEST(JsonRecord, ValuesReadWithoutPositionAndToValueMatchesText) {
  Request r = Job{3, true, {"80", "443"}, 10};
  // to_value has to give the same tree as parsing the written text does; otherwise code that takes
  // one path would see other data than code that takes the other.
  Value v = to_value(r);
  EXPECT_EQ(v, *parse(write(r)));
  EXPECT_EQ(v.as_object().members().front().key, "type");
  auto back = read<Request>(v);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<Job>(*back).ports.size(), 2u);

  std::string_view text = R"({"type":"older","before":1})";
  // The text is handed over as a Value here, so the message ends after the field's name: the
  // reader has no text in which to find the place.
  auto bad = read<Request>(*parse(text));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "missing field `count`");
  // One parse serving a reader keeps the position when the text is given.
  Value doc = *parse(text);
  // The text has to be the one doc was parsed from, as the column refers to it: 16 characters for
  // {"type":"older", and 10 for "before":1 put the closing brace at 27.
  bad = read<Request>(doc, text);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "missing field `count` at line 1 column 27");
}

TEST(JsonRecord, WritesMembersIntoAnOpenObjectAndPretty) {
  std::string line;
  Writer w(line);
  // write_members below adds the tag and the fields but no braces, so the caller opens and closes
  // the object itself.
  w.begin_object();
  w.key("olva_version");
  w.string("0.1.124");
  write_members(Request(Older{1, 2}), w);
  w.end_object();
  EXPECT_EQ(line, R"({"olva_version":"0.1.124","type":"older","before":1,"count":2})");

  EXPECT_EQ(write_pretty(Request(Job{1, false, {}, 10})),
            "{\n  \"type\": \"job\",\n  \"id\": 1,\n  \"killable\": false,\n  \"ports\": [],\n  \"limit\": 10\n}");
}

// ---- other shapes: renames, named records, adjacent tags, integer widths, maps ----

struct Looked {
  std::string id;
  std::optional<std::string> label;
  // Bytes are an array of numbers in JSON, not a string, and each element is held to the range 0
  // to 255.
  std::vector<std::uint8_t> public_key;
  std::int64_t at = 0;
  double score = 0;
  std::map<std::string, std::int32_t> counts;
  Value extra;
};
// DeviceLookup replaces the type name in messages, and device_id replaces the member name in JSON,
// so a key "id" doesn't fill the field. In array form the first five fields are needed; the two
// defaulted ones may be left off, though an array that is too short is still told that 7 elements
// are expected.
OLVA_JSON_RECORD_NAMED(Looked, "DeviceLookup", (id, rename("device_id")), label, public_key, at, score,
                       (counts, defaulted | skip_empty), (extra, defaulted | skip_empty))

struct Theme {
  std::string name;
};
OLVA_JSON_RECORD(Theme, name)
struct Volume {
  std::uint8_t level = 0;
};
OLVA_JSON_NEWTYPE(Volume, level)
struct Computer {};
OLVA_JSON_RECORD(Computer)
/// An adjacently tagged union, its names listed.
struct Change : std::variant<Theme, Volume, Computer> {
  using variant::variant;
};
// The names belong to the variants by position and replace the ones made from the type names,
// which is how Computer becomes computer_control. Their order has to follow the order in the
// std::variant.
OLVA_JSON_UNION_NAMES(Change, adjacently_tagged("setting", "value"), "theme", "volume", "computer_control")

struct Holder : std::variant<Theme, Computer> {
  using variant::variant;
};
// named changes the name used in messages, not the JSON. with_indexes lets a number stand for the
// tag: 0 for Theme, 1 for Computer.
OLVA_JSON_UNION(Holder, internally_tagged("kind").named("Owner").with_indexes().says_unit_value())

TEST(JsonRecord, RenamedFieldsNamedRecordsAndIntegerWidths) {
  auto ok = read<Looked>(R"({"device_id":"d","label":null,"public_key":[0,255],"at":-5,"score":3,"counts":{"a":-1,"a":2}})");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->id, "d");
  EXPECT_EQ(ok->public_key, (std::vector<std::uint8_t>{0, 255}));
  EXPECT_EQ(ok->score, 3.0);            // a float field takes an integer
  EXPECT_EQ(ok->counts.at("a"), 2);     // a map keeps a repeated key's last value
  // score came in as 3 and goes out as 3.0: a whole double is still written with a fraction. extra
  // was not given and is left out.
  EXPECT_EQ(write(*ok), R"({"device_id":"d","label":null,"public_key":[0,255],"at":-5,"score":3.0,"counts":{"a":2}})");

  // The refused integers are the first ones past each type's top: 256 for u8, 2147483648 (2^31)
  // for i32 and 9223372036854775808 (2^63) for i64. The 256 follows 11 characters, so its last
  // digit is at column 14.
  struct Case {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {R"(["d"])", "invalid length 1, expected struct DeviceLookup with 7 elements at line 1 column 5"},
      {R"({"id":"d"})", "missing field `device_id` at line 1 column 10"},
      {R"(["d",null,[256],0,0])", "invalid value: integer `256`, expected u8 at line 1 column 14"},
      {R"(["d",null,[],9223372036854775808,0])", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 32"},
      {R"(["d",null,[],0,"x"])", "invalid type: string \"x\", expected f64 at line 1 column 18"},
      {R"(["d",null,[],0,0,{"a":2147483648}])", "invalid value: integer `2147483648`, expected i32 at line 1 column 32"},
      {R"(["d",null,[],0,0,[]])", "invalid type: sequence, expected a map at line 1 column 19"},
      {R"(7)", "invalid type: integer `7`, expected struct DeviceLookup at line 1 column 1"},
  };
  using Pairs = std::vector<std::pair<std::string, std::uint32_t>>;
  // A pair is an array of exactly two elements; the message speaks of a tuple when it is too short
  // and of a sequence when it is too long.
  auto pairs = read<Pairs>(R"([["a",1],["b",2]])");
  ASSERT_TRUE(pairs);
  EXPECT_EQ(write(*pairs), R"([["a",1],["b",2]])");
  EXPECT_EQ(read<Pairs>(R"([["a"]])").error().message, "invalid length 1, expected a tuple of size 2 at line 1 column 6");
  EXPECT_EQ(read<Pairs>(R"([["a",1,2]])").error().message, "invalid length 3, expected 2 elements in sequence at line 1 column 10");
  EXPECT_EQ(read<Pairs>(R"([{}])").error().message, "invalid type: map, expected a tuple of size 2 at line 1 column 3");
  // A 32-bit float field refuses what would become infinity.
  EXPECT_TRUE(same_text(read<float>("1e39").error().message, "invalid value: floating point `{f}`, expected f32 at line 1 column 4"));
  // As a double this lies slightly above the largest float, yet it rounds to that float, so it has
  // to be accepted. A plain comparison with the largest float would refuse it.
  ASSERT_TRUE(read<float>("3.4028235e38"));
  EXPECT_EQ(*read<float>("3.4028235e38"), 3.4028235e38f);

  for (const auto& c : cases) {
    auto r = read<Looked>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.error) << c.text;
  }
}

struct Strict {
  std::string id;
};
// Without as_document a repeated key is an error here, unlike in Package. StrictOne is the name
// that messages use.
OLVA_JSON_RECORD_STYLED(Strict, record_style("StrictOne").deny_unknown(), id)
/// A union whose variants refuse unknown keys: the tag is never one of them.
struct Strictly : std::variant<Strict> {
  using variant::variant;
};
OLVA_JSON_UNION(Strictly, internally_tagged("kind"))

TEST(JsonRecord, UnknownKeysRefusedAndDocumentRules) {
  // Both keys are repeated, in mixed order. The second names array replaces the first and isn't
  // appended to it, which leaves one element.
  auto p = read<Package>(R"({"source":"a","names":["x","y"],"names":["z"],"source":"b"})");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->source, "b");  // the last of a repeated key
  EXPECT_EQ(p->names, std::vector<std::string>{"z"});
  // The tag has to be set aside before Strict checks its keys; otherwise deny_unknown would refuse
  // each object that carries kind.
  EXPECT_TRUE(read<Strictly>(R"({"kind":"strict","id":"i"})"));

  struct Case {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {R"({"source":"a","name":"n"})", "unknown field `name`, expected `source` or `names` at line 1 column 20"},
      {R"(["a",[],3])", "invalid length 3, expected fewer elements in array at line 1 column 10"},
      {R"(["a"])", "invalid length 1, expected struct Package with 2 elements at line 1 column 5"},
  };
  for (const auto& c : cases) {
    auto r = read<Package>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.error) << c.text;
  }
  // The expected list names id alone and not the tag. The column counts from the start of the
  // whole object: 17 characters for {"kind":"strict", then 9 for "id":"i", and 3 for "x" give 29.
  auto r = read<Strictly>(R"({"kind":"strict","id":"i","x":1})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "unknown field `x`, expected `id` at line 1 column 29");
  auto s = read<Strict>(R"({"id":"i","id":"j"})");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "duplicate field `id` at line 1 column 14");
  s = read<Strict>("5");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "invalid type: integer `5`, expected struct StrictOne at line 1 column 1");
}

/// More fields than the shared reader keeps track of on its stack.
struct Wide {
  int f0 = 0, f1 = 0, f2 = 0, f3 = 0, f4 = 0, f5 = 0, f6 = 0, f7 = 0, f8 = 0, f9 = 0;
  int f10 = 0, f11 = 0, f12 = 0, f13 = 0, f14 = 0, f15 = 0, f16 = 0, f17 = 0, f18 = 0, f19 = 0;
  int f20 = 0, f21 = 0, f22 = 0, f23 = 0, f24 = 0, f25 = 0, f26 = 0, f27 = 0, f28 = 0, f29 = 0;
  int f30 = 0, f31 = 0, f32 = 0, f33 = 0, f34 = 0, f35 = 0, f36 = 0, f37 = 0, f38 = 0, f39 = 0;
  int f40 = 0, f41 = 0, f42 = 0, f43 = 0, f44 = 0, f45 = 0, f46 = 0, f47 = 0, f48 = 0, f49 = 0;
  int f50 = 0, f51 = 0, f52 = 0, f53 = 0, f54 = 0, f55 = 0, f56 = 0, f57 = 0, f58 = 0, f59 = 0;
  int f60 = 0, f61 = 0, f62 = 0, f63 = 0, f64 = 0, f65 = 0, f66 = 0, f67 = 0, f68 = 0, f69 = 0;
};
OLVA_JSON_RECORD(Wide, f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18,
                 f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37,
                 f38, f39, f40, f41, f42, f43, f44, f45, f46, f47, f48, f49, f50, f51, f52, f53, f54, f55, f56,
                 f57, f58, f59, f60, f61, f62, f63, f64, f65, f66, f67, f68, f69)

/// A union whose reader, writers and variant members are made in one unit (here, this one).
struct Made : std::variant<Begin, Cancel> {
  using variant::variant;
  OLVA_JSON_UNION_MEMBERS(Made);
};
OLVA_JSON_UNION(Made, internally_tagged("type"))
OLVA_JSON_EXTERN(Made);
// The definition and the instantiation come after the union's description and stand once; the
// extern declaration above is what lets other units do without their own.
OLVA_JSON_UNION_MEMBERS_DEFINE(Made);
OLVA_JSON_INSTANTIATE(Made);

TEST(JsonRecord, WideRecordsAndUnionsMadeInOneUnit) {
  std::string all = "{";
  // Gives "f0":0 up to "f69":69 behind an opening brace and leaves the object open, so the cases
  // below can end or extend the text in their own way.
  for (int i = 0; i < 70; ++i) all += (i ? ",\"f" : "\"f") + std::to_string(i) + "\":" + std::to_string(i);
  auto w = read<Wide>(all + "}");
  ASSERT_TRUE(w) << w.error().message;
  EXPECT_EQ(w->f69, 69);
  EXPECT_EQ(write(*w), all + "}");
  // Cuts the last member off. What remains is 1 character for the opening brace, 60 for ten
  // members of 6, 472 for 59 members of 8, and 68 commas, 601 together, so the closing brace sits
  // at 602.
  auto missing = read<Wide>(all.substr(0, all.rfind(",\"f69\"")) + "}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `f69` at line 1 column 602");
  // With its 70 members the open text is 610 characters long; the comma is number 611 and the
  // repeated key fills 612 to 616. A late field is repeated, so the reader has to remember the far
  // end of the list too.
  auto twice = read<Wide>(all + ",\"f66\":1}");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "duplicate field `f66` at line 1 column 616");

  Made m = Begin{"a", 3};
  Made copy = m;
  EXPECT_EQ(write(copy), R"({"type":"begin","name":"a","size":3})");
  auto r = read<Made>(R"({"type":"cancel"})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(std::holds_alternative<Cancel>(*r));
  EXPECT_EQ(read<Made>(R"({"type":"begin","name":"a"})").error().message, "missing field `size` at line 1 column 27");
  std::string line;
  Writer out(line);
  out.begin_object();
  out.key("seq");
  out.u64(1);
  write_members(m, out);
  out.end_object();
  EXPECT_EQ(line, R"({"seq":1,"type":"begin","name":"a","size":3})");
  EXPECT_EQ(write(to_value(m)), write(m));
}

TEST(JsonRecord, AdjacentlyTaggedUnions) {
  EXPECT_EQ(write(Change(Theme{"dark"})), R"({"setting":"theme","value":{"name":"dark"}})");
  EXPECT_EQ(write(Change(Volume{7})), R"({"setting":"volume","value":7})");
  // A unit variant is written with no content member, not with a null one, though reading accepts
  // the null.
  EXPECT_EQ(write(Change(Computer{})), R"({"setting":"computer_control"})");
  // The content may come before the tag, so it has to be kept until the variant is known; in array
  // form the order is fixed as tag, then content.
  for (std::string_view text : {R"({"value":7,"setting":"volume"})", R"(["volume",7])"}) {
    auto r = read<Change>(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(std::get<Volume>(*r).level, 7);
  }
  EXPECT_TRUE(read<Change>(R"({"setting":"computer_control","value":null})"));

  // theme needs its content and says so when value is missing, whereas computer_control does
  // without. The array length includes the tag here, so ["theme"] has length 1, while an
  // internally tagged union reports length 0 for the same text.
  struct Case {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {R"({"value":7})", "missing field `setting` at line 1 column 11"},
      {R"({"setting":"theme"})", "missing field `value` at line 1 column 19"},
      {R"({"setting":"theme","setting":"theme"})", "duplicate field `setting` at line 1 column 28"},
      {R"({"setting":"font","value":1})", "unknown variant `font`, expected one of `theme`, `volume`, `computer_control` at line 1 column 17"},
      {R"({"setting":"volume","value":300})", "invalid value: integer `300`, expected u8 at line 1 column 31"},
      {R"({"setting":"theme","value":null})", "invalid type: null, expected struct variant Change::Theme at line 1 column 31"},
      {R"({"setting":"computer_control","value":5})", "invalid type: integer `5`, expected unit at line 1 column 39"},
      {R"({"setting":"theme","value":"dark"})", "invalid type: string \"dark\", expected struct variant Change::Theme at line 1 column 33"},
      {R"([])", "invalid length 0, expected adjacently tagged enum Change at line 1 column 2"},
      {R"(["theme"])", "invalid length 1, expected adjacently tagged enum Change at line 1 column 9"},
      {R"(["volume",1,2])", "invalid length 3, expected 2 elements in sequence at line 1 column 14"},
      {R"(true)", "invalid type: boolean `true`, expected adjacently tagged enum Change at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto r = read<Change>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.error) << c.text;
  }
}

struct Pane;
struct FilesAt {
  std::string path;
  // The pointer breaks the circle: a Pane held by value would have to contain itself. The field is
  // required, so leaving it out is an error and doesn't give a null pointer.
  std::unique_ptr<Pane> request;
};
OLVA_JSON_RECORD(FilesAt, path, request)
/// A union one of whose variants carries another of its own values.
struct Pane : std::variant<FilesAt, Cancel> {
  using variant::variant;
};
OLVA_JSON_UNION(Pane, internally_tagged("type"))

TEST(JsonRecord, NestedRequestsOfTheirOwnKind) {
  std::string_view text = R"({"type":"files_at","path":"a","request":{"type":"files_at","path":"b","request":{"type":"cancel"}}})";
  auto r = read<Pane>(text);
  ASSERT_TRUE(r) << r.error().message;
  const auto& outer = std::get<FilesAt>(*r);
  EXPECT_EQ(std::get<FilesAt>(*outer.request).path, "b");
  EXPECT_EQ(write(*r), text);
  auto bad = read<Pane>(R"({"type":"files_at","path":"a","request":{"type":"files_at","path":"b"}})");
  ASSERT_FALSE(bad);
  // The inner object is the incomplete one, so the column is that of its closing brace, 70, and
  // not that of the outer one at 71.
  EXPECT_EQ(bad.error().message, "missing field `request` at line 1 column 70");
}

struct Opening {
  std::int64_t open = 0;
  std::string id;
};
OLVA_JSON_RECORD(Opening, open, id)
struct Arrival {
  std::string id;
  std::string notify;
};
OLVA_JSON_RECORD(Arrival, id, notify)
/// An untagged union: the first variant that reads wins.
struct Wire : std::variant<Opening, Arrival> {
  using variant::variant;
};
// No tag is written or looked for, so the order in the std::variant decides when a text fits more
// than one variant.
OLVA_JSON_UNION(Wire, untagged())

TEST(JsonRecord, UntaggedUnionsTryTheirVariantsInOrder) {
  // Opening is tried first and fails for want of open. The attempt has to leave the parsed strings
  // intact, or Arrival would find id emptied; a short string, stored without the heap, might hide
  // such a move.
  auto a = read<Wire>(R"({"id":"long enough to need the heap, and read by both attempts","notify":"n"})");
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(std::get<Arrival>(*a).id, "long enough to need the heap, and read by both attempts");
  // Fits both variants. Opening stands first and wins, and notify, a key it doesn't know, is
  // dropped and so missing from the text written below.
  auto o = read<Wire>(R"({"open":1,"id":"x","notify":"n"})");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->index(), 0u);
  EXPECT_EQ(write(*o), R"({"open":1,"id":"x"})");
  // Fails in two ways: open is 2^63, one too large for an int64, and Arrival misses notify. The
  // message gives neither reason and is placed at the end of the whole object, column 37.
  auto bad = read<Wire>(R"({"open":9223372036854775808,"id":"x"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "data did not match any variant of untagged enum Wire at line 1 column 37");
}

struct Delivery : std::variant<Theme, Computer> {
  using variant::variant;
};
// Tags are the type names as spelled, so Theme is tagged "Theme" and the lower-case "theme" is
// refused.
OLVA_JSON_UNION(Delivery, internally_tagged("kind").with_type_names())

TEST(JsonRecord, TagKeyMessageNameAndIndexes) {
  EXPECT_EQ(write(Holder(Theme{"x"})), R"({"kind":"theme","name":"x"})");
  EXPECT_EQ(write(Delivery(Computer{})), R"({"kind":"Computer"})");
  auto d = read<Delivery>(R"({"kind":"theme"})");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "unknown variant `theme`, expected `Theme` or `Computer` at line 1 column 15");
  // The number counts the variants from 0, so 1 selects Computer and 2 is the first one out of
  // range.
  auto by_index = read<Holder>(R"({"kind":1})");
  ASSERT_TRUE(by_index);
  EXPECT_EQ(by_index->index(), 1u);
  auto r = read<Holder>(R"({"kind":2})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid value: integer `2`, expected variant index 0 <= i < 2 at line 1 column 9");
  r = read<Holder>(R"(["theme"])");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid length 0, expected struct variant Owner::Theme with 1 element at line 1 column 9");
  // Owner says "unit value", of itself and of what its variants read.
  r = read<Holder>("null");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid type: unit value, expected internally tagged enum Owner at line 1 column 4");
  r = read<Holder>(R"({"kind":"theme","name":null})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid type: unit value, expected a string at line 1 column 27");
}

// unknown_as helps Shape with names alone: 3, -1, 1.0 and a map with two keys fail for both types.
// {"triangle":1} shows the order of the checks: Tone refuses the name at column 11, whereas Shape
// takes it as other and then refuses the 1 at column 13.
TEST(JsonRecord, NameSetsByPosition) {
  struct Case {
    // A success is held as the JSON it is written as, quotes included, and a failure as its
    // message, so one string serves both outcomes.
    std::string_view text, tone, shape;  // what each reads as, or its error
  } cases[] = {
      {R"("Hot")", R"("Hot")", R"("other")"},
      {"1", R"("Warm")", R"("square")"},
      {R"({"Calm":null})", R"("Calm")", R"("other")"},
      {R"({"round":{}})", "unknown variant `round`, expected one of `Calm`, `Warm`, `Hot` at line 1 column 8",
       R"("round")"},
      {"3", "invalid value: integer `3`, expected variant index 0 <= i < 3 at line 1 column 1",
       "invalid value: integer `3`, expected variant index 0 <= i < 3 at line 1 column 1"},
      {"-1", "invalid value: integer `-1`, expected variant index 0 <= i < 3 at line 1 column 2",
       "invalid value: integer `-1`, expected variant index 0 <= i < 3 at line 1 column 2"},
      {"1.0", "expected value at line 1 column 1", "expected value at line 1 column 1"},
      // An unknown name still carries no data.
      {R"({"triangle":1})", "unknown variant `triangle`, expected one of `Calm`, `Warm`, `Hot` at line 1 column 11",
       "invalid type: integer `1`, expected unit at line 1 column 13"},
      {R"({"a":null,"b":null})", "invalid value: map, expected map with a single key at line 1 column 19",
       "invalid value: map, expected map with a single key at line 1 column 19"},
  };
  for (const auto& c : cases) {
    auto tone = read<Tone>(c.text);
    EXPECT_EQ(tone ? write(*tone) : tone.error().message, c.tone) << c.text;
    auto shape = read<Shape>(c.text);
    EXPECT_EQ(shape ? write(*shape) : shape.error().message, c.shape) << c.text;
  }
  // A plain name set takes no position.
  EXPECT_EQ(read<Signal>("0").error().message, "expected value at line 1 column 1");
  // Read from a Value, the 0 is reported as a wrong type; the text reader above stops at its first
  // byte and finds no value there.
  EXPECT_EQ(read<Signal>(Value(0)).error().message, "invalid type: integer `0`, expected string or map");
}

}  // namespace olva::base::json::testing
