/*
 * Pins down the routing rules by parsing real request lines and comparing the decision with the
 * exact text a client would see. One table runs each request against five pane kinds through
 * `route_request`; the upload test adds the watching flag and calls `handler_refusal` directly for
 * cases that normal routing settles earlier. The last test wraps inner requests in "files_at" and
 * varies the pane's current root. Since refusal texts are compared in full, rewording one in the
 * routing code means changing it here as well.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/pane/protocol/request_lines.h"
#include "core/pane/protocol/routing.h"

namespace olva::core::pane::protocol {
namespace {

// The order matters: position k here belongs to column k of `want` in the table below, so both
// must change together.
constexpr PaneKind kKinds[] = {PaneKind::chat, PaneKind::browser, PaneKind::files, PaneKind::machine,
                               PaneKind::mirror};

// Parses one line into a request. A failed parse is recorded with the line and the parser's
// message, and a Jobs request is returned so that the remaining rows still run. EXPECT is used
// because a fatal ASSERT cannot stand in a function that returns a value.
Request req(std::string_view line) {
  auto r = parse_request_line(line);
  EXPECT_TRUE(r) << line << ": " << (r ? "" : r.error().message);
  return r ? std::move(*r) : Request(request::Jobs{});
}

// What each kind answers, in the order conversation, browser, files, machine monitor, remote:
// "C" handled by the connection, "H" taken by the kind's handler, else the refusal text.
std::string outcome(PaneKind kind, const Request& q, bool watching = false) {
  // Folds a route into one string so that a table cell can hold either a destination or a refusal.
  // This works because no refusal text is just "C" or "H".
  Route r = route_request(kind, q, watching);
  if (r.to == Route::To::connection) return "C";
  if (r.to == Route::To::handler) return "H";
  return std::string(r.refusal);
}

// Covers requests the connection answers for every kind, those it answers for some kinds only, and
// those left to the handler. A cell with a text does not show which of the two functions refused;
// for instance "preview_file" is refused by `route_request` itself, "sync_file" on a chat by
// `handler_refusal`.
TEST(PaneRouting, EachKindTakesItsOwnAndRefusesTheRest) {
  // Spelled out here instead of taken from `no_agent_text`, so that a change in the wording there
  // makes the test fail.
  const std::string chat_files = "this pane is a chat, not files",
                    browser_na = "this pane is a browser -- there is no agent here to talk to",
                    files_na = "this pane is files -- there is no agent here to talk to",
                    monitor_na = "this pane is a machine monitor -- it only watches",
                    remote_na = "this pane is a remote wexel -- it only watches, for now";
  struct Case {
    std::string_view line;
    // One cell for each entry of `kKinds`. A row with too few cells still compiles, the rest being
    // empty strings, and then fails because no expected outcome is empty.
    std::array<std::string, 5> want;
  } cases[] = {
      {R"({"type":"watch"})", {"C", "C", "C", "C", "C"}},
      {R"({"type":"read_presence"})", {"C", "C", "C", "C", "C"}},
      {R"({"type":"resolve_file_link","path":"a"})", {"C", "C", "C", "C", "C"}},
      {R"({"type":"preview_file"})", {"Previews require a files pane", "Previews require a files pane", "C",
                                      "Previews require a files pane", "Previews require a files pane"}},
      {R"({"type":"preview_content","url":"u"})", {"C", "Content previews require a chat pane", "Content previews require a chat pane",
                                                   "Content previews require a chat pane", "Content previews require a chat pane"}},
      {R"({"type":"app_control","request":{"kind":"list"}})", {"C", "App controls require a conversation pane",
                                                               "App controls require a conversation pane",
                                                               "App controls require a conversation pane",
                                                               "App controls require a conversation pane"}},
      {R"({"type":"browser_control","request":{"kind":"list"}})", {"Browser tools require a browser pane", "C",
                                                                   "Browser tools require a browser pane",
                                                                   "Browser tools require a browser pane",
                                                                   "Browser tools require a browser pane"}},
      {R"({"type":"upload_attachment","transfer":"Cancel"})", {"C", "Files go to a conversation or a files pane", "C",
                                                               "Files go to a conversation or a files pane",
                                                               "Files go to a conversation or a files pane"}},
      {R"({"type":"notes","root":"r","action":{"kind":"tags"}})", {chat_files, "Notes require a files pane", "H",
                                                                   "Notes require a files pane", "Notes require a files pane"}},
      {R"({"type":"bookmark"})", {"H", "This operation belongs to a chat pane", "This operation belongs to a chat pane",
                                  "This operation belongs to a chat pane", "This operation belongs to a chat pane"}},
      {R"({"type":"sharing","request":{"type":"info"}})", {"H", "H", "H", "Share a chat, a file or a browser pane",
                                                           "Share a chat, a file or a browser pane"}},
      {R"({"type":"describe"})", {"H", "H", "H", "H", "H"}},
      {R"({"type":"quit"})", {"H", "H", "H", "H", "H"}},
      {R"({"type":"navigate","url":"u"})", {"this pane is a chat, not a browser", "H", files_na, monitor_na, remote_na}},
      {R"({"type":"loaded","url":"u"})", {"this pane is a chat, not a browser", "H", files_na, monitor_na, remote_na}},
      {R"({"type":"app_panel","request":{"kind":"read"}})", {"H", "H", "Browser tools require a browser pane",
                                                             "Browser tools require a browser pane",
                                                             "Browser tools require a browser pane"}},
      {R"({"type":"nudge"})", {"a chat has nothing to re-read", "a browser has nothing to re-read", "H",
                               "a monitor re-reads on its own clock", "H"}},
      {R"({"type":"select_file","path":"a"})", {chat_files, browser_na, "H", monitor_na, remote_na}},
      {R"({"type":"files_at","root":"/r","request":{"type":"select_file","path":"a"}})", {chat_files, browser_na, "H", monitor_na, remote_na}},
      {R"({"type":"sync_file","path":"a"})", {"This request is handled by the connection", "This request is handled by the connection", "H",
                                              "This request is handled by the connection", "This request is handled by the connection"}},
      {R"({"type":"read_file_download","path":"a","offset":0,"revision":null})", {chat_files, browser_na, "H", monitor_na, remote_na}},
      {R"({"type":"prompt","text":"hi"})", {"H", browser_na, files_na, monitor_na, remote_na}},
      {R"({"type":"fork"})", {"H", browser_na, files_na, monitor_na, remote_na}},
      {R"({"type":"repoint","folder":"/r"})", {"H", browser_na, "H", monitor_na, remote_na}},
  };
  // Each line is parsed once and the same request is tried on all five kinds, which works because
  // routing takes it by const reference. A failure names the line and the column number, so "on
  // kind 2" means the files pane.
  for (const auto& c : cases) {
    Request q = req(c.line);
    for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(outcome(kKinds[k], q), c.want[k]) << c.line << " on kind " << k;
  }
}

// The watching flag changes the answer for a chat but not for a files pane. The direct calls then
// check the handler's own wording, which differs from the connection's for the same upload.
TEST(PaneRouting, UploadsNeedAConnectionOfTheirOwnOnAChat) {
  // The table uses a "Cancel" transfer and this one a "Chunk" with empty data; routing looks only
  // at the request type, so both follow the same rule.
  Request up = req(R"({"type":"upload_attachment","transfer":{"Chunk":{"data":""}}})");
  EXPECT_EQ(outcome(PaneKind::chat, up, true), "Use a separate connection to upload attachments");
  EXPECT_EQ(outcome(PaneKind::files, up, true), "C");
  // Reaching a handler anyway (a connection request the connection did not take).
  EXPECT_EQ(handler_refusal(PaneKind::chat, up), "Attachment upload requires its own connection");
  // A files pane's handler accepts an upload too, although `route_request` sends it to the
  // connection first.
  EXPECT_EQ(handler_refusal(PaneKind::files, up), std::nullopt);
  // Through `route_request` this pair would give "C", so only a direct call can reach this text.
  EXPECT_EQ(handler_refusal(PaneKind::browser, req(R"({"type":"browser_control","request":{"kind":"list"}})")),
            "Browser control must use its own connection");
  // Publishing presence goes to the connection on every kind, so the handler's refusal is likewise
  // visible only when asked directly.
  EXPECT_EQ(handler_refusal(PaneKind::files, req(R"({"type":"publish_presence","identity":{"id":"i","name":"n"}})")),
            "This request is handled by the connection");
}

// Checks all four actions. The request is always made for "/r", and the pane's current root is
// either the same or has moved to "/other".
TEST(PaneRouting, FilesAtFollowsTheRootItWasMadeFor) {
  using A = FilesAtDecision::Action;
  struct Case {
    std::string_view inner;
    // The pane's current root, not the one inside the request. The nested rows carry a second "/r"
    // of their own, which plays no part in the decision.
    std::string_view root;
    // Compared as a whole through the defaulted `operator==`, so a right action with a wrong text
    // also fails.
    FilesAtDecision want;
  } cases[] = {
      {R"({"type":"select_file","path":"a"})", "/r", {A::carry_out, {}}},
      {R"({"type":"select_file","path":"a"})", "/other", {A::refuse, "The folder changed. Try again in the current folder."}},
      {R"({"type":"navigate_files","path":"sub"})", "/other", {A::navigate_from_root, {}}},
      {R"({"type":"navigate_files","path":"sub"})", "/r", {A::carry_out, {}}},
      {R"({"type":"browse_files","expanded":[]})", "/other", {A::drop, {}}},
      {R"({"type":"toggle_directory","path":"d"})", "/other", {A::drop, {}}},
      {R"({"type":"set_all_directories_expanded","expanded":true})", "/other", {A::drop, {}}},
      {R"({"type":"reveal_file","path":"d"})", "/other", {A::drop, {}}},
      {R"({"type":"files_at","root":"/r","request":{"type":"select_file","path":"a"}})", "/r",
       {A::refuse, "Nested files commands are not supported"}},
      {R"({"type":"files_at","root":"/r","request":{"type":"select_file","path":"a"}})", "/other",
       {A::refuse, "The folder changed. Try again in the current folder."}},
  };
  for (const auto& c : cases) {
    // Wraps the inner line by joining text: a "select_file" row becomes a "files_at" for "/r"
    // whose "request" is that object. The closing brace added at the end belongs to the wrapper.
    Request q = req(std::string(R"({"type":"files_at","root":"/r","request":)") + std::string(c.inner) + "}");
    // `std::get` throws if the line did not parse, because `req` then returned a Jobs request, and
    // the test ends there.
    EXPECT_EQ(decide_files_at(std::get<request::FilesAt>(q), c.root), c.want) << c.inner << " at " << c.root;
  }
  // Roots compare byte for byte.
  Request q = req(R"({"type":"files_at","root":"/r/","request":{"type":"select_file","path":"a"}})");
  // The request says "/r/" and the pane says "/r", so the roots differ, and "select_file" is
  // neither a navigation nor a view change. Only the action is compared here.
  EXPECT_EQ(decide_files_at(std::get<request::FilesAt>(q), "/r").action, A::refuse);
  EXPECT_EQ(files_repoint_refusal("/r", "/r"), std::nullopt);
  // "repoint" follows the same exact comparison: "/r" on "/r" gives no refusal, "/s" on "/r" gives
  // the text.
  EXPECT_EQ(files_repoint_refusal("/s", "/r"), "The open folder changed. Choose it again.");
}

}  // namespace
}  // namespace olva::core::pane::protocol
