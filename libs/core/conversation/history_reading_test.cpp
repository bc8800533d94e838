/*
 * Checks the history code from four sides: replaying hand-made and recorded lines, comparing the
 * written bytes with Python's JSON, summarizing and searching saved files, and killing a process
 * in the middle of a write. The crash tests fork a child that sends itself SIGKILL at a named
 * step; the parent then looks at what is on disk. Tests that look at frames first create a
 * TestUpdateReaders, since without update readers a replay yields no frames.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json/record.h"
#include "base/testing/temp.h"
#include "core/conversation/history_reader.h"
#include "core/conversation/history_recorder.h"
#include "core/conversation/history_search.h"
#include "core/conversation/history_test_support.h"

namespace olva::core::conversation {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;

// Binary mode keeps "\r\n" and stray bytes as given. An existing file is truncated, and the
// temporary stream closes it before the function returns.
void put(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// One JSON text per frame and line, so a mismatch shows which frame differs.
std::string frames_text(const std::vector<Frame>& frames) {
  std::string out;
  for (const auto& f : frames) out += json::write(f) + "\n";
  return out;
}

// With no text the update has no "content" at all, which suits the status and tool updates the
// callers fill in themselves.
json::Object update(std::string_view kind, std::string_view text = "") {
  json::Object u;
  u.push("sessionUpdate", kind);
  if (!text.empty()) u.push("content", json::Object{{"type", "text"}, {"text", text}});
  return u;
}

// A history as another program (or an older one) might have written it: CRLF endings, an RFC 3339
// time, lines of other kinds, a torn and a malformed line, and a last line without its line feed.
constexpr std::string_view kHandMade =
    "{\"type\":\"session_meta\",\"session_id\":\"first\",\"cwd\":\"/a\",\"title\":\"Gone\"}\r\n"
    "not json at all\n"
    "[1,2,3]\n"
    "{\"type\":\"summary\",\"text\":\"x\"}\n"
    "{\"type\":\"session_event\",\"event\":{\"source\":\"other\",\"event\":{\"update\":{\"sessionUpdate\":\"agent_message_chunk\",\"content\":{\"type\":\"text\",\"text\":\"skipped\"}}}}}\n"
    "{\"type\":\"session_event\",\"event\":{\"source\":\"acp\",\"event\":{\"update\":{\"sessionUpdate\":\"agent_message_chunk\",\"content\":{\"type\":\"text\",\"text\":\"before \"}}}},\"ts_ms\":1}\n"
    "{\"type\":\"session_meta\",\"private\":\"yes\",\"cwd\":\"/b\",\"agent\":\"\",\"model\":\"m\",\"retired\":[\"x\",\"\",3],\"native_sessions\":[{\"agent\":\"a\"}]}\r\n"
    "{\"type\":\"session_event\",\"event\":{\"source\":\"acp\",\"event\":{\"update\":{\"sessionUpdate\":\"agent_message_chunk\",\"content\":{\"type\":\"text\",\"text\":\"after\"}}}}}\n"
    "{\"type\":\"session_event\",\"event\":{\"source\":\"acp\",\"event\":{\"update\":{\"sessionUpdate\":\"olva:timing_status\",\"status\":\"Working\"}}}}\n"
    "{\"type\":\"session_event\",\"event\":{\"source\":\"acp\",\"event\":{\"update\":{\"sessionUpdate\":\"tool_call\",\"toolCallId\":\"t\",\"title\":\"ls\",\"status\":\"in_progress\",\"terminal\":\"T1\",\"_meta\":{\"terminal_output\":{\"terminal_id\":\"T1\",\"data\":\"a.txt\\n\"}}}}}}\n"
    "{\"type\":\"session_event\",\"event\":{\"source\":\"acp\",\"event\":{\"update\":{\"sessionUpdate\":\"olva:timing_status\",\"status\":\"Idle\"}}},\"ts\":\"1970-01-01T00:00:05Z\"}\n"
    "{\"type\":\"session_event\",\"ev\n"
    "{\"type\":\"session_event\",\"event\":{\"source\":\"acp\",\"event\":{\"update\":{\"sessionUpdate\":\"olva:timing_status\",\"status\":\"Idle\",\"outcome\":\"Stopped\"}}},\"ts_ms\":6000}\n"
    "{\"type\":\"session_event\",\"event\":{\"source\":\"acp\",\"event\":{\"update\":{\"sessionUpdate\":\"user_message_chunk\",\"content\":{\"type\":\"text\",\"text\":\"one\"},\"_meta\":{\"olva\":{\"prompt\":true}}}}}}\n"
    "{\"type\":\"session_event\",\"event\":{\"source\":\"acp\",\"event\":{\"update\":{\"sessionUpdate\":\"user_message_chunk\",\"content\":{\"type\":\"text\",\"text\":\"two\"},\"_meta\":{\"olva\":{\"prompt\":true}}}}}}";

TEST(HistoryReading, AHandMadeHistoryReadsBack) {
  // Has to live through the reading: it supplies the frames and the "<p>" HTML expected below.
  testing::TestUpdateReaders readers;
  auto t = read_history_text(kHandMade);
  ASSERT_TRUE(t) << t.error().message;
  // Only the second meta counts: no title, an empty agent is none, wrong types read as unset.
  EXPECT_EQ(t->meta.session_id, "");
  EXPECT_EQ(t->meta.cwd, "/b");
  EXPECT_EQ(t->meta.title, std::nullopt);
  EXPECT_EQ(t->meta.agent, std::nullopt);
  EXPECT_EQ(t->meta.model, "m");
  // "private" was the string "yes"; only a JSON boolean is taken, so the default false stays.
  EXPECT_FALSE(t->meta.is_private);
  EXPECT_EQ(t->meta.retired, (std::vector<std::string>{"x"}));
  // The one session in the text has just an "agent", which is not enough to read as a record, so
  // the whole list is dropped.
  EXPECT_TRUE(t->meta.native_sessions.empty());
  // "before " and "after" stay apart because the second meta stands between them. The first Idle
  // closes a running turn and takes 5000 ms from its "ts" text; the second has no running turn and
  // counts only through its outcome. The "other" source leaves no frame, and the tool call stays
  // in progress because it came after the last meta.
  EXPECT_EQ(frames_text(t->frames),
            "{\"Agent\":{\"text\":\"before \",\"html\":\"<p>before </p>\"}}\n"
            "{\"Agent\":{\"text\":\"after\",\"html\":\"<p>after</p>\"}}\n"
            R"({"Tool":{"id":"t","title":"ls","description":null,"kind":null,"status":"in_progress","diffs":[],"content":[{"Terminal":{"terminal_id":"T1","output":"a.txt\n","truncated":false,"exit":null,"ours":false,"links":[]}}],"locations":[],"subagent":false,"background":false,"parent":null,"calls":[]}})" "\n"
            "{\"Timestamp\":{\"at_ms\":5000,\"outcome\":\"Ended\"}}\n"
            "{\"Timestamp\":{\"at_ms\":6000,\"outcome\":\"Stopped\"}}\n"
            "{\"User\":{\"text\":\"one\",\"attachments\":[],\"content\":[],\"author\":null}}\n"
            "{\"User\":{\"text\":\"two\",\"attachments\":[],\"content\":[],\"author\":null}}\n");
  // A line that is not UTF-8 costs that line only.
  std::string bad(kHandMade);
  // The two bytes get a line of their own, so the damage touches no neighbour and the frames must
  // come out identical.
  bad.insert(bad.find("not json"), "\xff\xfe\n");
  auto damaged = read_history_text(bad);
  ASSERT_TRUE(damaged) << damaged.error().message;
  EXPECT_EQ(frames_text(damaged->frames), frames_text(t->frames));
}

TEST(HistoryReading, WorkBeforeTheLastMetaIsClosedOut) {
  testing::TestUpdateReaders readers;
  json::Object bg = update("tool_call");
  bg.push("toolCallId", "bg");
  bg.push("status", "in_progress");
  bg.push("background", true);
  bg.push("terminal", "T");
  // A second call with its own id and terminal, so that it becomes a separate frame and does not
  // update the first.
  json::Object later = bg;
  later["toolCallId"] = "later";
  later["terminal"] = "U";
  auto r = HistoryRecorder::in_memory(SessionMeta{});
  ASSERT_TRUE(r.record_update_now(bg));
  // Changing the setting between the two calls puts a new meta line there, which makes the first
  // call final and leaves the second one after it.
  ASSERT_TRUE(r.set_private(true));
  ASSERT_TRUE(r.record_update_now(later));
  auto t = read_history_text(r.buffer());
  ASSERT_TRUE(t) << t.error().message;
  ASSERT_EQ(t->frames.size(), 2u);
  const auto& closed = std::get<protocol::frame::Tool>(t->frames[0]);
  EXPECT_EQ(json::write(*closed.status), R"("completed")");
  // Closing the call also ends its terminal, with neither a code nor a signal since none was
  // recorded.
  EXPECT_EQ(json::write(closed.content[0]).find(R"("exit":{"code":null,"signal":null})") != std::string::npos, true);
  EXPECT_EQ(json::write(*std::get<protocol::frame::Tool>(t->frames[1]).status), R"("in_progress")");
  EXPECT_TRUE(t->meta.is_private);
}

// What we write, read by an independent reader: every line parses with Python's json, its keys
// stand in the order the format fixes, and the line is exactly Python's compact form of it.
TEST(HistoryReading, PythonReadsWhatWeWrite) {
  TempDir dir;
  SessionMeta meta;
  meta.session_id = "pane-7";
  meta.cwd = "/home/ann/proj \"x\"";
  meta.title = "Ünïcode ✓ title";
  NativeSession n;
  n.agent = "claude";
  n.cwd = "/w";
  n.session_id = "s";
  // A digest of 32 entries, the length the script asserts, at the largest value a byte can hold.
  n.position = {3, std::vector<std::uint8_t>(32, 255)};
  n.attachments.push_back({"a.txt", protocol::attachment::Text{"tab\there"}});
  meta.native_sessions.push_back(n);
  auto r = open_history_recorder(dir.path(), "conv", meta);
  ASSERT_TRUE(r);
  // A line feed, a control character, a backslash and a slash each test one escaping choice, as
  // the line must equal Python's own output byte for byte.
  ASSERT_TRUE(r->record_update_now(update("user_message_chunk", "line one\nline two \u001f \\ / é")));
  ASSERT_TRUE(r->record_update_now(update("agent_message_chunk", "ok")));
  ASSERT_TRUE(r->append_context("ctx"));
  const std::string script = R"PY(
import json, sys
meta = ["type","private","session_id","cwd","agent","connection","acp_session_id","model","mode","effort","context","forked_from","title","retired","native_sessions","at"]
native = ["agent","connection","cwd","session_id","position","pending","attachments","model","mode","effort"]
count = 0
with open(sys.argv[1], "rb") as f:
    for raw in f:
        assert raw.endswith(b"\n"), raw
        line = raw[:-1].decode("utf-8")
        obj = json.loads(line)
        assert line == json.dumps(obj, separators=(",", ":"), ensure_ascii=False), line
        if obj["type"] == "session_meta":
            assert list(obj) == meta, list(obj)
            for s in obj["native_sessions"]:
                assert list(s) == native, list(s)
                assert list(s["position"]) == ["frames", "digest"]
                assert len(s["position"]["digest"]) == 32
        else:
            assert list(obj) == ["type", "event", "ts_ms"], list(obj)
            assert list(obj["event"]) == ["source", "event"]
            assert isinstance(obj["ts_ms"], int)
        count += 1
print(count)
)PY";
  const auto script_path = dir.path() / "check.py";
  put(script_path, script);
  // Standard error is folded into the pipe, so a failed assertion's traceback ends up in out and
  // in the test's message.
  const std::string cmd = "python3 " + script_path.string() + " " + (dir.path() / "conv.jsonl").string() + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  std::string out;
  while (std::size_t got = std::fread(buf, 1, sizeof buf, p)) out.append(buf, got);
  // pclose gives the child's wait status, which is 0 only for a normal exit with code 0; a failed
  // assertion in the script makes it nonzero.
  EXPECT_EQ(::pclose(p), 0) << out;
  // Opening with the meta, two updates and the added context account for the four lines.
  EXPECT_EQ(out, "4\n");
}

TEST(HistoryListing, RowsTitlesAndLiveness) {
  TempDir dir;
  auto write = [&](std::string_view name, std::string text) {
    put(dir.path() / (std::string(name) + ".jsonl"), text);
    return dir.path() / (std::string(name) + ".jsonl");
  };
  SessionMeta m;
  m.session_id = "pane-1";
  m.cwd = "/w";
  const std::string meta = history_line(session_meta_line(m));
  const auto quiet = write("quiet", meta);
  // A history holding nothing but this meta gets no row in a listing, yet asking for it by name
  // still gives one, with an empty title.
  EXPECT_FALSE(summarize_history_file(quiet, false));
  auto by_id = summarize_named_history(dir.path(), "quiet");
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->title, "");
  EXPECT_EQ(by_id->last_pane, "pane-1");

  // The title comes from the first line with something in it, so the blank lines are skipped; 81
  // characters are one more than fit.
  const std::string long_prompt = "\n  \n" + std::string(81, 'x');
  // A Working status with no Idle after it is what makes the row count as interrupted.
  json::Object working = update("olva:timing_status");
  working.push("status", "Working");
  const auto cut_off = write("cut", meta + history_line(session_event_line(update("user_message_chunk", long_prompt))) +
                                        history_line(session_event_line(working)));
  auto row = summarize_history_file(cut_off, false);
  ASSERT_TRUE(row);
  // 80 characters are kept and the ellipsis comes on top of them.
  EXPECT_EQ(row->title, std::string(80, 'x') + "…");
  EXPECT_TRUE(row->interrupted);
  EXPECT_EQ(row->cwd, "/w");
  // Held by a running session: live, and so not interrupted.
  auto held = open_history_for_append(cut_off, false);
  ASSERT_TRUE(held);
  row = summarize_history_file(cut_off, false);
  EXPECT_EQ(row->running_pane, "pane-1");
  EXPECT_FALSE(row->interrupted);
  ::close(*held);

  // A set title and forked_from together give the "Branch: " prefix, and this single meta line is
  // enough for a row, unlike the quiet history above.
  SessionMeta fork = m;
  fork.forked_from = "cut";
  fork.title = "Named";
  fork.acp_session_id = "a";
  EXPECT_EQ(summarize_history_file(write("branch", history_line(session_meta_line(fork))), false)->title, "Branch: Named");
  SessionMeta side = m;
  // The "!btw" ending of the session id is what turns the title "q" into "BTW: q".
  side.session_id = "pane-1!btw";
  EXPECT_EQ(summarize_history_file(write("side", history_line(session_meta_line(side)) +
                                                     history_line(session_event_line(update("user_message_chunk", "q")))),
                                   false)
                ->title,
            "BTW: q");
  // Exactly 80 characters still fit, so nothing is cut and no ellipsis is added.
  EXPECT_EQ(title_line(std::string(80, 'y')), std::string(80, 'y'));
}

TEST(HistorySearch, CachedByStampAndBounded) {
  testing::TestUpdateReaders readers;
  TempDir dir;
  const auto path = dir.path() / "c.jsonl";
  std::string text = history_line(session_event_line(update("agent_message_chunk", "The Quick fox")));
  put(path, text);
  TranscriptSearchCache cache;
  // The query is lower case and the text is not, so matching ignores case; the result is the text
  // as written.
  EXPECT_EQ(search_saved_conversation(cache, path, "quick"), "The Quick fox");
  EXPECT_EQ(cache.size(), 1u);
  const auto first_total = cache.total();
  // The same file again, with a word it does not hold: the miss must come from the text, before
  // the append below makes the word findable.
  EXPECT_EQ(search_saved_conversation(cache, path, "slow"), std::nullopt);
  // Appended to: read again, the entry replaced.
  text += history_line(session_event_line(update("user_message_chunk", "slow turtle")));
  put(path, text);
  EXPECT_EQ(search_saved_conversation(cache, path, "slow"), "slow turtle");
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_GT(cache.total(), first_total);
  // Set before the call, so the search gives up although the file does hold "slow".
  std::atomic<bool> cancel{true};
  EXPECT_EQ(search_saved_conversation(cache, path, "slow", &cancel), std::nullopt);
  // Too big for the cache on its own: searched, not kept, and the smaller entry of the path goes.
  auto huge = std::make_shared<std::vector<std::string>>(1, std::string(TranscriptSearchCache::kLimit, 'a'));
  cache.store_transcript_texts(path.string(), *history_file_stamp(path), huge);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.total(), 0u);
  // A line that is not UTF-8 is passed over; the rest is still searched and kept.
  put(path, "\xff\n" + text);
  EXPECT_EQ(search_saved_conversation(cache, path, "quick"), "The Quick fox");
  EXPECT_EQ(cache.size(), 1u);
}

// The whole-file writers under kill -9 at each of their steps: a child process stops itself at the
// chosen step; afterwards the history is the old one or the new one, whole, and nothing that was
// written before the call is lost.
const char* g_stop_at = nullptr;
// Called at each named step of a writer. In the parent g_stop_at stays null, so there the hook
// would do nothing. SIGKILL cannot be caught, so no destructor, flush or cleanup runs, just as in
// a real kill.
void stop_here(std::string_view step) {
  if (g_stop_at && step == g_stop_at) ::kill(::getpid(), SIGKILL);
}

// Runs body in a forked child that dies at step, then checks that it was killed there. The child
// sets the hook on its own copy of memory, so the parent needs no reset. If the step is not
// reached, the child leaves through _exit, without running the test program's exit handlers, and
// the signal check fails.
template <class F>
void run_killed_at(const char* step, F&& body) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    g_stop_at = step;
    set_history_step_hook(stop_here);
    const bool ok = body();
    ::_exit(ok ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Guards against a misspelled or removed step name: without it the child would finish normally
  // and the checks on the file would prove nothing about a crash.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << step << " was never reached";
}

TEST(HistoryCrashes, RewindLosesNothingAtAnyStep) {
  TempDir dir;
  const auto path = dir.path() / "c.jsonl";
  std::string original = history_line(session_meta_line(SessionMeta{}));
  for (int i = 0; i < 4; ++i) {
    original += history_line(session_event_line(update("user_message_chunk", "p" + std::to_string(i))));
    original += history_line(session_event_line(update("agent_message_chunk", "r" + std::to_string(i))));
  }
  HistoryLines lines{std::string_view(original)};
  // Worked out in memory before the crashes. It can be compared byte for byte with what the child
  // writes because the cut copies the old meta with its "at" and takes no new time. For n = 2 it
  // holds p0, r0, p1, r1 and the meta.
  const std::string cut = cut_history_stream(lines, 2)->kept;
  for (const char* step : {"rewind.cut", "rewind.written", "rewind.flushed", "rewind.renamed"}) {
    // Each step starts from the full history again, since the previous round ended with it cut.
    put(path, original);
    run_killed_at(step, [&] { return rewind_saved_history(dir.path(), "c", 2).has_value(); });
    const auto now = *base::read_file(path);
    EXPECT_TRUE(now == original || now == cut) << step;
    // The rename is the moment of change: at the three steps before it the old history must still
    // stand.
    EXPECT_EQ(now == cut, std::string_view(step) == "rewind.renamed") << step;
    // A crash leaves at most a stale side file, which the next rewind replaces; a rewind that
    // already took effect has no prompt 2 left to cut before.
    auto again = rewind_saved_history(dir.path(), "c", 2);
    // The cut history has only prompts 0 and 1, so a second rewind before prompt 2 fails there and
    // succeeds only on the original.
    EXPECT_EQ(again.has_value(), now == original) << step;
    EXPECT_EQ(*base::read_file(path), cut) << step;
  }
}

TEST(HistoryCrashes, ForkLosesNothingAtAnyStep) {
  // Created before the fork so that the child inherits the readers; write_fork_history replays the
  // source with them.
  testing::TestUpdateReaders readers;
  TempDir dir;
  const std::string source = history_line(session_meta_line(SessionMeta{})) +
                             history_line(session_event_line(update("user_message_chunk", "go")));
  put(dir.path() / "src.jsonl", source);
  int n = 0;
  for (const char* step : {"fork.created", "fork.source", "fork.settled", "fork.written", "fork.flushed", "fork.renamed"}) {
    // A new id for each step: a killed child leaves its ".forking" file behind, and O_EXCL would
    // refuse the same name next time.
    const std::string id = "new" + std::to_string(n++);
    run_killed_at(step, [&] { return write_fork_history(dir.path(), "src", id, "a", source).has_value(); });
    // The source is only ever given as text, so its file must be untouched whichever step the
    // child dies at.
    EXPECT_EQ(*base::read_file(dir.path() / "src.jsonl"), source) << step;
    const auto target = dir.path() / (id + ".jsonl");
    if (std::string_view(step) == "fork.renamed") {
      auto t = read_history_text(*base::read_file(target));
      ASSERT_TRUE(t) << step;
      EXPECT_EQ(t->meta.forked_from, "src");
      // The fork begins with the source byte for byte; its own lines come after.
      EXPECT_TRUE(base::read_file(target)->starts_with(source));
    } else {
      EXPECT_FALSE(fs::exists(target)) << step;  // never there in part
    }
  }
}

TEST(HistoryCrashes, SaveLosesNothingAtAnyStep) {
  TempDir dir;
  const auto path = dir.path() / "c.jsonl";
  const std::string before = history_line(session_meta_line(SessionMeta{}));
  // The first two steps come before the rename and must leave the old file; only the last may show
  // the new one.
  for (const char* step : {"save.written", "save.flushed", "save.renamed"}) {
    put(path, before);
    // The recorder lives in the child's memory alone, so what the parent finds of "kept" can only
    // have come through the file.
    run_killed_at(step, [&] {
      auto r = HistoryRecorder::in_memory(SessionMeta{});
      return r.record_update_now(update("agent_message_chunk", "kept")).has_value() && r.save_history_to(path).has_value();
    });
    const auto now = *base::read_file(path);
    if (std::string_view(step) == "save.renamed") {
      // Saving onto an existing history keeps its lines at the front and adds the recorder's after
      // them.
      EXPECT_TRUE(now.starts_with(before));
      EXPECT_NE(now.find("kept"), std::string::npos);
    } else {
      EXPECT_EQ(now, before) << step;
    }
  }
}

// Every line a recording process had written when it was killed is in the file, whole.
TEST(HistoryCrashes, RecordedLinesSurviveAKill) {
  TempDir dir;
  // The child sends one byte through this pipe for each recorded line, which tells the parent how
  // many lines must be in the file.
  int acks[2];
  ASSERT_EQ(::pipe(acks), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(acks[0]);
    auto r = open_history_recorder(dir.path(), "c", SessionMeta{});
    // Runs until the parent kills it; it ends by itself only if opening, recording or
    // acknowledging fails.
    for (int i = 0; r; ++i) {
      if (!r->record_update_now(update("agent_message_chunk", "m" + std::to_string(i)))) ::_exit(3);
      const char b = 1;
      // Sent only after record_update_now has returned, so a byte never stands for a line that is
      // still being written.
      if (::write(acks[1], &b, 1) != 1) ::_exit(4);
    }
    ::_exit(5);
  }
  ::close(acks[1]);
  // The parent's copy of the write end is closed by now; otherwise the reads would not see the end
  // of the pipe once the child is dead. After the kill the rest of the pipe is drained and counted
  // too, because those lines had also been acknowledged.
  int acknowledged = 0;
  char b;
  while (acknowledged < 200 && ::read(acks[0], &b, 1) == 1) ++acknowledged;
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  while (::read(acks[0], &b, 1) == 1) ++acknowledged;
  ::close(acks[0]);
  testing::TestUpdateReaders readers;
  auto t = open_named_jsonl(dir.path(), "c");
  ASSERT_TRUE(t) << t.error().message;
  // The messages are consecutive agent chunks, so the replay merges them into one frame.
  ASSERT_EQ(t->frames.size(), 1u);
  std::string expected;
  // Three acknowledged lines, for example, give "m0m1m2".
  for (int i = 0; i < acknowledged; ++i) expected += "m" + std::to_string(i);
  // Compares only the beginning, because the kill can fall between writing a line and
  // acknowledging it, which leaves one more message in the file than was counted.
  EXPECT_TRUE(std::get<protocol::frame::Agent>(t->frames[0]).text.starts_with(expected));
}

}  // namespace
}  // namespace olva::core::conversation
