/*
 * Checks the request reader and writer against literal lines: what is accepted, what is written
 * back and the exact texts of failures. The table holds one full line per variant in the union's
 * order, and two tests lean on it: the round trip derives the array form from each row, and the
 * unknown-tag test builds its expected list from the rows' tags. The tables of defaults and
 * malformed lines go through round_trip, which turns any outcome into one string to compare. The
 * last test builds its requests in C++ instead, because it checks a refusal that belongs to
 * writing.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/json/parse.h"
#include "base/json/write.h"
#include "core/pane/protocol/request_lines.h"

namespace olva::core::pane::protocol {
namespace {

// One canonical line per request variant: written exactly so, and read back from it.
constexpr std::string_view kCanonical[] = {
    R"({"type":"notes","root":"r","action":{"kind":"move_card","path":"p","key":"k","original":"o","group":"g","ranks":[{"path":"a","rank":1.5}]}})",
    R"({"type":"bookmark","directory":"/d","title":null})",
    R"({"type":"sharing","request":{"type":"serve","publisher":{"server":"https://s","org":"o","id":"i","access":"write","reader":"r","reader_account_id":null,"reader_name":"Ann","reader_picture":null,"secret":[1,255],"key":[]},"path":null,"target":"t"}})",
    R"({"type":"resource_health"})",
    R"({"type":"sync_file","path":"a.md","revision":{"generation":"g","update":[0,7]},"cursor":{"id":"c","name":"Ann","person_id":null,"anchor":[1],"head":[2]}})",
    R"({"type":"read_presence"})",
    R"({"type":"watch_presence"})",
    R"({"type":"publish_presence","identity":{"id":"i","name":"Ann","person_id":null,"picture":null},"focus":{"target":{"kind":"file","path":"/a","line":3},"activity":"using"}})",
    R"({"type":"preview_file","path":"a","restore_at":9})",
    R"({"type":"preview_note_link","root":"r","from":"f","target":"t","wiki":true})",
    R"({"type":"load_file_preview","path":"p"})",
    R"({"type":"read_file_download","path":"p","offset":18446744073709551615,"revision":"v"})",
    R"({"type":"upload_attachment","transfer":{"Begin":{"name":"n","mime":null,"size":3}}})",
    R"({"type":"watch","window":{"type":"newest","count":50}})",
    R"({"type":"older","before":10,"count":5})",
    R"({"type":"find","query":"q"})",
    R"({"type":"job_output","terminal_id":"t"})",
    R"({"type":"jobs"})",
    R"({"type":"kill_terminal","terminal_id":"t","signal":"kill"})",
    R"({"type":"describe"})",
    R"({"type":"prompt","text":"hi","author":{"id":"u","name":"Ann","picture":null},"attachments":[{"name":"a.png","content":{"Image":{"data":"AA==","mime":"image/png"}}},{"name":"t","content":{"Text":{"text":"x"}}},{"name":"f","content":{"File":{"path":"/f","mime":null}}}],"given":[1,2]})",
    R"({"type":"cancel"})",
    R"({"type":"quit","reason":"bye","replaced":true})",
    R"({"type":"upgrade","executable":"/bin/olva"})",
    R"({"type":"continue","conversation":"c-1"})",
    R"({"type":"set_agent","agent":"claude"})",
    R"({"type":"set_folder","folder":"/w"})",
    R"({"type":"repoint","folder":"/w"})",
    R"({"type":"answer","permission":7,"option":"allow"})",
    R"({"type":"send_now","text":"now","author":null,"attachments":[],"given":[]})",
    R"({"type":"run","command":"ls","language":"sh"})",
    R"({"type":"stop_run","index":1,"signal":"term"})",
    R"({"type":"run_input","index":1,"text":"y","paste":true})",
    R"({"type":"unqueue"})",
    R"({"type":"edit_queued","index":0,"text":"t","author":null})",
    R"({"type":"remove_queued","index":2})",
    R"({"type":"clear_queue"})",
    R"({"type":"rewind","index":3,"text":"again","author":null})",
    R"({"type":"clear"})",
    R"({"type":"dismiss_plan","plan_id":"p"})",
    R"({"type":"retry_agent","agent":null})",
    R"({"type":"ask_connection","connection":"gh","access":{"repo":"read"},"account":null})",
    R"({"type":"ask_secret","secret":"TOKEN"})",
    R"({"type":"offer","action":{"Key":{"id":3,"fields":[{"name":"k","value":"v"}]}}})",
    R"({"type":"set_option","option":"model","value":"fast"})",
    R"({"type":"navigate","url":"https://x"})",
    R"({"type":"app_control","request":{"kind":"act","renderer":"w","action":{"action":"open","interface":"settings","section":null},"source":"p"}})",
    R"({"type":"browser_control","request":{"kind":"complete","id":"1","output":{"kind":"image","data":"AA==","mime":"image/png"},"error":null}})",
    R"({"type":"app_panel","request":{"kind":"deliver","conversation":"c","document":"d","title":"t","event":{"sequence":1,"id":"e","action":"go","values":"{}"},"author":null}})",
    R"({"type":"loaded","url":"u","title":"T"})",
    R"({"type":"write_file","path":"p","original":"o","text":"t"})",
    R"({"type":"place_file","from":"notes/a.md","name":"b.png","size":0})",
    R"({"type":"import_file","directory":"d","name":"n","size":4})",
    R"({"type":"reference_image","from":"a.md","path":"/i.png"})",
    R"({"type":"create_entry","path":"x","kind":"view","zone":null})",
    R"({"type":"rename_entry","from":"a","to":"b"})",
    R"({"type":"copy_entry","from":"a","to":"b"})",
    R"({"type":"archive_entry","path":"a","destination":"a.tgz","operation":"tar_gz"})",
    R"({"type":"encrypt_entry","path":"a","sealing":{"recipient":"age1x","org":"o","keyring":"k","who":"you"}})",
    R"({"type":"read_encrypted","path":"a"})",
    R"({"type":"decrypt_entry","path":"a.olva","file":{"name":"a","contents":"aGk=","modified":null,"mode":420}})",
    R"({"type":"delete_entry","path":"a","permanent":false})",
    R"({"type":"read_trash"})",
    R"({"type":"restore_entry","path":"a"})",
    R"({"type":"run_file","path":"s.sh","original":"echo"})",
    R"({"type":"navigate_files","path":"~/x"})",
    R"({"type":"complete_files_path","path":"/u"})",
    R"({"type":"browse_files","expanded":["a","b"]})",
    R"({"type":"files_at","root":"/r","request":{"type":"select_file","path":"a"}})",
    R"({"type":"toggle_directory","path":"d"})",
    R"({"type":"set_all_directories_expanded","expanded":true})",
    R"({"type":"select_file","path":"a"})",
    R"({"type":"reveal_file","path":"a"})",
    R"({"type":"preview_content","url":"file:///a"})",
    R"({"type":"resolve_file_link","path":"a"})",
    R"({"type":"resolve_embed","from":"a.md","src":"b.png"})",
    R"({"type":"read_file_embed","from":"a.md","src":"b.csv"})",
    R"({"type":"clear_file_selection"})",
    R"({"type":"read_files_git","path":null,"diff_only":true})",
    R"({"type":"search_files","query":"q","client":"c","filenames":true})",
    R"({"type":"install_file_search"})",
    R"({"type":"show_hidden_files","show":false})",
    R"({"type":"nudge"})",
    R"({"type":"btw"})",
    R"({"type":"btw_prompt","text":"t","author":null,"attachments":[]})",
    R"({"type":"btw_answer","permission":1,"option":null})",
    R"({"type":"btw_cancel"})",
    R"({"type":"btw_fork"})",
    R"({"type":"btw_clear"})",
    R"({"type":"fork"})",
};

// Reads a line and writes it again, folding all three outcomes into one string. A read failure
// starts with "error: ", a write failure with "write error: ", and a success is the written line
// with its line feed. A test can therefore compare one value and still see which stage failed.
std::string round_trip(std::string_view text) {
  auto r = parse_request_line(text);
  if (!r) return "error: " + r.error().message;
  // Dereferencing is fine here because the failed read has already returned.
  auto line = write_request_line(*r);
  if (!line) return "write error: " + line.error().message;
  return *line;
}

// The positional form of a canonical object: the tag, then each field's value in order.
std::string array_form(std::string_view canonical) {
  // The result is used without a check, so this helper is only for the table's rows, which are
  // valid JSON objects.
  auto v = base::json::parse(canonical);
  base::json::Array a;
  // Relies on the parsed object keeping its members in the order of the text, since position is
  // all the array form has. {"type":"older","before":10,"count":5} becomes ["older",10,5]. Only
  // the outermost object is flattened; a nested one, such as the window of "watch", is pushed as
  // it is.
  for (const auto& m : v->as_object()) a.push_back(m.value);
  // The array is moved into the value, as it is not needed afterwards.
  return base::json::write(base::json::Value(std::move(a)));
}

// Takes each row through the object form, the array form and the in-memory value, and checks its
// place in the union. The rows spell out every field that gets written, nulls included, so a
// change in field order, in a tag or in what is left out shows up as a different string.
TEST(PaneRequest, EveryVariantRoundTripsInBothForms) {
  // Stops the test if a row is added or lost, so that the number is changed on purpose. A new
  // variant needs a row at the same position it has in the union.
  ASSERT_EQ(std::size(kCanonical), 90u);
  for (std::size_t i = 0; i < std::size(kCanonical); ++i) {
    // The table's rows have no line feed, but write_request_line ends its output with one.
    std::string want = std::string(kCanonical[i]) + "\n";
    // An exact comparison, so the row is both the input and the expected output.
    EXPECT_EQ(round_trip(kCanonical[i]), want);
    // Both forms must lead to the same object line, as the writer produces objects whichever form
    // was read. The array is printed on failure because it appears nowhere in the table.
    EXPECT_EQ(round_trip(array_form(kCanonical[i])), want) << array_form(kCanonical[i]);
    // The union's declared order is the table's.
    auto r = parse_request_line(kCanonical[i]);
    // Ends the test on a failed read, because the checks below dereference the result.
    ASSERT_TRUE(r);
    // The row number doubles as the expected variant index. Swapping two alternatives in the union
    // without swapping their rows fails here, even though both lines would still round-trip.
    EXPECT_EQ(r->index(), i) << kCanonical[i];
    // request_tag looks the name up by variant index, so it is compared with the tag parsed from
    // the text itself.
    EXPECT_EQ(request_tag(*r), base::json::parse(kCanonical[i])->find("type")->as_string());
    // Covers the route through request_to_value, which has to give the same fields in the same
    // order as direct writing. It is compared with the bare row, as no line feed is added on this
    // route.
    EXPECT_EQ(base::json::write(request_to_value(*r)), kCanonical[i]);
  }
}

// Covers input that is valid but not canonical: unknown fields, another field order, white space
// around the value, fields left out, arrays, and tags given as positions. The writer must bring
// each one to its canonical line.
TEST(PaneRequest, ReadingDefaultsAndLeftOutFields) {
  // `text` is what is read and `written` what must come back, without the line feed. The pairs
  // show how the field marks differ. {"type":"quit"} gains "reason":null but no `replaced`, since
  // a false value is skipped there, while "search_files" without `filenames` gains an explicit
  // false. In the last case every level is an array, ["files_at","q",["navigate_files","x"]]
  // inside an object, and each level is written back as an object.
  struct Case {
    std::string_view text, written;
  } cases[] = {
      {R"({"type":"jobs","extra":1})", R"({"type":"jobs"})"},
      {R"({"text":"hi","type":"prompt"})", R"({"type":"prompt","text":"hi","author":null,"attachments":[],"given":[]})"},
      {R"({"type":"quit"})", R"({"type":"quit","reason":null})"},
      {R"({"type":"quit","replaced":false})", R"({"type":"quit","reason":null})"},
      {R"(["answer",7])", R"({"type":"answer","permission":7,"option":null})"},
      {R"({"type":"watch"})", R"({"type":"watch","window":{"type":"all"}})"},
      {"{\"type\":\"cancel\"}\r", R"({"type":"cancel"})"},
      {" \t{\"type\":\"cancel\"} \n", R"({"type":"cancel"})"},
      {R"({"type":"upload_attachment","transfer":"Cancel"})", R"({"type":"upload_attachment","transfer":"Cancel"})"},
      {R"({"type":"upload_attachment","transfer":{"Begin":{"name":"n","size":1}}})",
       R"({"type":"upload_attachment","transfer":{"Begin":{"name":"n","mime":null,"size":1}}})"},
      {R"({"type":"sharing","request":{"type":"info"}})", R"({"type":"sharing","request":{"type":"info","path":null}})"},
      {R"({"type":"bookmark"})", R"({"type":"bookmark","directory":null,"title":null})"},
      {R"({"type":"loaded","url":"u"})", R"({"type":"loaded","url":"u","title":null})"},
      {R"({"type":"publish_presence","identity":{"id":"i","name":"n"}})",
       R"({"type":"publish_presence","identity":{"id":"i","name":"n","person_id":null,"picture":null},"focus":null})"},
      {R"({"type":"preview_file"})", R"({"type":"preview_file","path":null})"},
      {R"(["preview_file"])", R"({"type":"preview_file","path":null})"},
      {R"({"type":"search_files","query":"q","client":"c"})", R"({"type":"search_files","query":"q","client":"c","filenames":false})"},
      {R"({"type":"notes","root":"r","action":{"kind":"tags","x":1}})", R"({"type":"notes","root":"r","action":{"kind":"tags"}})"},
      {R"({"type":"notes","root":"r","action":{"kind":"configure_templates"}})",
       R"({"type":"notes","root":"r","action":{"kind":"configure_templates","folder":null}})"},
      {R"({"type":"notes","root":"r","action":{"kind":"save_base","path":"p","source":"s"}})",
       R"({"type":"notes","root":"r","action":{"kind":"save_base","path":"p","original":null,"source":"s","view":null}})"},
      {R"({"type":"app_panel","request":{"kind":"origin","extra":1}})", R"({"type":"app_panel","request":{"kind":"origin"}})"},
      {R"({"type":"app_panel","request":{"kind":"show","json":"{}"}})", R"({"type":"app_panel","request":{"kind":"show","json":"{}","origin":null}})"},
      {R"({"type":"browser_control","request":{"kind":"list"}})", R"({"type":"browser_control","request":{"kind":"list"}})"},
      {R"({"type":"browser_control","request":{"kind":"act","renderer":"r","action":{"action":"scroll","x":-5,"y":0}}})",
       R"({"type":"browser_control","request":{"kind":"act","renderer":"r","action":{"action":"scroll","x":-5,"y":0},"source":null}})"},
      // A side-conversation-free message with no text only sends what is queued.
      {R"({"type":"send_now"})", R"({"type":"send_now","text":"","author":null,"attachments":[],"given":[]})"},
      {R"(["send_now"])", R"({"type":"send_now","text":"","author":null,"attachments":[],"given":[]})"},
      // Rewinding takes the new message's place even when there is none; its author may be left off.
      {R"(["rewind",3,null])", R"({"type":"rewind","index":3,"text":null,"author":null})"},
      {R"({"type":"rewind","index":3})", R"({"type":"rewind","index":3,"text":null,"author":null})"},
      // A prompt's author, attachments and given numbers may all be left off the array form.
      {R"(["prompt","hi"])", R"({"type":"prompt","text":"hi","author":null,"attachments":[],"given":[]})"},
      // Nested unions also take their variant's position as the tag.
      {R"({"type":"notes","root":"r","action":{"kind":18,"path":"p"}})", R"({"type":"notes","root":"r","action":{"kind":"tags"}})"},
      {R"({"type":"watch","window":{"type":1,"count":5}})", R"({"type":"watch","window":{"type":"newest","count":5}})"},
      {R"({"type":"files_at","root":"r","request":["files_at","q",["navigate_files","x"]]})",
       R"({"type":"files_at","root":"r","request":{"type":"files_at","root":"q","request":{"type":"navigate_files","path":"x"}}})"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports all failing cases; the input
  // is printed to tell them apart.
  for (const auto& c : cases) EXPECT_EQ(round_trip(c.text), std::string(c.written) + "\n") << c.text;
}

// Compares whole messages, so the wording, the names listed and the position are all fixed by this
// test. A change in the reader's texts, or in the order of a nested union's variants, has to be
// matched here.
TEST(PaneRequest, MalformedLinesGiveTheReaderTexts) {
  // Columns count from 1 and point at the last character read when the failure was noticed. In
  // {"type":"older","before":10} the missing `count` is only known at the closing brace, column
  // 28, while the -1 in the next case is refused where the number ends, column 27. Empty input
  // gives column 0. For arrays the length in the message leaves out the tag: ["older",1] has
  // length 1 where 2 are needed. A list of two names is joined with "or", a longer one is
  // introduced by "one of".
  struct Case {
    std::string_view text, error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"type":"older","before":10})", "missing field `count` at line 1 column 28"},
      {R"({"type":"older","before":-1,"count":5})", "invalid value: integer `-1`, expected u32 at line 1 column 27"},
      {R"({"type":"older","before":null,"count":5})", "invalid type: unit value, expected u32 at line 1 column 29"},
      {R"({"type":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {R"({"type":"jobs"} x)", "trailing characters at line 1 column 17"},
      {R"({"type":"jobs","type":"jobs"})", "duplicate field `type` at line 1 column 21"},
      {R"({"kind":"jobs"})", "missing field `type` at line 1 column 15"},
      {R"("jobs")", "invalid type: string \"jobs\", expected internally tagged enum Request at line 1 column 6"},
      {R"(["older",1])", "invalid length 1, expected struct variant Request::Older with 2 elements at line 1 column 11"},
      {R"(["older",1,2,3])", "invalid length 3, expected 2 elements in sequence at line 1 column 15"},
      {R"(["rewind",3])", "invalid length 1, expected struct variant Request::Rewind with 3 elements at line 1 column 12"},
      {R"(["restore_entry"])", "invalid length 0, expected struct variant Request::RestoreEntry with 1 element at line 1 column 17"},
      {R"({"type":"watch","window":{"type":"newest"}})", "missing field `count` at line 1 column 42"},
      {R"({"type":"watch","window":{"type":"last"}})", "unknown variant `last`, expected `all` or `newest` at line 1 column 39"},
      {R"({"type":"offer","action":"Cancel"})", "invalid type: unit variant, expected struct variant at line 1 column 33"},
      {R"({"type":"offer","action":{}})", "invalid value: map, expected map with a single key at line 1 column 27"},
      {R"({"type":"offer","action":5})", "invalid type: integer `5`, expected string or map at line 1 column 26"},
      {R"({"type":"offer","action":{"Close":{"id":1}}})",
       "unknown variant `Close`, expected one of `Dismiss`, `Open`, `Start`, `Keys`, `Method`, `Key`, `Cancel`, `Agent`, `AgentKey`, `SignOut` at line 1 column 33"},
      {R"({"type":"upload_attachment","transfer":"Begin"})", "invalid type: unit variant, expected struct variant at line 1 column 46"},
      {R"({"type":"upload_attachment","transfer":"Pause"})",
       "unknown variant `Pause`, expected one of `Begin`, `Chunk`, `Finish`, `Cancel` at line 1 column 46"},
      {R"({"type":"create_entry","path":"x","kind":"note"})",
       "unknown variant `note`, expected one of `file`, `markdown`, `view`, `directory` at line 1 column 47"},
      {R"({"type":"delete_entry","path":"x"})", "missing field `permanent` at line 1 column 34"},
      {R"({"type":"sharing","request":{"type":"stop"}})", "unknown variant `stop`, expected `info` or `serve` at line 1 column 42"},
      {R"({"type":"sharing","request":{}})", "missing field `type` at line 1 column 30"},
      {R"({"type":"notes","root":"r","action":{"kind":"set_property","path":"p","key":"k","original":"o","property_kind":"text","value":"v"}})",
       "unknown variant `text`, expected one of `Text`, `Number`, `Checkbox`, `Date`, `Tags` at line 1 column 117"},
      {R"({"type":"notes","root":"r","action":{"kind":"save_base","path":"p"}})", "missing field `source` at line 1 column 67"},
      {R"({"type":"notes","root":"r","action":{"kind":"move_card","path":"p","key":"k","original":"o","group":"g","ranks":[{"path":"a","rank":"1"}]}})",
       "invalid type: string \"1\", expected f64 at line 1 column 135"},
      {R"({"type":"notes","root":"r","action":{}})", "missing field `kind` at line 1 column 38"},
      {R"({"type":"notes","root":"r","action":{"kind":22}})", "invalid value: integer `22`, expected variant index 0 <= i < 22 at line 1 column 46"},
      {R"({"type":"notes","root":"r","action":"tags"})", "invalid type: string \"tags\", expected internally tagged enum NotesAction at line 1 column 42"},
      {R"({"type":"app_panel","request":{"kind":"Read"}})",
       "unknown variant `Read`, expected one of `origin`, `deliver`, `show`, `read`, `submit` at line 1 column 44"},
      {R"({"type":"app_panel","request":{"kind":"submit","message":1}})", "invalid type: integer `1`, expected a string at line 1 column 58"},
      {R"({"type":"app_panel","request":{"kind":"show","origin":null}})", "missing field `json` at line 1 column 59"},
      {R"({"type":"browser_control","request":{"kind":"attach"}})", "missing field `renderer` at line 1 column 53"},
      {R"({"type":"browser_control","request":{"kind":"act","renderer":"r","action":{"action":"scroll","x":2147483648,"y":0}}})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 107"},
      {R"({"type":"sync_file","path":"p","cursor":{"id":"c","name":"n","anchor":[256],"head":[]}})",
       "invalid value: integer `256`, expected u8 at line 1 column 74"},
      {R"({"type":"sync_file","path":"p","cursor":["c","n",null,[]]})",
       "invalid length 4, expected struct Cursor with 5 elements at line 1 column 57"},
      {R"({"type":"files_at","root":"r","request":{"path":"x"}})", "missing field `type` at line 1 column 52"},
      {R"({"type":"files_at","root":"r"})", "missing field `request` at line 1 column 30"},
      {R"({"type":"publish_presence","identity":{"id":"i","name":"n"},"focus":{"target":{"kind":"tab"},"activity":"viewing"}})",
       "unknown variant `tab`, expected one of `file`, `browser`, `chat` at line 1 column 91"},
      {R"({"type":"publish_presence","identity":{"id":"i","name":"n"},"focus":{"target":{"kind":"chat","pane":"p"},"activity":"typing"}})",
       "unknown variant `typing`, expected one of `viewing`, `reading`, `editing`, `searching`, `using` at line 1 column 124"},
      {R"({"type":"prompt","text":"t","attachments":[{"name":"a","content":"Image"}]})",
       "invalid type: unit variant, expected struct variant at line 1 column 72"},
  };
  // The prefix comes from round_trip and marks a failed read. A line that was accepted by mistake
  // would return its written form and so fail the comparison, with the input printed beside it.
  for (const auto& c : cases) EXPECT_EQ(round_trip(c.text), "error: " + std::string(c.error)) << c.text;
}

// Builds the expected message from the table instead of spelling it out. This ties the table to
// the union from the other side as well: a variant added to the union without a row would lengthen
// the reader's list and make the two texts differ.
TEST(PaneRequest, UnknownTagListsAllNinetyInOrder) {
  // Tags are matched by exact case, so "Prompt" is unknown although "prompt" exists.
  auto r = parse_request_line(R"({"type":"Prompt","text":"x"})");
  // The error can only be looked at if the read failed, so anything else ends the test here.
  ASSERT_FALSE(r);
  std::string expected = "unknown variant `Prompt`, expected one of ";
  for (std::size_t i = 0; i < std::size(kCanonical); ++i) {
    // A comma goes before each name but the first, which gives `notes`, `bookmark` and so on with
    // none at the end.
    if (i) expected += ", ";
    // The rows' tags are used in table order, which the round-trip test holds equal to the union's
    // order.
    expected += "`" + base::json::parse(kCanonical[i])->find("type")->as_string() + "`";
  }
  // Column 16 is the closing quote of "Prompt": the tag is refused as soon as it has been read,
  // before the `text` field is looked at.
  EXPECT_EQ(r.error().message, expected + " at line 1 column 16");
}

// Covers the one failure that write_request reports itself: it checks the folder of a bookmark
// before it hands the request to the JSON writer.
TEST(PaneRequest, BookmarkFolderThatIsNotUtf8CannotBeWritten) {
  // The byte 0xff never occurs in UTF-8, so the folder is invalid whatever surrounds it. The
  // request is built directly, with no title.
  Request r = request::Bookmark{std::string("/tmp/\xff"), std::nullopt};
  // Starts with some text so that the test can tell "nothing appended" from "output cleared".
  std::string out = "kept";
  auto w = write_request(r, out);
  // Must hold before the error is read in the next line.
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message, "path contains invalid UTF-8 characters");
  // The check runs before the first byte is written, so a refused request leaves no partial line
  // behind what the caller already had.
  EXPECT_EQ(out, "kept");
  // Nested inside "files_at" as well.
  request::FilesAt at{"/r", std::make_unique<Request>(request::Bookmark{std::string("\xc0\x80"), std::nullopt})};
  // The check follows the pointer in "files_at" down to the bookmark. Its folder is the pair 0xc0
  // 0x80, an overlong form that UTF-8 forbids even though it looks like a two-byte sequence. `at`
  // has to be moved because it owns the nested request through a unique_ptr.
  EXPECT_FALSE(write_request_line(Request(std::move(at))));
  // The counterpart that must pass: 0xc3 0xa9 is a valid two-byte character, so the check refuses
  // malformed bytes and not everything outside ASCII.
  EXPECT_TRUE(write_request_line(Request(request::Bookmark{std::string("/caf\xc3\xa9"), std::nullopt})));
}

}  // namespace
}  // namespace olva::core::pane::protocol
