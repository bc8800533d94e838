/*
 * Checks how terminals, tasks and groups combine into one ordered job list, how task events change
 * the task list, and where the tail of an output file begins. Two builders make the frames, and a
 * field-by-field comparison checks the lists, so a wrong order fails as well as a wrong value. The
 * file test writes real files into a temporary folder.
 */
#include "core/conversation/background_jobs.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/temp.h"

namespace olva::core::conversation {
namespace {

namespace protocol = pane::protocol;
using protocol::BackgroundJob;
using protocol::Frame;

// A running terminal is one without an exit; otherwise it gets exit code 0.
protocol::ToolContent terminal(std::string id, std::string output, bool running = true, bool ours = true) {
  protocol::tool_content::Terminal t;
  t.terminal_id = std::move(id);
  t.output = std::move(output);
  t.ours = ours;
  if (!running) t.exit = protocol::TerminalExit{0, std::nullopt};
  return t;
}

Frame tool(std::string id, std::string title, std::optional<protocol::ToolStatus> status,
           std::vector<protocol::ToolContent> content, std::vector<protocol::LenientFrame> calls = {}) {
  protocol::frame::Tool t;
  t.id = std::move(id);
  t.title = std::move(title);
  t.status = std::move(status);
  t.content = std::move(content);
  t.calls = std::move(calls);
  return t;
}

// Jobs and ports are compared by position; of a port only the address and the number count.
bool same(const std::vector<BackgroundJob>& a, const std::vector<BackgroundJob>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto &x = a[i], &y = b[i];
    if (x.terminal_id != y.terminal_id || x.tool_call_id != y.tool_call_id || x.title != y.title ||
        x.output_bytes != y.output_bytes || x.killable != y.killable || x.ports.size() != y.ports.size())
      return false;
    for (std::size_t j = 0; j < x.ports.size(); ++j)
      if (x.ports[j].address != y.ports[j].address || x.ports[j].port != y.ports[j].port) return false;
  }
  return true;
}

TEST(BackgroundJobs, TerminalsTasksAndGroupsInTheirSections) {
  std::vector<Frame> frames = {
      tool("c1", "npm run dev", protocol::open_status::Completed{}, {terminal("t1", "abc"), terminal("t0", "x", false)}),
      tool("c2", "make", protocol::open_status::Failed{}, {terminal("t2", "")}),
      tool("c3", "", std::nullopt, {terminal("t3", "12345", true, false)}),
      tool("c4", "tests", std::nullopt, {terminal("t4", "")}),
      protocol::frame::User{"hi", {}, {}, std::nullopt},
  };
  // t0 has exited and t2 belongs to a failed call, so both drop out. t4 stays although it has no
  // output yet, and the user frame is passed over.
  auto only_terminals = tool_call_terminal_jobs(frames);
  EXPECT_TRUE(same(only_terminals, {{"t1", "c1", "npm run dev", 3, true, {}},
                                    {"t3", "c3", "", 5, false, {}},
                                    {"t4", "c4", "tests", 0, true, {}}}));

  // a1 and a3 name the same output file, so both get the ports of the one group that holds it.
  // a3's tool call matches no frame, which leaves it its own name as title.
  std::vector<AsyncTask> tasks = {{"a1", "c4", "task one", "/tmp/out-a1", 7},
                                  {"a2", "c3", "task two", std::nullopt, 0},  // c3's title is empty
                                  {"a3", "none", "task three", "/tmp/out-a1", 0}};
  // Of the groups after the first, only the second can appear: the others lack pids, lack commands
  // or are not listed.
  std::vector<ProcessGroup> groups = {
      {{11}, {"server"}, {"/tmp/out-a1"}, {{"127.0.0.1", 3000}}, true},  // claimed: not listed itself
      {{22, 23}, {"worker", "other"}, {}, {{"::", 8080}}, true},
      {{}, {"no pids"}, {}, {}, true},
      {{33}, {}, {}, {}, true},
      {{44}, {"unlisted"}, {}, {}, false},
  };
  // t3 and t4 are gone because a2 and a1 stand for calls c3 and c4. a1 takes its title from c4,
  // while a2 falls back to its own name.
  EXPECT_TRUE(same(background_jobs(frames, tasks, groups),
                   {{"t1", "c1", "npm run dev", 3, true, {}},
                    {"a1", "c4", "tests", 7, true, {{"127.0.0.1", 3000}}},
                    {"a2", "c3", "task two", 0, true, {}},
                    {"a3", "none", "task three", 0, true, {{"127.0.0.1", 3000}}},
                    {"group:22", "", "worker", 0, true, {{"::", 8080}}}}));
}

TEST(BackgroundJobs, ANestedCallsTerminalIsNoJob) {
  // The running terminal sits in the calls of the outer frame, whose own content is empty.
  std::vector<Frame> frames = {tool("outer", "outer", std::nullopt, {}, {protocol::LenientFrame(tool("n", "inner", std::nullopt, {terminal("tn", "")}))})};
  EXPECT_TRUE(tool_call_terminal_jobs(frames).empty());
}

TEST(BackgroundJobs, TaskEventsKeepTheList) {
  using U = acp::AsyncTaskUpdate;
  std::vector<AsyncTask> tasks;
  apply_async_task_event(tasks, {U::Spawned{"a", "c", "first", "/f1"}});
  // The id "a" is already known, so none of this event's values may show up below.
  apply_async_task_event(tasks, {U::Spawned{"a", "c2", "second", "/f2"}});
  apply_async_task_event(tasks, {U::Spawned{"b", "c", "bee", std::nullopt}});
  // Carries no file, so "/f1" must survive.
  apply_async_task_event(tasks, {U::Changed{"a", std::nullopt}});
  apply_async_task_event(tasks, {U::Changed{"b", "/fb"}});
  // An unknown id must not add a task.
  apply_async_task_event(tasks, {U::Changed{"zzz", "/fz"}});
  EXPECT_EQ(tasks, (std::vector<AsyncTask>{{"a", "c", "first", "/f1", 0}, {"b", "c", "bee", "/fb", 0}}));
  apply_async_task_event(tasks, {U::Ended{"a"}});
  EXPECT_EQ(tasks, (std::vector<AsyncTask>{{"b", "c", "bee", "/fb", 0}}));
}

TEST(BackgroundJobs, OutputTailIsTheLastMebibyte) {
  base::testing::TempDir dir;
  auto big = dir.path() / "big";
  {
    // The enclosing block closes the stream, so all bytes are in the file before it is read.
    std::ofstream out(big, std::ios::binary);
    // The file has 2,097,152 + 2 + 1,048,575 = 3,145,729 bytes, so the tail starts at offset
    // 2,097,153, the second byte of the two-byte character.
    out << std::string(2 * 1024 * 1024, 'a') << "\xC3\xA9" << std::string(1024 * 1024 - 1, 'b');
  }
  auto tail = read_output_tail(big);
  // The cut falls inside "é": its second byte shows as U+FFFD at the front.
  EXPECT_EQ(tail.size(), 3u + 1024 * 1024 - 1);
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // escape before it.
  EXPECT_TRUE(tail.starts_with("\xEF\xBF\xBD" "b"));
  std::ofstream(dir.path() / "small") << "ten bytes!";
  EXPECT_EQ(read_output_tail(dir.path() / "small"), "ten bytes!");
  EXPECT_EQ(read_output_tail(dir.path() / "missing"), "");
}

}  // namespace
}  // namespace olva::core::conversation
