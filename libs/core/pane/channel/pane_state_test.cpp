/*
 * Drives the pane record with JSON answers and checks what it holds afterwards. Small builders
 * assemble the JSON, `R` parses it, and a table of cases applies each sequence in order to a fresh
 * `PaneState`, so no case depends on another. A case can expect the last answer to fail with an
 * exact text and still inspect what the record kept. The standard-error tail is tested separately,
 * on a plain string with answers built directly, to reach its byte limit and character boundaries.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/pane/channel/pane_state.h"
#include "core/pane/protocol/response_lines.h"

namespace olva::core::pane {
namespace {

namespace proto = protocol;

// Parses one answer. Bad JSON marks the test as failed and yields `Ok`, which changes nothing in
// the record, so the remaining answers still run.
proto::Response R(const std::string& json) {
  auto r = proto::read_pane_response(json);
  EXPECT_TRUE(r.has_value()) << json << ": " << (r ? "" : r.error().to_string());
  return r ? std::move(*r) : proto::Response{proto::response::Ok{}};
}

// The text is pasted into the JSON unescaped, so it must hold no quotes, backslashes or control
// characters. The same goes for the other builders here.
std::string agent_frame(const std::string& text) { return R"({"Agent":{"text":")" + text + R"(","html":""}})"; }
std::string commands_frame(const std::string& name) {
  return R"({"Commands":{"commands":[{"name":")" + name + R"(","description":""}]}})";
}

// Builds a history answer whose frames are named `h0`, `h1` and so on from the window's start.
// `frames` and `total` are independent, so a window that cannot exist, such as 5 of 3, can be
// built too. A non-empty `extra` follows the total directly and must begin with a comma.
std::string history(int frames, int total, const std::string& extra = "") {
  std::string list;
  for (int i = 0; i < frames; ++i) list += (i ? "," : "") + agent_frame("h" + std::to_string(i));
  return R"({"type":"history","frames":[)" + list +
         R"(],"permissions":[],"options":[],"commands":[],"queued":["q"],"queued_attachment_counts":[0],"usage":null,"jobs":[],"runs":[],"total":)" +
         std::to_string(total) + extra + "}";
}

// `body` is a complete JSON value: an object for updates with content, or a quoted name such as
// `"Closing"`.
std::string update(const std::string& body) { return R"({"type":"update","update":)" + body + "}"; }
// `index` is the position in the whole transcript, not in the window.
std::string frame_update(int index, const std::string& frame) {
  return update(R"({"Frame":{"index":)" + std::to_string(index) + R"(,"frame":)" + frame + "}}");
}

// Has no `via`, so a folder option is expected to change `cwd` itself.
const char* kSession =
    R"({"type":"attached","session":{"id":"p","agent":"a","cwd":"/w","status":"Idle","session_id":"s","title":"t","frames":0,"waiting":0}})";

// An empty `selected` gives a null selection. `entries` is raw JSON for the whole array, so a case
// can vary the listing without touching root or selection.
std::string files(const std::string& root, const std::string& selected, const std::string& entries = "[]",
                  bool closed = false) {
  std::string sel = selected.empty() ? "null"
                                     : R"({"path":")" + selected + R"(","name":"n","external_target":null,"size":1,"body":{"kind":"deferred"}})";
  return R"({"type":"files","state":{"root":")" + root + R"(","entries":)" + entries + R"(,"selected":)" + sel +
         R"(,"show_hidden":false,"closed":)" + (closed ? "true" : "false") + "}}";
}

// Frames other than agent text give `?`, so a wrong frame type shows up as a mismatch instead of a
// null dereference.
std::string text_of(const SharedFrame& f) {
  const auto* a = std::get_if<proto::frame::Agent>(f.get());
  return a ? a->text : "?";
}

/// One answer sequence and what the record must show after it.
struct Case {
  std::string name;
  std::vector<std::string> answers;     // applied in order; only the last may fail
  std::string failure;                  // expected failure text of the last answer, empty: success
  // May be null when only the failure text matters.
  std::function<void(const PaneState&)> check;
};

// Runs the table of answer sequences. Cases about frames mostly start from 10 frames of 100, which
// puts the window at 90 to 99, and then probe the positions around its edges.
TEST(PaneStateTest, AnswersChangeTheRecordAsTheirRulesSay) {
  const std::string gap = "Conversation updates arrived with a gap. Reconnecting…";
  std::vector<Case> cases = {
      {"attached sets the session and clears a set-up failure",
       {update(R"({"SetupRequired":{"failure":{"agent":"a","message":"m","recovery":"SignIn"}}})"), kSession},
       "",
       [](const PaneState& s) {
         // A failed `ASSERT` returns only from this lambda, which is enough to protect the
         // dereference below; the loop goes on to the next case.
         ASSERT_TRUE(s.session);
         EXPECT_EQ(s.session->cwd, "/w");
         EXPECT_TRUE(s.connected);
         EXPECT_FALSE(s.failure);
       }},
      {"working again ends a credits shortfall",
       {update(R"({"SetupRequired":{"failure":{"agent":"a","message":"m","recovery":{"Credits":{"organization":"o"}}}}})"),
        update(R"({"Status":{"status":"Working"}})")},
       "",
       [](const PaneState& s) { EXPECT_FALSE(s.failure); }},
      {"working leaves a failure that needs a payer",
       {update(R"({"SetupRequired":{"failure":{"agent":"a","message":"m","recovery":"Payer"}}})"),
        update(R"({"Status":{"status":"Working"}})")},
       "",
       [](const PaneState& s) {
         // `working` ends only a failure whose recovery is `Credits`, so this one must survive it.
         ASSERT_TRUE(s.failure);
         EXPECT_TRUE(std::holds_alternative<proto::recovery::Payer>(s.failure->recovery));
       }},
      {"history fills the window at its end",
       {history(10, 100)},
       "",
       [](const PaneState& s) {
         // The window sits at the end of the history: 100 - 10 = 90.
         EXPECT_EQ(s.first_frame, 90u);
         EXPECT_EQ(s.total_frames, 100u);
         EXPECT_EQ(s.frames.size(), 10u);
         EXPECT_EQ(s.queued, std::vector<std::string>{"q"});
       }},
      {"history with more frames than its total fails and keeps the total",
       {history(5, 3)},
       "The conversation window exceeds its reported history",
       [](const PaneState& s) {
         // The total is stored before the window is refused, while the frames are not touched.
         EXPECT_EQ(s.total_frames, 3u);
         EXPECT_TRUE(s.frames.empty());
       }},
      {"a frame at the window's end appends",
       {history(10, 100), frame_update(100, agent_frame("new"))},
       "",
       [](const PaneState& s) {
         // Index 100 is position 10, just past the last held frame, so the window grows and the
         // total becomes 101.
         EXPECT_EQ(s.frames.size(), 11u);
         EXPECT_EQ(s.total_frames, 101u);
         EXPECT_EQ(text_of(s.frames.back()), "new");
       }},
      {"a frame inside the window replaces",
       {history(10, 100), frame_update(95, agent_frame("new"))},
       "",
       [](const PaneState& s) {
         // Index 95 is position 5, so one frame is swapped and neither count moves.
         EXPECT_EQ(s.frames.size(), 10u);
         EXPECT_EQ(text_of(s.frames[5]), "new");
         EXPECT_EQ(s.total_frames, 100u);
       }},
      {"a frame before the window changes nothing",
       {history(10, 100), frame_update(89, agent_frame("new"))},
       "",
       [](const PaneState& s) {
         // Index 89 lies before the start at 90; `h0` must still be the first frame.
         EXPECT_EQ(s.frames.size(), 10u);
         EXPECT_EQ(text_of(s.frames[0]), "h0");
       }},
      {"a frame past the window's end is a gap", {history(10, 100), frame_update(101, agent_frame("new"))}, gap, nullptr},
      {"a commands frame replaces the commands",
       {history(0, 0), frame_update(0, commands_frame("/x"))},
       "",
       [](const PaneState& s) {
         // The history brought an empty command list, so the single entry can only come from the
         // frame.
         ASSERT_EQ(s.commands.size(), 1u);
         EXPECT_EQ(s.commands[0].name, "/x");
       }},
      {"an older slice for another window is dropped",
       {history(2, 10), R"({"type":"older","before":5,"frames":[]})"},
       "",
       [](const PaneState& s) { EXPECT_EQ(s.first_frame, 8u); }},
      {"an older slice goes in front",
       {history(2, 10), R"({"type":"older","before":8,"frames":[)" + agent_frame("o1") + "," + agent_frame("o2") + "]}"},
       "",
       [](const PaneState& s) {
         // The window of 2 of 10 starts at 8, where the slice ends. Two older frames move the
         // start to 6 and make 4 frames, with `o1` first.
         EXPECT_EQ(s.first_frame, 6u);
         ASSERT_EQ(s.frames.size(), 4u);
         EXPECT_EQ(text_of(s.frames[0]), "o1");
         EXPECT_FALSE(s.loading_older);
       }},
      {"an empty older slice at the start is accepted",
       {history(2, 2), R"({"type":"older","before":0,"frames":[]})"},
       "",
       [](const PaneState& s) { EXPECT_EQ(s.first_frame, 0u); }},
      {"an empty older slice inside the history means it changed",
       {history(2, 10), R"({"type":"older","before":8,"frames":[]})"},
       "The earlier conversation changed. Reconnecting…",
       nullptr},
      {"an older slice longer than its start fails",
       {history(1, 3), R"({"type":"older","before":2,"frames":[)" + agent_frame("a") + "," + agent_frame("b") + "," +
                           agent_frame("c") + "]}"},
       "The earlier conversation slice exceeds its starting position",
       nullptr},
      {"a run at the end appends, past it is a gap",
       {update(R"({"Run":{"index":0,"run":{"at":0,"started_ms":1,"frame":{"Thought":{"text":"t"}}}}})"),
        update(R"({"Run":{"index":2,"run":{"at":0,"started_ms":1,"frame":{"Thought":{"text":"t"}}}}})")},
       "Command updates arrived with a gap. Reconnecting…",
       [](const PaneState& s) { EXPECT_EQ(s.runs.size(), 1u); }},
      {"a permission request replaces one with its id, resolved removes it",
       {update(R"({"PermissionRequest":{"permission":{"id":1,"title":"a","kind":"read","options":[]}}})"),
        update(R"({"PermissionRequest":{"permission":{"id":2,"title":"b","kind":"read","options":[]}}})"),
        update(R"({"PermissionRequest":{"permission":{"id":1,"title":"c","kind":"read","options":[]}}})"),
        update(R"({"PermissionResolved":{"id":2}})")},
       "",
       [](const PaneState& s) {
         // Request 1 is replaced by its second version, which puts it behind request 2; resolving
         // 2 then leaves only the one titled `c`.
         ASSERT_EQ(s.permissions.size(), 1u);
         EXPECT_EQ(s.permissions[0].title, "c");
       }},
      {"queued messages are replaced whole",
       {update(R"({"Queued":{"messages":["a","b"],"attachment_counts":[0,2]}})")},
       "",
       [](const PaneState& s) {
         EXPECT_EQ(s.queued.size(), 2u);
         EXPECT_EQ(s.queued_attachment_counts, (std::vector<std::uint32_t>{0, 2}));
       }},
      {"an agent change empties options, commands and permissions without a session",
       {update(R"({"PermissionRequest":{"permission":{"id":1,"title":"a","kind":"read","options":[]}}})"),
        frame_update(0, commands_frame("/x")), update(R"({"Agent":{"agent":"b","session_id":"s2"}})")},
       "",
       [](const PaneState& s) {
         // The permission and the command were put there by the first two answers, so empty lists
         // prove the clearing.
         EXPECT_TRUE(s.permissions.empty());
         EXPECT_TRUE(s.commands.empty());
         // The agent update must not create a session where none was attached.
         EXPECT_FALSE(s.session);
       }},
      {"a folder option moves the local session's folder",
       {kSession,
        update(R"({"Options":{"options":[{"id":"f","name":"Folder","kind":"folder","current":"/x","choices":[],"label":"l"}]}})")},
       "",
       [](const PaneState& s) {
         // The session started in `/w`.
         EXPECT_EQ(s.session->cwd, "/x");
         EXPECT_EQ(s.options.size(), 1u);
       }},
      {"closed after closing leaves no problem",
       {update(R"("Closing")"), update(R"({"Closed":{"reason":"bye"}})")},
       "",
       [](const PaneState& s) {
         // `Closing` came first, so the reason in `Closed` is expected to be dropped.
         EXPECT_TRUE(s.closing);
         EXPECT_FALSE(s.problem);
       }},
      {"closed alone shows its reason",
       {kSession, update(R"({"Closed":{"reason":"bye"}})")},
       "",
       [](const PaneState& s) {
         // Without an earlier `Closing` the same reason becomes the problem, and the pane counts
         // as disconnected but not closing.
         EXPECT_EQ(s.problem, "bye");
         EXPECT_FALSE(s.connected);
         EXPECT_FALSE(s.closing);
       }},
      {"an error answer is the problem and ends an older request",
       {R"({"type":"error","message":"nope"})"},
       "",
       [](const PaneState& s) { EXPECT_EQ(s.problem, "nope"); }},
      {"a dropped answer fails with its message", {R"({"type":"dropped","message":"too slow"})"}, "too slow", nullptr},
      {"files listings count changes of root and selection only",
       {files("/r", ""), files("/r", "", R"([{"path":"a","name":"a","kind":"file","depth":0,"expanded":false,"encrypted":false,"todo":null}])"),
        files("/r", "a"), files("/r", "a")},
       "",
       [](const PaneState& s) {
         // Of the four listings, the first counts because nothing was held and the third because
         // the selection appears. The second changes only entries and the fourth repeats the
         // third.
         EXPECT_EQ(s.files_changes, 2u);
         ASSERT_TRUE(s.files);
         // The last listing had no entries, so the state is replaced whole rather than merged,
         // even when the counter stays.
         EXPECT_TRUE(s.files->entries.empty());
       }},
      {"a closed pane state marks the pane closing",
       {kSession, files("/r", "", "[]", true)},
       "",
       [](const PaneState& s) {
         // The session had set `connected`, so the closed listing must have cleared it.
         EXPECT_TRUE(s.closing);
         EXPECT_FALSE(s.connected);
       }},
      {"answers of other kinds change nothing",
       {R"({"type":"ok"})", R"({"type":"jobs","jobs":[]})", R"({"type":"found","query":"x","matches":[]})"},
       "",
       [](const PaneState& s) {
         EXPECT_FALSE(s.session);
         EXPECT_FALSE(s.problem);
         EXPECT_EQ(s.files_changes, 0u);
       }},
  };
  // The trace adds the case name to each failure reported inside the loop body.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PaneState state;
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      auto applied = apply_pane_response(state, R(c.answers[i]));
      bool last = i + 1 == c.answers.size();
      // Only the last answer may carry the expected failure; an earlier one that fails stops the
      // test.
      if (last && !c.failure.empty()) {
        ASSERT_FALSE(applied.has_value());
        EXPECT_EQ(applied.error().message, c.failure);
      } else {
        // The message is evaluated only when the assertion fails, so `error()` is not called on a
        // success.
        ASSERT_TRUE(applied.has_value()) << applied.error().message;
      }
    }
    // Runs after an expected failure too, which is how the kept total and the kept run are
    // checked.
    if (c.check) c.check(state);
  }
}

// Covers how lines are joined, which statuses clear the tail, the return value, and the trimming
// at 8192 bytes for single-byte and two-byte characters.
TEST(PaneStateTest, TheStderrTailKeepsTheLastBytesOnACharacterBoundary) {
  auto stderr_line = [](const std::string& line) {
    return proto::Response{proto::response::Update{proto::Update{proto::update::Stderr{line}}}};
  };
  auto status = [](proto::ConversationStatus s) {
    return proto::Response{proto::response::Update{proto::Update{proto::update::Status{s}}}};
  };
  std::string tail;
  EXPECT_TRUE(update_stderr_tail(tail, stderr_line("a")));
  EXPECT_TRUE(update_stderr_tail(tail, stderr_line("b")));
  EXPECT_EQ(tail, "a\nb");
  // `working` is not a clearing status, so the call reports no change.
  EXPECT_FALSE(update_stderr_tail(tail, status(proto::ConversationStatus::working)));
  EXPECT_EQ(tail, "a\nb");
  EXPECT_TRUE(update_stderr_tail(tail, status(proto::ConversationStatus::idle)));
  EXPECT_TRUE(tail.empty());
  // The tail is already empty, so clearing it again reports no change.
  EXPECT_FALSE(update_stderr_tail(tail, status(proto::ConversationStatus::idle)));

  update_stderr_tail(tail, stderr_line(std::string(10000, 'x')));
  EXPECT_EQ(tail.size(), 8192u);
  // Starting from empty avoids a joining newline, which would shift the byte positions worked out
  // below.
  tail.clear();
  // "é" is two bytes; a cut that would split one starts at the next whole character.
  std::string accented;
  for (int i = 0; i < 5000; ++i) accented += "\xC3\xA9";
  update_stderr_tail(tail, stderr_line("z" + accented));
  // The line has 10001 bytes, so the cut is at 1809. With `z` in front, characters start at odd
  // offsets, so the cut already falls on a boundary and all 8192 bytes stay.
  EXPECT_EQ(tail.size(), 8192u);
  EXPECT_EQ(static_cast<unsigned char>(tail[0]), 0xC3);
  tail.clear();
  update_stderr_tail(tail, stderr_line(accented + "z"));
  // With `z` at the end, characters start at even offsets, so byte 1809 is the second half of one.
  // The cut moves to 1810 and 8191 bytes remain.
  EXPECT_EQ(tail.size(), 8191u);
  EXPECT_EQ(static_cast<unsigned char>(tail[0]), 0xC3);
}

}  // namespace
}  // namespace olva::core::pane
