/*
 * Checks how conversation histories are written, cut, saved and forked by comparing the JSON lines
 * that result. Small helpers build updates and metas, write and read files in a temporary folder,
 * split text into lines and blank out times. The recorder runs either on a file, where a second
 * writer is kept out, or in memory, where buffer() shows the lines so far. Several tests need a
 * recorder to be destroyed before its file is examined or opened again.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json/parse.h"
#include "base/json/write.h"
#include "base/testing/temp.h"
#include "core/conversation/history_reader.h"
#include "core/conversation/history_recorder.h"
#include "core/conversation/history_search.h"
#include "core/conversation/history_test_support.h"
#include "core/conversation/host_updates.h"

namespace olva::core::conversation {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;

// A file that cannot be read yields a marker text, so a comparison fails with a readable message
// instead of dereferencing an error.
std::string slurp(const fs::path& p) {
  auto r = base::read_file(p);
  return r ? *r : std::string("<missing>");
}

// Replaces what the file held; the temporary stream closes at the end of the statement, so the
// text can be read back at once.
void put(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Without a text the update has no "content" member at all, which suits kinds such as tool calls
// that get their own members pushed afterwards.
json::Object update(std::string_view kind, std::string_view text = "") {
  json::Object u;
  u.push("sessionUpdate", kind);
  if (!text.empty()) u.push("content", json::Object{{"type", "text"}, {"text", text}});
  return u;
}

SessionMeta meta_with(std::string session, std::optional<std::string> acp = std::nullopt) {
  SessionMeta m;
  m.session_id = std::move(session);
  m.cwd = "/work";
  m.acp_session_id = std::move(acp);
  return m;
}

// A final line feed adds no empty line, and a torn last line still counts: "a\nb\n" and "a\nb"
// both give two lines, "a\n\nb" gives three.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    out.emplace_back(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return out;
}

// Zeroes the times so that lines compare by content.
std::string timeless(std::string text) {
  for (std::string key : {"\"at\":", "\"ts_ms\":"}) {
    // Each run of digits after a key becomes one 0, so "ts_ms":1700 turns into "ts_ms":0; the
    // search goes on one place later so that the same key is not found again.
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
      auto end = text.find_first_not_of("0123456789", at + key.size());
      text.replace(at + key.size(), end - at - key.size(), "0");
    }
  }
  return text;
}

TEST(HistoryFormat, FileNamesAndLines) {
  EXPECT_EQ(named_jsonl_path("/h", "").filename(), "local.jsonl");
  // Each of the four characters in "/../" becomes an underscore, so a name cannot lead out of the
  // folder.
  EXPECT_EQ(named_jsonl_path("/h", "ab/../c").filename(), "ab____c.jsonl");
  // One underscore stands for the whole character, though it takes two bytes in UTF-8.
  EXPECT_EQ(named_jsonl_path("/h", "é").filename(), "_.jsonl");
  EXPECT_EQ(named_jsonl_path("/h", "a.b c").filename(), "a_b_c.jsonl");
  // Whole lines are compared here, so the order of the members and the written nulls are part of
  // the format being checked.
  EXPECT_EQ(timeless(json::write(json::Value(session_event_line(update("agent_message_chunk", "hi"))))),
            R"({"type":"session_event","event":{"source":"acp","event":{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}}}},"ts_ms":0})");
  EXPECT_EQ(timeless(json::write(json::Value(session_meta_line(meta_with("s"))))),
            R"({"type":"session_meta","private":false,"session_id":"s","cwd":"/work","agent":null,"connection":null,"acp_session_id":null,"model":null,"mode":null,"effort":null,"context":null,"forked_from":null,"title":null,"retired":[],"native_sessions":[],"at":0})");
  NativeSession native;
  native.agent = "claude";
  native.cwd = "/w";
  native.session_id = "s1";
  native.position = {2, std::vector<std::uint8_t>(32, 7)};
  EXPECT_TRUE(json::write(native).starts_with(
      R"({"agent":"claude","connection":null,"cwd":"/w","session_id":"s1","position":{"frames":2,"digest":[7,7,7,7,7,7,)"));
  EXPECT_TRUE(json::write(native).ends_with(R"(]},"pending":null,"attachments":[],"model":null,"mode":null,"effort":null})"));
  // The quick reader matches the compact spelling only: the same member with a space after its
  // colon gives nothing.
  EXPECT_EQ(quick_update_kind(R"({"x":{"sessionUpdate":"plan","y":1}})"), "plan");
  EXPECT_EQ(quick_update_kind(R"({"sessionUpdate": "plan"})"), std::nullopt);
}

TEST(HistoryRecorder, RecordingStartsAtTheFirstContent) {
  TempDir dir;
  const fs::path folder = dir.path() / "history";
  auto r = open_history_recorder(folder, "c1", meta_with("pane-1"));
  ASSERT_TRUE(r) << r.error().message;
  // An update that is not content starts no recording, so not even the folder is created.
  ASSERT_TRUE(r->record_update_now(update("available_commands_update")));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(r->append_record(json::Object{}).has_value());
  ASSERT_TRUE(r->record_update_at(update("agent_message_chunk", "hello"), 1700000000000));
  ASSERT_TRUE(r->append_context("a"));
  ASSERT_TRUE(r->append_context("b"));
  auto lines = lines_of(slurp(folder / "c1.jsonl"));
  // The meta line, the message, and one more line for each append_context call.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find(R"("type":"session_meta")"), std::string::npos);
  EXPECT_TRUE(lines[1].ends_with(R"("ts_ms":1700000000000})"));
  // Contexts add up, joined by a blank line, and the last line carries the joined text; in the raw
  // string the line feeds are in their escaped JSON form.
  EXPECT_NE(lines[3].find(R"("context":"a\n\nb")"), std::string::npos);
  // A second writer is kept out while this one holds the file.
  auto second = open_history_recorder(folder, "c1", meta_with("pane-2"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "conversation c1 is open in another session");
  // A torn last line gets one line feed before the next recording's meta.
  r = std::unexpected(base::Error("closed"));
  put(folder / "c2.jsonl", R"({"type":"session_event","ev)");
  // The recorder is a temporary that is gone after this statement, so the file is at rest when it
  // is read below.
  ASSERT_TRUE(open_history_recorder(folder, "c2", meta_with("p")));
  // The torn text is one line and the new meta the other; without the added line feed they would
  // run together into one.
  EXPECT_EQ(lines_of(slurp(folder / "c2.jsonl")).size(), 2u);
}

TEST(HistoryRecorder, ClosingMarksTheLatestActivity) {
  TempDir dir;
  const auto path = dir.path() / "c.jsonl";
  // The file must exist beforehand so that its time can be set back ten days.
  put(path, "");
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(240);
  fs::last_write_time(path, old_time);
  { auto r = open_history_recorder(dir.path(), "c", meta_with("p")); ASSERT_TRUE(r); }
  // Closing must bring the time to within about an hour of now: 240 hours back plus 239 leaves
  // that much slack.
  EXPECT_GT(fs::last_write_time(path), old_time + std::chrono::hours(239));
  // A memory recorder touches nothing.
  fs::last_write_time(path, old_time);
  { auto r = HistoryRecorder::in_memory(meta_with("p")); }
  EXPECT_EQ(fs::last_write_time(path), old_time);
}

// Follows one recorder through a first update, a change of session, a repeated update and repeated
// choices, and checks which fields survive each.
TEST(HistoryRecorder, MetaUpdatesKeepAndRetire) {
  auto r = HistoryRecorder::in_memory(meta_with("s", "a1"));
  SessionMeta next = r.meta();
  next.title = "T";
  next.agent = "claude";
  ASSERT_TRUE(r.update_session_meta(next));
  EXPECT_TRUE(r.buffer().empty());  // not recording yet: nothing written
  // Changes the acp_session_id from "a1" to "a2" and leaves title and agent unset, to show which
  // of the two an update may clear.
  next = meta_with("other", "a2");
  next.retired = {"a0", "", "a1"};
  ASSERT_TRUE(r.update_session_meta(next));
  EXPECT_EQ(r.meta().session_id, "s");
  EXPECT_EQ(r.meta().title, "T");          // never cleared
  EXPECT_EQ(r.meta().agent, std::nullopt);  // cleared
  // The replaced "a1" comes first, then "a0" from the given list; the empty id and the second "a1"
  // are dropped.
  EXPECT_EQ(r.meta().retired, (std::vector<std::string>{"a1", "a0"}));
  // Passing the current meta back must not retire "a2", which is still in use.
  next = r.meta();
  ASSERT_TRUE(r.update_session_meta(next));
  EXPECT_EQ(r.meta().retired, (std::vector<std::string>{"a1", "a0"}));
  ASSERT_TRUE(r.set_session_choices("m", std::nullopt, std::nullopt));
  ASSERT_TRUE(r.record_update_now(update("agent_message_chunk", "x")));
  // Recording has begun, so a written line would make the buffer grow; choices equal to the
  // current ones must add none.
  const auto size = r.buffer().size();
  ASSERT_TRUE(r.set_session_choices("m", std::nullopt, std::nullopt));
  EXPECT_EQ(r.buffer().size(), size);
}

TEST(HistoryRecorder, SavingIntoAFolder) {
  TempDir dir;
  const fs::path target = named_jsonl_path(dir.path() / "h", "c");
  auto empty = HistoryRecorder::in_memory(meta_with("s"));
  // An explicit save writes the file even without content, so it holds just the meta line.
  ASSERT_TRUE(empty.save_history_to(target));
  EXPECT_EQ(lines_of(slurp(target)).size(), 1u);
  EXPECT_EQ(empty.state(), HistoryRecorder::State::open);
  ASSERT_TRUE(empty.save_history_to(dir.path() / "h" / "." / "c.jsonl"));  // the same path only flushes
  // Once bound to a file the recorder refuses another path, and the refusal must not leave a file
  // there.
  auto other = empty.save_history_to(dir.path() / "x.jsonl");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "This chat is already recording to a different history directory");
  EXPECT_FALSE(fs::exists(dir.path() / "x.jsonl"));
  // No temporary file may remain beside the saved one.
  for (const auto& e : fs::directory_iterator(dir.path() / "h")) EXPECT_FALSE(e.path().filename().string().starts_with(".tmp"));
}

TEST(HistoryRewind, MemoryCutRetiresEverySession) {
  auto r = HistoryRecorder::in_memory(meta_with("s", "s3"));
  SessionMeta a = meta_with("s", "s1"), b = meta_with("s", "s2");
  b.retired = {"s0"};
  std::string text = history_line(session_meta_line(a)) + history_line(session_event_line(update("user_message_chunk", "p0"))) +
                     history_line(session_event_line(update("agent_message_chunk", "r0"))) +
                     history_line(session_meta_line(b)) + history_line(session_event_line(update("user_message_chunk", "p1"))) +
                     history_line(session_event_line(update("agent_message_chunk", "r1")));
  HistoryLines lines{std::string_view(text)};
  // Prompts count from 0, so a cut at 1 keeps the four lines before "p1" and adds a fresh meta as
  // the fifth.
  auto cut = cut_history_stream(lines, 1);
  ASSERT_TRUE(cut) << cut.error().message;
  auto kept = lines_of(cut->kept);
  ASSERT_EQ(kept.size(), 5u);
  EXPECT_NE(kept[4].find(R"("acp_session_id":null)"), std::string::npos);
  // Both metas' sessions are retired in the order they appear, then "s0" from the second one's own
  // list, so none of them is left as the current session.
  EXPECT_NE(kept[4].find(R"("retired":["s1","s2","s0"],"native_sessions":[])"), std::string::npos);
  HistoryLines again{std::string_view(text)};
  // The text holds prompts 0 and 1, so 2 is out of range.
  EXPECT_EQ(cut_history_stream(again, 2).error().message, "no prompt 2 in conversation");
  // A damaged line before the cut stays as it was; one after it goes with the rest.
  const std::string damaged = "\xff{\"user_message_chunk\"\n" + text + "\xfe\n";
  HistoryLines with_damage{std::string_view(damaged)};
  auto kept_damage = cut_history_stream(with_damage, 1);
  ASSERT_TRUE(kept_damage);
  // The damaged line must not count as a prompt although it names one: if it did, the cut at 1
  // would fall before "p0".
  EXPECT_EQ(kept_damage->kept, "\xff{\"user_message_chunk\"\n" + cut->kept);

  // Starts with three prompts that are already in a file, so "p3" is the fourth; cutting at 0
  // reaches past the memory and leaves no file prompts either.
  auto adopted = HistoryRecorder::in_memory(meta_with("s", "live"), 3);
  ASSERT_TRUE(adopted.record_update_now(update("user_message_chunk", "p3")));
  ASSERT_TRUE(adopted.rewind_memory_history(0));
  EXPECT_TRUE(adopted.cut());
  EXPECT_EQ(adopted.file_prompts(), 0u);
  auto only = lines_of(adopted.buffer());
  // Nothing but the new meta remains, with the live session moved to the retired list.
  ASSERT_EQ(only.size(), 1u);
  EXPECT_NE(only[0].find(R"("acp_session_id":null)"), std::string::npos);
  EXPECT_NE(only[0].find(R"("retired":["live"])"), std::string::npos);
  EXPECT_EQ(adopted.rewind_memory_history(5).error().message, "no prompt 5 in conversation");

  TempDir dir;
  auto saved = HistoryRecorder::in_memory(meta_with("s"));
  ASSERT_TRUE(saved.save_history_to(dir.path() / "c.jsonl"));
  // Cutting in memory is allowed only before a save; afterwards even prompt 0 is refused.
  EXPECT_EQ(saved.rewind_memory_history(0).error().message, "This chat is already saved");
}

// The file holds p0, p1 and p2. The memory recorder knows of those three, is cut at 1 and records
// "again", so the save has to drop p1 and p2 from the file before adding the new line.
TEST(HistoryRewind, SavingACutMemoryHistoryCutsTheFile) {
  TempDir dir;
  const auto path = dir.path() / "c.jsonl";
  std::string file = history_line(session_meta_line(meta_with("s", "old")));
  for (int i = 0; i < 3; ++i) file += history_line(session_event_line(update("user_message_chunk", "p" + std::to_string(i))));
  put(path, file);
  auto r = HistoryRecorder::in_memory(meta_with("s"), 3);
  ASSERT_TRUE(r.rewind_memory_history(1));
  ASSERT_TRUE(r.record_update_now(update("user_message_chunk", "again")));
  ASSERT_TRUE(r.save_history_to(path));
  std::vector<std::string> prompts;
  for (const auto& l : lines_of(slurp(path)))
    if (auto p = user_prompt_of_line(l)) prompts.push_back(*p);
  EXPECT_EQ(prompts, (std::vector<std::string>{"p0", "again"}));
}

// The source leaves two tool calls open, one inside the other, and carries a title and a native
// session, so the test shows what a branch closes, keeps and drops.
TEST(HistoryFork, WritesTheBranchWholeAndOnce) {
  testing::TestUpdateReaders readers;
  TempDir dir;
  json::Object outer = update("tool_call");
  outer.push("toolCallId", "outer");
  outer.push("status", "in_progress");
  json::Object inner = update("tool_call");
  inner.push("toolCallId", "inner");
  inner.push("parent", "outer");
  inner.push("status", "pending");
  SessionMeta src = meta_with("src-pane", "acp-src");
  src.title = "T";
  src.native_sessions.push_back(NativeSession{"claude", std::nullopt, "/w", "n", {}, std::nullopt, {}, std::nullopt, std::nullopt, std::nullopt});
  const std::string source = history_line(session_meta_line(src)) + history_line(session_event_line(update("user_message_chunk", "go"))) +
                             history_line(session_event_line(outer)) + history_line(session_event_line(inner));
  ASSERT_TRUE(write_fork_history(dir.path(), "src", "new", "acp-new", source));
  EXPECT_FALSE(fs::exists(dir.path() / "new.forking"));
  const auto text = slurp(dir.path() / "new.jsonl");
  // The source is copied byte for byte and followed by one line feed, which the next line skips
  // before splitting off what was added.
  ASSERT_TRUE(text.starts_with(source + "\n"));
  auto added = lines_of(text.substr(source.size() + 1));
  // Two updates that end the open calls, then the branch's own meta, then an idle status, in that
  // order.
  ASSERT_EQ(added.size(), 4u);
  EXPECT_EQ(added[0], R"({"type":"session_event","event":{"source":"acp","event":{"update":{"sessionUpdate":"tool_call_update","toolCallId":"outer","status":"failed"}}}})");
  EXPECT_NE(added[1].find(R"("toolCallId":"inner")"), std::string::npos);
  // The branch keeps cwd and title and names its source, but has a new session and acp id and
  // takes over neither the old acp id nor the native sessions.
  EXPECT_EQ(timeless(added[2]), R"({"type":"session_meta","private":false,"session_id":"new","cwd":"/work","agent":null,"connection":null,"acp_session_id":"acp-new","model":null,"mode":null,"effort":null,"context":null,"forked_from":"src","title":"T","retired":[],"native_sessions":[],"at":0})");
  EXPECT_EQ(timeless(added[3]), R"({"type":"session_event","event":{"source":"acp","event":{"update":{"sessionUpdate":"olva:timing_status","status":"Idle"}}},"ts_ms":0})");
  // A leftover of an earlier attempt blocks the same new id and stays as it was.
  put(dir.path() / "again.forking", "partial");
  // The attempt must fail without touching the leftover and without producing a finished file.
  EXPECT_FALSE(write_fork_history(dir.path(), "src", "again", "x", source));
  EXPECT_EQ(slurp(dir.path() / "again.forking"), "partial");
  EXPECT_FALSE(fs::exists(dir.path() / "again.jsonl"));
}

TEST(HostUpdates, WrittenInTheAgentProtocolsShape) {
  // A status outside the known ones is written as an object under "other" rather than as a plain
  // string.
  EXPECT_EQ(json::write(json::Value(tool_status_update("t", protocol::open_status::Other{"queued"}))),
            R"({"sessionUpdate":"tool_call_update","toolCallId":"t","status":{"other":"queued"}})");
  // An interrupted terminal has no exit code, so it is written as null beside the signal.
  EXPECT_EQ(json::write(json::Value(interrupted_terminal_update("c", "T"))),
            R"({"sessionUpdate":"tool_call_update","toolCallId":"c","status":"failed","content":[{"type":"terminal","terminalId":"T"}],"_meta":{"terminal_exit":{"exit_code":null,"signal":"SIGINT","terminal_id":"T"}}})");
  EXPECT_EQ(json::write(json::Value(switched_update("Agent", "", "codex"))),
            R"({"sessionUpdate":"olva:switched","what":"Agent","from":"","to":"codex"})");
}

}  // namespace
}  // namespace olva::core::conversation
