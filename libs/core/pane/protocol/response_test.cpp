/*
 * Checks the wire format of pane responses by comparing exact text, so a change in key order,
 * number format, defaults or error wording shows up as a failure. One canonical line per variant
 * is read and written again in object and array form, and a table of odd inputs pins what is
 * defaulted and what is refused. Further tests cover the connection header, the replacement of a
 * summary's id, the share relay and the rectangle record used in remote layouts. The helpers turn
 * a failed read into text, so that accepted and refused inputs can share one table.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/json/parse.h"
#include "base/json/write.h"
#include "core/pane/protocol/pane_records.h"
#include "core/pane/protocol/response_lines.h"
#include "wexel/geometry.h"

namespace olva::core::pane::protocol {
namespace {

// Must itself be in canonical form, with nulls written out and keys in the writer's order, because
// the lines it is put into have to come back byte for byte.
constexpr std::string_view kPresence = R"({"entries":[{"id":"p:person:1","actor":{"kind":"person","identity":{"id":"1","name":"Ann Lee","person_id":null,"picture":null}},"focus":{"target":{"kind":"chat","pane":"c"},"activity":"editing"},"label":"Ann Lee typing","path":null,"initials":"AL"}],"warnings":["w: presence timed out"],"files":[]})";

// Fills the presence placeholder of a canonical line. A line without it is returned unchanged, so
// callers can pass any entry of kCanonical.
std::string with_presence(std::string_view text) {
  std::string s(text);
  auto at = s.find("$P");
  // The 2 is the length of "$P". Only the first occurrence is replaced, so a canonical line may
  // hold the placeholder once at most.
  if (at != std::string::npos) s.replace(at, 2, kPresence);
  return s;
}

// One canonical line per response variant ($P stands for a presence snapshot).
constexpr std::string_view kCanonical[] = {
    R"({"type":"jobs","jobs":[{"terminal_id":"t","tool_call_id":"","title":"npm run dev","output_bytes":4294967295,"killable":true,"ports":[{"address":"127.0.0.1","port":3000}]}]})",
    R"({"type":"notes","result":{"kind":"tags","tags":["a"]}})",
    R"({"type":"bookmark","bookmark":{"id":"b","title":"T","detail":"d","target":{"kind":"chat"},"gone":false}})",
    R"({"type":"shareable","subject":{"kind":"chat","target":"chat\n/h\nc","title":"T"}})",
    R"({"type":"serving","note":null})",
    R"({"type":"resource_health","reading":{"memory":"high","disk_low":null}})",
    R"({"type":"file_synced","revision":{"generation":"g","update":[1,2]},"cursors":[{"id":"c","name":"n","person_id":"p","anchor":[],"head":[0]}]})",
    R"({"type":"app_panel_origin","conversation":"c"})",
    R"({"type":"asked","told":"t"})",
    R"({"type":"forked","conversation":"c2"})",
    R"({"type":"presence","presence":$P})",
    R"({"type":"attachment_uploaded","attachment":{"name":"a","content":{"File":{"path":"/a","mime":"image/heic"}}}})",
    R"({"type":"attached","session":{"id":"pane","agent":"claude","cwd":"/w","status":"Blocked","session_id":"s","title":"T","frames":3,"waiting":1,"via":"box","via_dir":{"type":"path","path":"/srv"},"version":"0.1.124","can_upgrade":true,"can_fork":false,"conversation":"c","shares":["s1"],"activity":{"state":"working","doing":"Thinking","since_ms":5}}})",
    R"({"type":"browser_attached","browser":{"presence":$P,"desktop":false,"id":"b","cwd":"/","url":"https://x","title":null,"via":null}})",
    R"({"type":"browser","state":{"desktop":{"status":{"state":"running","port":5901},"error":null},"presence":$P,"url":"about:blank","title":null,"history":["a"],"closed":false,"via":"box","app":{"id":"p","title":"P","html":"<p>","fields":null,"values":"{}","events":[{"sequence":1,"id":"e","action":"go","values":"{}"}]}}})",
    R"({"type":"app_panel","panel":{"id":"p","title":"P","html":"","fields":"[]","values":"{}","events":[]}})",
    R"({"type":"machine_attached","machine":{"id":"m","cwd":"/","host":null,"state":{"host":null,"stats":null,"rx_rate":null,"tx_rate":null,"history":{"cpu":[],"mem":[1.5],"rx":[],"tx":[]},"error":null,"schedules":null,"schedules_error":null,"apps":[{"name":"grafana","addresses":[{"opens":"tailnet","url":"http://box:3000"}]}],"apps_error":null,"home":[{"path":"~/src","bytes":1024.0}],"home_error":null,"closed":true}}})",
    R"({"type":"machine","state":{"host":null,"stats":null,"rx_rate":null,"tx_rate":null,"history":{"cpu":[],"mem":[1.5],"rx":[],"tx":[]},"error":null,"schedules":[{"name":"backup","unit":"backup.timer","triggers":[{"OnCalendar":"daily"}],"next_at":1700000000,"last":null,"runs_as":null,"housekeeping":false}],"schedules_error":null,"apps":[{"name":"grafana","addresses":[{"opens":"tailnet","url":"http://box:3000"}]}],"apps_error":null,"home":[{"path":"~/src","bytes":1024.0}],"home_error":null,"closed":true}})",
    R"({"type":"files_attached","files":{"id":"f","cwd":"/r","state":{"presence":{"entries":[],"warnings":[],"files":[]},"root":"/r","location":2,"entries":[{"path":"a.md","name":"a.md","kind":"file","depth":0,"expanded":false,"encrypted":false,"todo":{"done":false,"priority":1,"original":"- [ ] x","due":"","repeat":""}}],"selected":{"path":"a.md","name":"a.md","external_target":null,"size":1,"body":{"kind":"markdown","text":"x"}},"show_hidden":false,"error":null,"closed":false}}})",
    R"({"type":"files","state":{"presence":{"entries":[],"warnings":[],"files":[]},"root":"/r","location":2,"entries":[{"path":"a.md","name":"a.md","kind":"file","depth":0,"expanded":false,"encrypted":false,"todo":{"done":false,"priority":1,"original":"- [ ] x","due":"","repeat":""}}],"selected":{"path":"a.md","name":"a.md","external_target":null,"size":1,"body":{"kind":"markdown","text":"x"}},"show_hidden":false,"error":null,"closed":false}})",
    R"({"type":"file_preview","result":{"Ok":{"presence":{"entries":[],"warnings":[],"files":[]},"root":"/r","location":2,"entries":[{"path":"a.md","name":"a.md","kind":"file","depth":0,"expanded":false,"encrypted":false,"todo":{"done":false,"priority":1,"original":"- [ ] x","due":"","repeat":""}}],"selected":{"path":"a.md","name":"a.md","external_target":null,"size":1,"body":{"kind":"markdown","text":"x"}},"show_hidden":false,"error":null,"closed":false}}})",
    R"({"type":"trash","items":[{"path":"a","deleted":"2026-01-01","directory":true}]})",
    R"x({"type":"file_placed","reference":"![](b.png)"})x",
    R"({"type":"file_download_chunk","data":"AA==","revision":"r","size":1})",
    R"({"type":"files_git","git":{"branch":"main","repositories":[{"path":"."}],"warning":null,"files":[{"path":"a","status":"M"}],"diff":null,"note":"n"}})",
    R"({"type":"file_locations","paths":["/a","/b"]})",
    R"({"type":"encrypted_file","text":"This file is encrypted"})",
    R"({"type":"file_search","search":{"hits":[{"path":"a","line":1,"text":"x","before":[],"after":[]}],"limited":true,"warning":"w","prerequisite":null}})",
    R"({"type":"content_preview","file":{"path":"a","name":"a","external_target":"/x/a","size":0,"body":{"kind":"deferred"}}})",
    R"({"type":"file_link","path":"/a"})",
    R"({"type":"remote_attached","remote":{"id":"r","cwd":"/","host":"box","state":{"host":"box","spaces":[],"agents":[],"layout":null,"error":null,"closed":false}}})",
    R"({"type":"remote","state":{"host":"box","spaces":[{"id":"w1","label":"src","focused":true,"status":"working","dir":"~/src","branch":null,"dirty":false,"tabs":[{"id":"w1:t1","name":null,"label":"1","focused":true,"status":"working","panes":[{"id":"w1:p1","terminal_id":"t1","focused":true,"agent":"claude","label":null,"program_title":null,"running":null,"title":"claude","status":"working","cwd":"/h/src","dir":"~/src","readable":true,"kind":"chat"}]}]}],"agents":[{"id":"w1:p1","pane_id":"w1:p1","space_id":"w1","space_label":"src","tab_label":"1","tab_name":null,"agent":"claude","title":"claude","status":"working","dir":"~/src","readable":true,"via":null,"shares":[],"activity":{"state":"working","doing":"Thinking","since_ms":5}}],"layout":{"tab_id":"w1:t1","zoomed":false,"focused_pane":"w1:p1","panes":[{"id":"w1:p1","pane_id":"w1:p1","focused":true,"x":0.0,"y":0.0,"w":0.5,"h":1.0,"cols":40,"rows":24,"neighbor_left":null,"neighbor_right":"w1:p2","neighbor_up":null,"neighbor_down":null}],"splits":[{"path":[],"stacked":false,"ratio":0.5,"x":0.0,"y":0.0,"w":1.0,"h":1.0}]},"error":null,"closed":false}})",
    R"({"type":"history","frames":[{"User":{"text":"hi","attachments":["a.png"],"content":[],"author":null}},{"Unknown":{"kind":"Future"}}],"permissions":[{"id":9,"title":"Edit","kind":"switch_mode","description":"d","asked_by":{"Subagent":{"title":"t"}},"options":[{"id":"1","label":"Yes","kind":"allow_once","approves":true},{"id":"2","label":"Other","kind":{"other":"ask"},"approves":false}]}],"options":[{"id":"model","name":"Model","description":null,"kind":"model","current":"fast","pending":null,"choices":[{"value":"fast","name":"Fast","description":null,"group":null,"key":"1"}],"label":"Fast","opens":"pick_model"}],"commands":[{"name":"init","description":"d"}],"queued":["q"],"queued_attachment_counts":[2],"usage":{"used":1,"size":2,"cost":{"amount":3.0,"currency":"USD"},"label":"l","pressure":"Warm"},"jobs":[],"runs":[{"at":1,"started_ms":2,"frame":{"Timestamp":{"at_ms":3,"outcome":"Finished"}}}],"total":7})",
    R"({"type":"older","before":10,"frames":[]})",
    R"({"type":"found","query":"q","matches":[{"index":1,"excerpt":"…hit"}]})",
    R"({"type":"job_output","terminal_id":"t","output":"o"})",
    R"({"type":"update","update":{"Status":{"status":"Idle"}}})",
    R"({"type":"app_control","message":{"kind":"execute","id":"1","action":{"action":"navigate_settings","section":"shared_folders"}}})",
    R"({"type":"browser_control","message":{"kind":"renderers","renderers":[{"id":"a","name":"A","identity":null}]}})",
    R"({"type":"unqueued","text":null})",
    R"({"type":"folder","folder":"/w"})",
    R"({"type":"ok"})",
    R"({"type":"error","message":"bad request: x"})",
    R"({"type":"dropped","message":"reattach"})",
};

// Reads a line and writes the result again. A failure comes back as "error: " plus the message,
// not as a failed assertion, so a table row can expect either outcome as a plain string.
std::string round_trip(std::string_view text) {
  auto r = read_pane_response(text);
  // This test has to come before *r below, which needs a successful result.
  if (!r) return "error: " + r.error().message;
  return write_response(*r);
}

// Rewrites an object line as the array of its member values: {"type":"folder","folder":"/w"}
// becomes ["folder","/w"]. Only the outer level changes; records nested inside stay objects. The
// input must parse to an object, as the result is used unchecked.
std::string array_form(std::string_view canonical) {
  auto v = base::json::parse(canonical);
  base::json::Array a;
  // Goes through the members in the order of the text, so the tag comes first only because
  // canonical lines start with "type".
  for (const auto& m : v->as_object()) a.push_back(m.value);
  return base::json::write(base::json::Value(std::move(a)));
}

// Takes each variant through the text reader and writer, then checks its index, its tag and its
// in-memory form. The array form has to give the same object text, since writing always produces
// objects.
TEST(PaneResponse, EveryVariantRoundTripsInBothForms) {
  // A new variant needs a canonical line at its own position and this number raised with it.
  ASSERT_EQ(std::size(kCanonical), 44u);
  for (std::size_t i = 0; i < std::size(kCanonical); ++i) {
    std::string want = with_presence(kCanonical[i]);
    // Equality is on the whole text, so a canonical line must spell out what the writer adds, such
    // as null for an empty optional, and write floats with a decimal part, as in 1024.0.
    EXPECT_EQ(round_trip(want), want);
    EXPECT_EQ(round_trip(array_form(want)), want);
    auto r = read_pane_response(want);
    // Stops the test at the first unreadable line, because the checks below dereference r.
    ASSERT_TRUE(r);
    // Ties the order of kCanonical to the order of the types in the variant. A line placed
    // elsewhere reads well but fails here: "jobs" must be at 0 and "dropped" at 43.
    EXPECT_EQ(r->index(), i) << want;
    // Compares the tag looked up by index with the one in the text, which catches a table of names
    // out of step with the variant.
    EXPECT_EQ(response_tag(*r), base::json::parse(want)->find("type")->as_string());
    // The in-memory form is built by a separate call from the text writer, so its key order and
    // null handling are compared with the same text.
    EXPECT_EQ(base::json::write(response_to_value(*r)), want);
  }
}

// Pins the exact bytes of a connection line, then shows that one such line can be read twice, once
// as a response and once as a header.
TEST(PaneResponse, HeaderLinesAndLinesWithout) {
  // With no machine name the key is left out entirely, not written as null. The version in the
  // expected text has to equal base::kVersion, so both change together.
  EXPECT_EQ(write_connection_line(response::Ok{}, server_greeting(std::nullopt)),
            "{\"olva_version\":\"0.1.124\",\"resource_health\":true,\"folder_replies\":true,\"type\":\"ok\"}\n");
  // With a name, olva_machine comes last in the header and still before "type".
  EXPECT_EQ(write_connection_line(response::Folder{"/w"}, server_greeting("box")),
            "{\"olva_version\":\"0.1.124\",\"resource_health\":true,\"folder_replies\":true,\"olva_machine\":\"box\","
            "\"type\":\"folder\",\"folder\":\"/w\"}\n");
  // Neither a header nor a line feed: callers of write_response must add their own line end.
  EXPECT_EQ(write_response(response::Ok{}), R"({"type":"ok"})");

  // A reply that cannot be read back as JSON becomes an error the client can read.
  std::string bad = encode_connection_line(response::FileLink{"/tmp/\xff"}, server_greeting(std::nullopt));
  // The byte 0xff cannot occur in valid UTF-8, so the whole file_link reply gives way to an error,
  // while the header stays as it was and the line still ends in a line feed.
  EXPECT_EQ(bad, "{\"olva_version\":\"0.1.124\",\"resource_health\":true,\"folder_replies\":true,\"type\":\"error\","
                 "\"message\":\"Could not encode the reply: a text in it is not valid UTF-8\"}\n");
  // The bytes c3 a9 are one valid two-byte character, so the check must let non-ASCII text through
  // and return the line just as write_connection_line made it.
  EXPECT_EQ(encode_connection_line(response::FileLink{"/caf\xc3\xa9"}, server_greeting(std::nullopt)),
            write_connection_line(response::FileLink{"/caf\xc3\xa9"}, server_greeting(std::nullopt)));

  // A reader takes the same line as a response and as a header; unknown keys are passed over.
  std::string line = R"({"olva_version":"0.1.124","resource_health":true,"folder_replies":false,"olva_machine":"m","x":[1],"type":"folder","folder":"/w"})";
  // The header keys and the unknown "x" stand before the tag here, so the reader may not depend on
  // "type" being the first key.
  auto r = read_pane_response(line);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<response::Folder>(*r).folder, "/w");
  PaneGreeting g = read_greeting(*base::json::parse(line));
  EXPECT_EQ(g.olva_version, "0.1.124");
  EXPECT_TRUE(g.resource_health);
  // The line carries false for this flag while the server's own greeting has true, so this shows
  // that the value is taken from the line.
  EXPECT_FALSE(g.folder_replies);
  EXPECT_EQ(g.olva_machine, "m");
  // An absent key has to give none, which differs from an empty name.
  EXPECT_FALSE(read_greeting(*base::json::parse(R"({"type":"ok"})")).olva_machine);
}

// Each row is decoded and written again, so one comparison shows both whether the input was
// accepted and which defaults were filled in. {"type":"serving"} comes back with "note":null, and
// a history without its optional lists comes back with each of them as []. An absent field with no
// default ends in "missing field" instead. Enum words are matched with their case: "idle" is
// refused as a session status where "Idle" is known, and {"Idle":null} counts as the same word.
TEST(PaneResponse, ReadingDefaultsAndFailures) {
  // Rows with arrays show how far a record may be cut short. Summary has 16 fields: eight values
  // are enough, as the later ones have defaults, while five are refused because title and the two
  // counts would be missing. BackgroundJob has six fields and accepts five, giving empty ports,
  // but not four. The outer array of a line follows its variant's field count: ["job_output","t"]
  // holds one of two, and ["ok",1] holds one where none may be.
  struct Case {
    // Holds the input and either the rewritten line or the error text. Number rows sit just past a
    // limit: 4294967296 is one more than a u32 holds, 65536 one more than a u16, and -1 is below a
    // u64. A view-control kind may be a position from 0 to 3, so 4 is the first refused. The tag
    // at the top has no such form: {"type":4} fails at column 9, where the digit stands.
    std::string_view text, result;
  } cases[] = {
      {R"({"type":"serving"})", R"({"type":"serving","note":null})"},
      {R"({"type":"unqueued"})", R"({"type":"unqueued","text":null})"},
      {R"({"type":"ok","olva_version":"1","anything":{}})", R"({"type":"ok"})"},
      {R"({"type":"attached","session":["p","a","/","idle","s","t",0,0]})", "error: unknown variant `idle`, expected one of `Starting`, `Idle`, `Working`, `Stopping`, `Blocked`, `Ended`"},
      {R"({"type":"attached","session":["p","a","/",{"Idle":null},"s","t",0,0]})",
       R"({"type":"attached","session":{"id":"p","agent":"a","cwd":"/","status":"Idle","session_id":"s","title":"t","frames":0,"waiting":0,"via":null,"via_dir":null,"version":"","can_upgrade":false,"can_fork":false,"conversation":null,"shares":[],"activity":null}})"},
      {R"({"type":"attached","session":["p","a","/","Idle","s"]})", "error: invalid length 5, expected struct Summary with 16 elements"},
      {R"({"type":"attached","session":{"id":"p","agent":"a","cwd":"/","status":"Idle","session_id":"s","title":"t","frames":4294967296,"waiting":0}})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"attached","session":{"id":"p","agent":"a","cwd":"/","status":"Idle","session_id":"s","title":"t","frames":1,"waiting":0,"via_dir":{"type":"path"}}})",
       "error: missing field `path`"},
      {R"({"type":"jobs","jobs":[["t","c","x",1,false]]})", R"({"type":"jobs","jobs":[{"terminal_id":"t","tool_call_id":"c","title":"x","output_bytes":1,"killable":false,"ports":[]}]})"},
      {R"({"type":"jobs","jobs":[["t","c","x",1]]})", "error: invalid length 4, expected struct BackgroundJob with 6 elements"},
      {R"({"type":"presence","presence":{"entries":[]}})", "error: missing field `warnings`"},
      {R"({"type":"presence","presence":{"entries":[],"warnings":[]}})", R"({"type":"presence","presence":{"entries":[],"warnings":[],"files":[]}})"},
      {R"({"type":"file_preview","result":{"Ok":{},"Err":"x"}})", "error: invalid value: map, expected map with a single key"},
      {R"({"type":"history","frames":[],"permissions":[{"id":1,"title":"t","kind":7,"options":[]}],"options":[],"commands":[],"queued":[],"queued_attachment_counts":[],"usage":null,"jobs":[],"runs":[],"total":0})",
       R"({"type":"history","frames":[],"permissions":[{"id":1,"title":"t","kind":"fetch","description":null,"asked_by":"Agent","options":[]}],"options":[],"commands":[],"queued":[],"queued_attachment_counts":[],"usage":null,"jobs":[],"runs":[],"total":0})"},
      {R"({"type":"history","frames":[],"permissions":[{"id":-1,"title":"t","kind":"read","options":[]}],"options":[],"commands":[],"queued":[],"queued_attachment_counts":[],"usage":null,"jobs":[],"runs":[],"total":0})",
       "error: invalid value: integer `-1`, expected u64"},
      {R"({"type":"history","frames":[],"permissions":[{"id":1,"title":"t","kind":"read","asked_by":"Subagent","options":[]}],"options":[],"commands":[],"queued":[],"queued_attachment_counts":[],"usage":null,"jobs":[],"runs":[],"total":0})",
       "error: invalid type: unit variant, expected struct variant"},
      {R"({"type":"history","frames":[],"permissions":[],"options":[],"total":2})",
       R"({"type":"history","frames":[],"permissions":[],"options":[],"commands":[],"queued":[],"queued_attachment_counts":[],"usage":null,"jobs":[],"runs":[],"total":2})"},
      {R"({"type":"history","frames":[],"permissions":[],"options":[],"commands":null,"total":2})",
       "error: invalid type: unit value, expected a sequence"},
      {R"({"type":"file_synced","revision":{"generation":"g","update":[1]}})",
       R"({"type":"file_synced","revision":{"generation":"g","update":[1]},"cursors":[]})"},
      {R"({"type":"browser","state":{"url":"u","history":[],"closed":false}})",
       R"({"type":"browser","state":{"desktop":null,"presence":{"entries":[],"warnings":[],"files":[]},"url":"u","title":null,"history":[],"closed":false,"via":null,"app":null}})"},
      {R"({"type":"browser","state":{"desktop":{"status":{"state":"needs_password"}},"url":"u","title":null,"history":[],"closed":false,"via":null,"app":null}})",
       R"({"type":"browser","state":{"desktop":{"status":{"state":"needs_password"},"error":null},"presence":{"entries":[],"warnings":[],"files":[]},"url":"u","title":null,"history":[],"closed":false,"via":null,"app":null}})"},
      {R"({"type":"browser","state":{"desktop":{"status":{"state":"running","port":65536}},"url":"u","title":null,"history":[],"closed":false,"via":null,"app":null}})",
       "error: invalid value: integer `65536`, expected u16"},
      {R"({"type":"browser","state":{"desktop":{"status":"stopped"},"url":"u","title":null,"history":[],"closed":false,"via":null,"app":null}})",
       "error: invalid type: string \"stopped\", expected internally tagged enum DesktopStatus"},
      {R"({"type":"notes","result":{"kind":"board","rows":[]}})", "error: unknown variant `board`, expected one of `templates`, `location`, `outside`, `history`, `base`, `tags`, `matches`"},
      {R"({"type":"notes","result":{"kind":"matches"}})", "error: missing field `rows`"},
      {R"({"type":"files_git","git":{"repositories":[],"files":[]}})", "error: missing field `branch`"},
      {R"({"type":"file_search","search":{"hits":[]}})", "error: missing field `limited`"},
      {R"({"type":"file_search","search":{"hits":{},"limited":false}})", "error: invalid type: map, expected a sequence"},
      {R"({"type":"machine","state":{"history":{"cpu":[],"mem":[],"rx":[],"tx":[]},"schedules":[{"name":"n","triggers":[],"housekeeping":true}],"closed":false}})", "error: missing field `unit`"},
      {R"({"type":"app_panel","panel":{"id":"p","title":"t","html":"","values":"{}"}})", "error: missing field `events`"},
      {R"({"type":"browser_control","message":{"kind":"output","output":{"kind":"done"}}})", R"({"type":"browser_control","message":{"kind":"output","output":{"kind":"done"}}})"},
      {R"({"type":"browser_control","message":{"kind":"output","output":{"kind":"text"}}})", "error: unknown variant `text`, expected one of `page`, `image`, `done`"},
      // Inside a view-control message the kind may be given by its position.
      {R"({"type":"app_control","message":{"kind":0}})", R"({"type":"app_control","message":{"kind":"ready"}})"},
      {R"({"type":"browser_control","message":{"kind":1,"renderers":[]}})", R"({"type":"browser_control","message":{"kind":"renderers","renderers":[]}})"},
      {R"({"type":"app_control","message":{"kind":4}})", "error: invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {R"({"type":4})", "error: invalid type: integer `4`, expected variant identifier at line 1 column 9"},  // not at the top
      {R"({"olva_version":"0.1.124"})", "error: missing field `type` at line 1 column 26"},
      {R"({"type":"browser_attached","browser":{"id":"b","cwd":"/","url":"u"}})",
       R"({"type":"browser_attached","browser":{"presence":{"entries":[],"warnings":[],"files":[]},"desktop":false,"id":"b","cwd":"/","url":"u","title":null,"via":null}})"},
      {R"({"type":"job_output","terminal_id":"t"})", "error: missing field `output`"},
      {R"(["job_output","t"])", "error: invalid length 1, expected struct variant Response::JobOutput with 2 elements"},
      {R"(["ok",1])", "error: invalid length 1, expected 0 elements in sequence"},
      {R"({"type":"files","state":{"root":"/r","entries":[],"show_hidden":true,"closed":true}})",
       R"({"type":"files","state":{"presence":{"entries":[],"warnings":[],"files":[]},"root":"/r","location":0,"entries":[],"selected":null,"show_hidden":true,"error":null,"closed":true}})"},
      {R"({"type":"files","state":{"root":"/r","entries":[],"show_hidden":true}})", "error: missing field `closed`"},
      {R"({"type":"shareable","subject":{"kind":"note","target":"t","title":"t"}})", "error: unknown variant `note`, expected one of `chat`, `file`, `browser`"},
      // Failures inside a variant's fields carry no position; those of the tag keep theirs.
      {R"({"type":"found","query":"q"})", "error: missing field `matches`"},
      {R"(["found","q"])", "error: invalid length 1, expected struct variant Response::Found with 2 elements"},
      {R"({"type":"found","type":"found"})", "error: duplicate field `type` at line 1 column 22"},
      {R"([5,"q",[]])", "error: invalid type: integer `5`, expected variant identifier at line 1 column 2"},
      {R"(null)", "error: invalid type: null, expected internally tagged enum Response at line 1 column 4"},
      // A null where a value must be: "null" for the line decoder's own variants, "unit value"
      // for the others, in what they hold too.
      {R"({"type":"found","query":null,"matches":[]})", "error: invalid type: null, expected a string"},
      {R"({"type":"job_output","terminal_id":"t","output":null})", "error: invalid type: null, expected a string"},
      {R"({"type":"jobs","jobs":null})", "error: invalid type: unit value, expected a sequence"},
      {R"({"type":"history","frames":[],"permissions":[],"options":[],"commands":null,"queued":[],"queued_attachment_counts":[],"usage":null,"jobs":[],"runs":[],"total":0})",
       "error: invalid type: unit value, expected a sequence"},
      {R"({"type":"file_synced","revision":{"generation":"g","update":[]},"cursors":null})", "error: invalid type: unit value, expected a sequence"},
      {R"({"type":"jobs","jobs":[{"terminal_id":null}]})", "error: invalid type: unit value, expected a string"},
      // The remote workspace's listings and layout are read as their records: a repeated key, a word
      // no listing knows or a layout too short fails the whole answer; a null layout is none.
      {R"({"type":"remote","state":{"host":"h","spaces":[{"id":"w1","id":"w2"}],"agents":[],"closed":false}})",
       "error: duplicate field `id`"},
      {R"({"type":"remote","state":{"host":"h","spaces":[],"agents":[{"id":"a","pane_id":"p","space_id":"w","space_label":"w","tab_label":"1","agent":"x","title":"x","status":"error","readable":true}],"closed":false}})",
       "error: unknown variant `error`, expected one of `idle`, `working`, `blocked`, `done`, `unknown`, `background`"},
      {R"({"type":"remote","state":{"host":"h","spaces":[],"agents":[],"layout":["t",false,null,[]],"closed":false}})",
       "error: invalid length 4, expected struct Layout with 5 elements"},
      {R"({"type":"remote","state":["h",[],[],null,null,true]})",
       R"({"type":"remote","state":{"host":"h","spaces":[],"agents":[],"layout":null,"error":null,"closed":true}})"},
  };
  // The input is printed with a failure because the rows have no names. Rows that fail on a
  // variant's fields expect no position, while those that fail on the tag do: in
  // {"type":"found","type":"found"} the second key ends at column 22, and
  // {"olva_version":"0.1.124"} is found to lack a tag only at its closing brace, column 26.
  for (const auto& c : cases) EXPECT_EQ(round_trip(c.text), c.result) << c.text;

  // An unknown tag is checked apart from the table, since its message lists the known tags and
  // only the two ends of that list are compared.
  auto r = read_pane_response(R"({"type":"refresh"})");
  // The error may be read only from a failed result, so a success has to end the test here.
  ASSERT_FALSE(r);
  // The list follows the variant's order, so a new first or second type changes this text.
  EXPECT_TRUE(r.error().message.starts_with("unknown variant `refresh`, expected one of `jobs`, `notes`, "));
  // Column 17 is the closing quote of "refresh": the brace, the key and the colon take columns 1
  // to 8, and the quoted word takes 9 to 17. A type added after Dropped changes the end of the
  // list.
  EXPECT_TRUE(r.error().message.ends_with(", `ok`, `error`, `dropped` at line 1 column 17"));
}

// Checks one rectangle of a remote layout by itself. In object form the four neighbours may be
// absent, but the nine fields before them may not. In array form all 13 positions are required,
// unlike Summary above, whose later fields may be left off an array.
TEST(PaneRect, NeedsItsFirstNineMembers) {
  // Reads the record directly and not through the response union, so errors inside its fields keep
  // their line and column here, where the same failure inside a response would lose them.
  auto text = [](std::string_view rect) -> std::string {
    auto r = base::json::read<wexel::PaneRect>(rect);
    return r ? base::json::write(*r) : "error: " + r.error().message;
  };
  // Already in the writer's form, with 2.0 and not 2, so the first row can use it as both input
  // and expected output.
  const std::string full = R"({"id":"r","pane_id":"p","focused":true,"x":1.5,"y":2.0,"w":80.0,"h":24.0,"cols":80,"rows":24,)"
                           R"("neighbor_left":"q","neighbor_right":null,"neighbor_up":null,"neighbor_down":null})";
  // Columns in the errors point at the place where the problem is known. Nine values are found too
  // few at the closing bracket, column 27, and fourteen too many at column 52, also the closing
  // bracket. The object without rows fails at its closing brace, column 73. The value 70000
  // exceeds the u16 limit of 65535 and is reported at its last digit, column 76.
  struct Case {
    std::string_view text, result;
  } cases[] = {
      {full, full},
      // An integer reads as the same number; absent and null neighbours read as none.
      {R"({"id":"r","pane_id":"p","focused":false,"x":0,"y":0,"w":1,"h":1,"cols":1,"rows":1,"neighbor_up":null})",
       R"({"id":"r","pane_id":"p","focused":false,"x":0.0,"y":0.0,"w":1.0,"h":1.0,"cols":1,"rows":1,"neighbor_left":null,"neighbor_right":null,"neighbor_up":null,"neighbor_down":null})"},
      // The array form holds every position, the neighbours too; a null one is none.
      {R"(["r","p",false,0,0,1,1,1,1,"q",null,null,null])",
       R"({"id":"r","pane_id":"p","focused":false,"x":0.0,"y":0.0,"w":1.0,"h":1.0,"cols":1,"rows":1,"neighbor_left":"q","neighbor_right":null,"neighbor_up":null,"neighbor_down":null})"},
      {R"(["r","p",false,0,0,1,1,1,1])", "error: invalid length 9, expected struct PaneRect with 13 elements at line 1 column 27"},
      {R"(["r","p",false,0,0,1,1,1,1,null,null,null,null,null])",
       "error: invalid length 14, expected 13 elements in sequence at line 1 column 52"},
      {R"({"id":"r","pane_id":"p","focused":false,"x":0,"y":0,"w":1,"h":1,"cols":1})", "error: missing field `rows` at line 1 column 73"},
      {R"({"id":"r","pane_id":"p","focused":false,"x":0,"y":0,"w":1,"h":1,"cols":70000,"rows":1})",
       "error: invalid value: integer `70000`, expected u16 at line 1 column 76"},
  };
  // Prints the input on failure, as the rows carry no names of their own.
  for (const auto& c : cases) EXPECT_EQ(text(c.text), c.result) << c.text;
}

// Confirms that the pane's id replaces the one in the summary for the five attached variants, and
// that a variant outside that family is reported as untouched.
TEST(PaneResponse, AttachedFamilyCarriesThePaneId) {
  // These indices pick attached, browser_attached, machine_attached, files_attached and
  // remote_attached from kCanonical. A line inserted before one of them shifts it, and the numbers
  // must follow. Only the browser line holds the presence placeholder, but the helper leaves the
  // others as they are.
  for (std::string_view text : {kCanonical[12], kCanonical[13], kCanonical[16], kCanonical[18], kCanonical[30]}) {
    auto r = read_pane_response(with_presence(text));
    ASSERT_TRUE(r);
    EXPECT_TRUE(set_summary_id(*r, "pane-7"));
    auto v = base::json::parse(write_response(*r));
    // Member 0 is the tag and member 1 the summary, whatever its key is called (session, browser,
    // machine, files or remote), so one check serves all five.
    const auto& body = v->as_object().members()[1].value;
    // Looks at the summary's own keys, so the id of a presence entry nested in the browser summary
    // cannot satisfy it.
    EXPECT_EQ(body.find("id")->as_string(), "pane-7") << text;
  }
  // A named value is needed, because set_summary_id takes a non-const reference and cannot bind to
  // a temporary.
  Response ok = response::Ok{};
  // Ok has no summary, so the visitor takes its last branch and returns false.
  EXPECT_FALSE(set_summary_id(ok, "x"));
  // A summary without an id gets one.
  Response files = response::FilesAttached{};
  // Setting the id does not depend on an earlier one: the summary here is default-built.
  EXPECT_TRUE(set_summary_id(files, "f"));
  // The expected prefix ends just after the empty cwd, so the check covers the new id and its
  // place without fixing how the rest of a default summary is written.
  EXPECT_TRUE(write_response(files).starts_with(R"({"type":"files_attached","files":{"id":"f","cwd":"")"));
}

// Takes one server line through the relay with no filter, with a filter that changes it and with
// one that drops it, then tries a line without a header and one that does not decode.
TEST(PaneResponse, ShareRelayReencodesAndKeepsTheHeader) {
  // Its header keys are out of the writer's order, folder_replies is missing and "extra" is
  // unknown, so the expected output below can show how each of these is treated.
  std::string server = R"({"olva_machine":"m","olva_version":"0.1.124","resource_health":true,"extra":1,"type":"unqueued","text":"hi"})";
  // A null pointer makes an empty std::function, which the relay takes as keeping the reply
  // unchanged.
  auto same = relay_server_line(server, nullptr);
  ASSERT_TRUE(same);
  // Two dereferences are needed, one for the result and one for the optional line in it. The
  // header comes out in the fixed order, folder_replies is not invented and "extra" is gone.
  EXPECT_EQ(**same, R"({"olva_version":"0.1.124","resource_health":true,"olva_machine":"m","type":"unqueued","text":"hi"})"
                    "\n");
  auto changed = relay_server_line(server, [](Response& r) {
    // The filter works on the decoded reply. std::get would throw for another variant, which
    // cannot happen here because the line is tagged unqueued.
    std::get<response::Unqueued>(r).text.reset();
    return true;
  });
  // The cleared text is written as null, so the reader still gets a complete unqueued reply, and
  // the header is the same as without a filter.
  EXPECT_EQ(**changed, R"({"olva_version":"0.1.124","resource_health":true,"olva_machine":"m","type":"unqueued","text":null})"
                       "\n");
  // Dropping is a success with nothing to send. The result itself must be good while the optional
  // inside it is empty, so a caller has to check both levels.
  auto dropped = relay_server_line(server, [](Response&) { return false; });
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(*dropped);
  // Lines without a header stay without one; lines that do not read are errors.
  EXPECT_EQ(**relay_server_line(R"({"type":"ok"})", nullptr), "{\"type\":\"ok\"}\n");
  auto bad = relay_server_line(R"({"type":"older"})", nullptr);
  ASSERT_FALSE(bad);
  // The relay hands the line's text to the reader, yet this message has no position, because
  // failures inside a variant's fields are reported without one.
  EXPECT_EQ(bad.error().message, "missing field `before`");
}

}  // namespace
}  // namespace olva::core::pane::protocol
