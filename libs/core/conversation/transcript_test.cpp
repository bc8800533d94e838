/*
 * Builds frames from JSON text, passes them to the transcript functions and compares the returned
 * indices, ids and texts, often through the JSON the changed frames write back. The helpers parse
 * one frame, compose a tool call with nested calls, and print a whole transcript. Several tests
 * grow one transcript push by push, so an expected index depends on the pushes before it, and
 * moving or removing one shifts the numbers that follow.
 */
#include "core/conversation/transcript.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"

namespace olva::core::conversation {
namespace {

namespace frame = protocol::frame;
namespace json = base::json;

// A text that does not parse is recorded as a failure with its message, and an Unknown frame is
// returned in its place, so the test runs on without reading a missing value.
Frame F(std::string_view text) {
  auto f = json::read<Frame>(text);
  EXPECT_TRUE(f) << text << ": " << (f ? "" : f.error().message);
  return f ? *f : Frame(frame::Unknown{"?"});
}

// `extra` is spliced in as raw JSON after the locations, so it must begin with a comma; `calls` is
// the inside of the array, frames separated by commas. The empty content list is left out as soon
// as `extra` holds the text "content" in quotes, so that the key is not written twice.
std::string tool(std::string_view id, std::string_view extra = "", std::string_view calls = "") {
  const bool has_content = extra.find("\"content\"") != std::string_view::npos;
  return std::string(R"({"Tool":{"id":")") + std::string(id) + R"(","title":"t )" + std::string(id) +
         R"(","diffs":[],)" + (has_content ? "" : R"("content":[],)") + R"("locations":[])" + std::string(extra) +
         R"(,"calls":[)" + std::string(calls) + "]}}";
}

// One JSON line per frame, each ended by a newline, so a single string comparison covers the
// number of frames, their order and every written field.
std::string texts(const std::vector<Frame>& frames) {
  std::string out;
  for (const auto& f : frames) out += json::write(f) + "\n";
  return out;
}

TEST(TranscriptFrames, ToolLookupIsDepthFirstAndParentFirst) {
  // The id "a" occurs twice, on the outer call and on a nested one marked as subagent; that flag
  // tells which of the two a lookup returned.
  Frame top = F(tool("a", "", tool("b", "", tool("c", R"(,"status":"failed")")) + "," + tool("a", R"(,"subagent":true)")));
  ASSERT_NE(protocol::find_tool_frame("a", top), nullptr);
  EXPECT_FALSE(protocol::find_tool_frame("a", top)->subagent);  // the frame itself before its calls
  ASSERT_NE(protocol::find_tool_frame("c", top), nullptr);       // three levels down
  EXPECT_TRUE(protocol::contains_tool_frame("c", top));
  EXPECT_FALSE(protocol::contains_tool_frame("d", top));
  // The Event's text equals the id searched for, yet only the id of a tool call may match.
  EXPECT_FALSE(protocol::contains_tool_frame("a", F(R"({"Event":{"text":"a"}})")));
  // Written whole: absent values as null, empty lists as [].
  EXPECT_EQ(json::write(F(R"({"User":{"text":"x","attachments":[]}})")),
            R"({"User":{"text":"x","attachments":[],"content":[],"author":null}})");
}

TEST(TranscriptFrames, SameTranscriptIgnoresCommandLists) {
  const Frame cmds = F(R"({"Commands":{"commands":[{"name":"a","description":"b"}]}})");
  const Frame user = F(R"({"User":{"text":"hi","attachments":[]}})");
  const Frame running = F(tool("t", R"(,"status":"in_progress")"));
  const Frame done = F(tool("t", R"(,"status":"completed")"));
  EXPECT_TRUE(same_transcript({}, {}));
  EXPECT_TRUE(same_transcript({}, {cmds, cmds}));
  // Both sides reduce to user, running once the Commands frames are skipped, although they hold
  // three and five frames with the lists in different places.
  EXPECT_TRUE(same_transcript({cmds, user, running}, {user, cmds, cmds, running, cmds}));
  EXPECT_FALSE(same_transcript({user, running}, {user, done}));
  // Here and in the next check one transcript is the beginning of the other, once on each side, so
  // a comparison that stopped at the end of the shorter one would be caught.
  EXPECT_FALSE(same_transcript({user}, {user, cmds, running}));
  EXPECT_FALSE(same_transcript({user, running}, {user}));
}

TEST(FrameMerging, TextContinuesOnlyTheLastFrameOfItsKind) {
  std::vector<Frame> t;
  EXPECT_EQ(push_frame(t, F(R"({"Agent":{"text":"a","html":""}})"), 0), 0u);
  EXPECT_EQ(push_frame(t, F(R"({"Agent":{"text":"b","html":""}})"), 0), 0u);
  EXPECT_EQ(push_frame(t, F(tool("x")), 0), 1u);
  // The tool call at 1 ended the run of agent text, so "c" opens frame 2 instead of reaching back
  // to the Agent frame at 0, whose text stays "ab".
  EXPECT_EQ(push_frame(t, F(R"({"Agent":{"text":"c","html":""}})"), 0), 2u);
  EXPECT_EQ(std::get<frame::Agent>(t[0]).text, "ab");
  // Users merge only with the same author (both absent counts).
  EXPECT_EQ(push_frame(t, F(R"({"User":{"text":"1","attachments":["a"]}})"), 0), 3u);
  EXPECT_EQ(push_frame(t, F(R"({"User":{"text":"2","attachments":["b"]}})"), 0), 3u);
  // An absent author and a present one differ, so this text does not continue frame 3.
  EXPECT_EQ(push_frame(t, F(R"({"User":{"text":"3","attachments":[],"author":{"id":"1","name":"A","picture":null}}})"), 0), 4u);
  EXPECT_EQ(std::get<frame::User>(t[3]).text, "12");
  EXPECT_EQ(std::get<frame::User>(t[3]).attachments, (std::vector<std::string>{"a", "b"}));
  // Nothing below the floor is extended.
  EXPECT_EQ(push_frame(t, F(R"({"User":{"text":"4","attachments":[],"author":{"id":"1","name":"A","picture":null}}})"), 5), 5u);
}

TEST(FrameMerging, ToolUpdatesMergeNestOrStartAFrame) {
  std::vector<Frame> t;
  // The stored terminal has output, a set truncated flag and `ours`, none of which the update
  // below carries; each would visibly change if the update simply replaced the item.
  push_frame(t, F(tool("a", R"(,"status":"in_progress","content":[{"Terminal":{"terminal_id":"T","output":"seen","truncated":true,"exit":null,"ours":true,"links":[]}}])")), 0);
  // The update's terminal item keeps what the terminal's own stream fed; an empty title keeps the old.
  auto u = F(R"({"Tool":{"id":"a","title":"","diffs":[],"content":[{"Terminal":{"terminal_id":"T","output":"","truncated":false}}],"locations":[],"status":"completed"}})");
  EXPECT_EQ(push_frame(t, u, 0), 0u);
  // This reference points into the vector, and a later push that adds a top-level frame may move
  // the elements. It is read only before the next push; the check after that fetches the frame
  // again.
  const auto& a = std::get<frame::Tool>(t[0]);
  EXPECT_EQ(a.title, "t a");
  EXPECT_EQ(json::write(a.content[0]), R"({"Terminal":{"terminal_id":"T","output":"seen","truncated":true,"exit":null,"ours":true,"links":[]}})");
  // A call naming a parent nests under it; one whose parent is out of range stands alone.
  EXPECT_EQ(push_frame(t, F(tool("b", R"(,"parent":"a")")), 0), 0u);
  EXPECT_EQ(std::get<frame::Tool>(t[0]).calls.size(), 1u);
  // Index 1 also shows that "b" added no top-level frame: it went into the calls of "a", so the
  // transcript still had one entry.
  EXPECT_EQ(push_frame(t, F(tool("c", R"(,"parent":"zz")")), 0), 1u);
  // An update of a call below the floor becomes a new frame.
  EXPECT_EQ(push_frame(t, F(tool("a", R"(,"status":"failed")")), 2), 2u);
  // An empty content list keeps the content already there.
  EXPECT_EQ(push_frame(t, F(tool("b", R"(,"status":"completed")")), 0), 0u);
}

TEST(FrameMerging, SubAgentsKeepTheirContentUntilTheyFinish) {
  const std::string running = tool("s", R"(,"subagent":true,"status":"in_progress","content":[{"Text":{"text":"old"}}])");
  std::vector<Frame> t;
  push_frame(t, F(running), 0);
  // This update does not carry the subagent flag; the flag on the stored call is what makes the
  // old content stay while the status is in_progress.
  push_frame(t, F(tool("s", R"(,"status":"in_progress","content":[{"Text":{"text":"new"}}])")), 0);
  EXPECT_EQ(json::write(std::get<frame::Tool>(t[0]).content), R"([{"Text":{"text":"old"}}])");
  push_frame(t, F(tool("s", R"(,"status":"completed","content":[{"Text":{"text":"done"}}])")), 0);
  EXPECT_EQ(json::write(std::get<frame::Tool>(t[0]).content), R"([{"Text":{"text":"done"}}])");

  // The launch text arrives without a status. On a stored sub-agent it sets `background` and is
  // replaced by a short fixed text; on the ordinary call "p" below, the same text leaves
  // `background` unset.
  const std::string launch = R"(,"content":[{"Text":{"text":"Async agent launched successfully as job 7"}}])";
  std::vector<Frame> bg{F(running)};
  push_frame(bg, F(tool("s", launch)), 0);
  EXPECT_TRUE(std::get<frame::Tool>(bg[0]).background);
  EXPECT_EQ(json::write(std::get<frame::Tool>(bg[0]).content), R"([{"Text":{"text":"launched in the background"}}])");
  std::vector<Frame> plain{F(tool("p"))};
  push_frame(plain, F(tool("p", launch)), 0);
  EXPECT_FALSE(std::get<frame::Tool>(plain[0]).background);
}

TEST(FrameMerging, PlansAndConnectionsReplaceTheirOlderSelves) {
  std::vector<Frame> t;
  push_frame(t, F(R"({"Plan":{"plan_id":"p","steps":[{"content":"a","status":"pending","priority":"high"}],"dismissed":true}})"), 0);
  // The Event makes the plan no longer the last frame, so the next push returning 0 proves that a
  // plan is found by its id further back, unlike text, which looks only at the end.
  push_frame(t, F(R"({"Event":{"text":"e"}})"), 0);
  // Same step texts, new states: still dismissed.
  EXPECT_EQ(push_frame(t, F(R"({"Plan":{"plan_id":"p","steps":[{"content":"a","status":"completed","priority":"high"}]}})"), 0), 0u);
  EXPECT_TRUE(std::get<frame::Plan>(t[0]).dismissed);
  // The step text changes from "a" to "b", which makes it a different plan to the reader, so the
  // dismissal is not carried over.
  EXPECT_EQ(push_frame(t, F(R"({"Plan":{"plan_id":"p","steps":[{"content":"b","status":"completed","priority":"high"}]}})"), 0), 0u);
  EXPECT_FALSE(std::get<frame::Plan>(t[0]).dismissed);
  // Below the floor a plan is final.
  EXPECT_EQ(push_frame(t, F(R"({"Plan":{"plan_id":"p","steps":[]}})"), 1), 2u);
  const std::string card = R"({"Connection":{"record":{"id":7,"connection":"c","label":"L","machine":"m","description":null,"access":[],"fields":[],"keys":null,"status":"Pending","intent":{"Agent":{"signing_out":false}}}}})";
  push_frame(t, F(card), 0);
  std::string later = card;
  // Only the status differs between the two cards; the record id 7 stays, and that id makes the
  // second card replace the first.
  later.replace(later.find("Pending"), 7, "Set");
  // The transcript has four frames and the floor is 10, yet the card at 3 is still found.
  EXPECT_EQ(push_frame(t, F(later), 10), 3u);  // the floor does not apply
  EXPECT_EQ(t.size(), 4u);
}

TEST(ToolBookkeeping, TerminalUpdatesAndSettling) {
  // The terminal starts with an exit, so that clearing it can be seen.
  const std::string term = R"({"Terminal":{"terminal_id":"T","output":"o","truncated":false,"exit":{"code":1,"signal":null},"ours":false,"links":[]}})";
  // The same terminal id appears twice in the outer call and once in the nested call "n". The two
  // outer items account for the result {0, 0}.
  std::vector<Frame> t{F(tool("a", ",\"content\":[" + term + "," + term + "]", tool("n", ",\"content\":[" + term + "]")))};
  // Without output or exit: the exit is cleared, the frame reported once per item, nested calls untouched.
  EXPECT_EQ(apply_terminal_update(t, "T", std::nullopt, false, std::nullopt), (std::vector<std::size_t>{0, 0}));
  const auto& a = std::get<frame::Tool>(t[0]);
  EXPECT_FALSE(std::get<protocol::tool_content::Terminal>(a.content[0]).exit);
  EXPECT_TRUE(std::get<protocol::tool_content::Terminal>(std::get<frame::Tool>(a.calls[0]).content[0]).exit);

  // Index 1 is a completed call with an unfinished one inside, 2 a background call with a status
  // outside the named ones, and 3 an unfinished foreground call.
  std::vector<Frame> s{F(R"({"Event":{"text":"e"}})"),
                       F(tool("done", R"(,"status":"completed")", tool("inner", R"(,"status":"in_progress","content":[{"Terminal":{"terminal_id":"X","output":"","truncated":false}}])"))),
                       F(tool("bg", R"(,"background":true,"status":{"other":"queued"})")),
                       F(tool("fg", R"(,"status":"in_progress")"))};
  // Settling changes the frames in place, so the first run works on a copy and leaves the calls
  // unfinished for the second.
  auto only_background = s;
  auto [bg_idx, bg_ids] = settle_tool_calls(only_background, true, protocol::open_status::Completed{});
  EXPECT_EQ(bg_idx, (std::vector<std::size_t>{2}));
  EXPECT_EQ(bg_ids, (std::vector<std::string>{"bg"}));
  auto [idx, ids] = settle_tool_calls(s, false, protocol::open_status::Failed{});
  // Index 1 is listed for its nested call "inner"; "done" itself was already finished and is
  // missing from the ids.
  EXPECT_EQ(idx, (std::vector<std::size_t>{1, 2, 3}));
  EXPECT_EQ(ids, (std::vector<std::string>{"inner", "bg", "fg"}));
  // Relies on the settling above, which made "inner" failed while its terminal X still has no
  // exit. Index 9 lies past the four frames and is skipped.
  EXPECT_EQ(running_terminals_of_failed_calls(s, {1, 9}),
            (std::vector<std::pair<std::string, std::string>>{{"inner", "X"}}));
}

TEST(ToolBookkeeping, ClosingBackgroundWork) {
  std::vector<Frame> idle{F(tool("a", R"(,"status":"completed")"))};
  EXPECT_TRUE(close_background_work(idle).empty());
  std::vector<Frame> t{F(R"({"Event":{"text":"e"}})"),
                       F(tool("bg", R"(,"background":true,"status":"in_progress","content":[{"Terminal":{"terminal_id":"T","output":"","truncated":false}}])"))};
  // The call's status and its terminal's exit both change, but the frame is listed once.
  EXPECT_EQ(close_background_work(t), (std::vector<std::size_t>{1}));
  // An exit object whose code and signal are null means ended in an unknown way; a plain null exit
  // would mean still running.
  EXPECT_EQ(texts(t), "{\"Event\":{\"text\":\"e\"}}\n"
                      R"({"Tool":{"id":"bg","title":"t bg","description":null,"kind":null,"status":"completed","diffs":[],"content":[{"Terminal":{"terminal_id":"T","output":"","truncated":false,"exit":{"code":null,"signal":null},"ours":false,"links":[]}}],"locations":[],"subagent":false,"background":true,"parent":null,"calls":[]}})" "\n");
  std::vector<std::string> out;
  frame_search_texts({F(R"({"Tool":{"id":"x","title":"","diffs":[],"content":[],"locations":[],"calls":[{"Thought":{"text":"deep"}}]}})"),
                      F(R"({"Plan":{"plan_id":"p","steps":[]}})"), F(R"({"User":{"text":"u","attachments":[]}})")},
                     out);
  // The empty title still adds an entry, ahead of the nested thought, while the Plan adds none.
  EXPECT_EQ(out, (std::vector<std::string>{"", "deep", "u"}));
}

TEST(TranscriptSearch, FindsFramesByTheirTexts) {
  // The Plan step and the Event also contain "server" but are not searched, so only frames 0 and 3
  // can match.
  const std::vector<Frame> t{F(R"({"User":{"text":"Deploy the Server","attachments":[]}})"),
                             F(R"({"Plan":{"plan_id":"p","steps":[{"content":"server","status":"pending","priority":"low"}]}})"),
                             F(R"({"Event":{"text":"server"}})"),
                             F(tool("a", "", R"({"Agent":{"text":"the SERVER is up, server","html":""}})")),
                             F(R"({"Thought":{"text":"   "}})")};
  const auto hits = search_transcript(t, "  SeRvEr ");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].index, 0u);
  EXPECT_EQ(hits[0].excerpt, "Deploy the Server");
  EXPECT_EQ(hits[1].index, 3u);  // found in a nested call, one hit at the top-level frame
  // Matching ignores case, but the excerpt keeps the letters as written. Two occurrences in one
  // text still make one hit.
  EXPECT_EQ(hits[1].excerpt, "the SERVER is up, server");
  EXPECT_TRUE(search_transcript(t, "   ").empty());
  // The capital É lies outside ASCII, so lowering only A to Z would miss this hit.
  EXPECT_EQ(search_transcript({F(R"({"Agent":{"text":"ÉCOLE","html":""}})")}, "école").size(), 1u);
}

TEST(TranscriptSearch, ExcerptsAroundTheHit) {
  const std::string before(200, 'a');
  // Three spaces and two newlines each shrink to one space, and the result is short enough to need
  // no mark at either end.
  EXPECT_EQ(match_excerpt("short   text\n\nhere", "text"), "short text here");
  const std::string long_text = before + "needle" + std::string(200, 'b');
  // The query's 6 characters plus 96 give a limit of 102: 48 before the hit, the 6 of the hit and
  // 48 after it. Both ends lose text, so both get "…".
  EXPECT_EQ(match_excerpt(long_text, "needle"), "…" + std::string(48, 'a') + "needle" + std::string(48, 'b') + "…");
  // Only 10 characters precede the hit, fewer than 48, so the excerpt starts at the beginning of
  // the text without a mark.
  EXPECT_EQ(match_excerpt(std::string(10, 'a') + "needle", "needle"), std::string(10, 'a') + "needle");
}

}  // namespace
}  // namespace olva::core::conversation
