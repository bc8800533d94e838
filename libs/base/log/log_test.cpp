/*
 * Pins down the shared log from the outside: the text of a line, which events pass the filter, how
 * the file rotates and is cut to a tail, and what a crash leaves behind. Formatting, filter and
 * file tests call the functions directly, with their own paths and limits, and need no set-up.
 * Set-up works once per process and reads the environment, so tests that call `init_logging` do it
 * inside `EXPECT_EXIT`, in a child process. Where files result, the parent made the temporary
 * folder beforehand and reads them once the child has ended.
 */
#include "base/log/log.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "base/async/runtime.h"
#include "base/async/timer.h"
#include "base/fs.h"
#include "base/json/parse.h"
#include "base/log/crash.h"
#include "base/testing/temp.h"

namespace olva::base::log {
namespace {
namespace fs = std::filesystem;

using base::testing::TempDir;

// Returns the keys in the order they stand in the text, so callers can compare order as well as
// presence. Text that does not parse fails the expectation and gives an empty list, so the
// caller's comparison fails too.
std::vector<std::string> keys_of(const std::string& line) {
  auto v = json::parse(line);
  EXPECT_TRUE(v) << line;
  std::vector<std::string> keys;
  if (v)
    for (const auto& m : v->as_object()) keys.push_back(m.key);
  return keys;
}

TEST(LogLine, KeysInOrderAndRepeatedKeysKeepTheirPlace) {
  Event e{Level::warn, "olva_core::log", "src/x.cpp", 120, "hello", {{"count", 3}}};
  std::string line = format_log_line(e, 1234);
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(keys_of(line), (std::vector<std::string>{"t", "level", "surface", "version", "pid", "target", "at", "msg", "count"}));
  EXPECT_NE(line.find(R"("t":1234,"level":"WARN")"), std::string::npos) << line;
  // The searched text ends with the closing brace, which proves that the event's own field comes
  // last.
  EXPECT_NE(line.find(R"("at":"src/x.cpp:120","msg":"hello","count":3})"), std::string::npos) << line;

  // A field named surface replaces the value where surface stands; message becomes msg; no file, no at.
  Event f{Level::error, "t", nullptr, 0, "", {{"surface", "phone"}, {"message", "m"}, {"nan", std::nan("")},
                                             {"big", Int128{-(static_cast<__int128>(1) << 100)}},
                                             {"raw", Bytes{std::string_view("\x0a\xff", 2)}}, {"none", Bytes{}}}};
  std::string l2 = format_log_line(f, 1);
  // The `surface` field adds no second key: the name stays third and just its value changes. The
  // empty event message leaves no extra `msg` either.
  EXPECT_EQ(keys_of(l2), (std::vector<std::string>{"t", "level", "surface", "version", "pid", "target", "msg", "nan", "big", "raw", "none"}));
  EXPECT_NE(l2.find(R"("surface":"phone")"), std::string::npos);
  // NaN has no JSON number, so it becomes null. The big value is -(2^100), far outside 64 bits,
  // and is written as a string so that no digit is lost.
  EXPECT_NE(l2.find(R"("nan":null,"big":"-1267650600228229401496703205376","raw":"[0a ff]","none":"[]")"), std::string::npos) << l2;
}

TEST(LogLine, SpanEnteredOnTheThreadIsWritten) {
  Event e{Level::info, "olva", nullptr, 0, "inside", {}};
  {
    Span outer("outer");
    auto in_outer = outer.enter();
    Span inner("turn");  // its parent is the span entered here
    // The one-argument constructor reads the thread's mark when it runs, so `outer` must be
    // entered before `inner` is built.
    EXPECT_EQ(inner.parent_id(), outer.id());
    {
      auto in_inner = inner.enter();
      std::string line = format_log_line(e, 0);
      EXPECT_NE(line.find(R"("span":"turn","span_id":)" + std::to_string(inner.id()) +
                          R"(,"span_parent_id":)" + std::to_string(outer.id())),
                std::string::npos)
          << line;
    }
    // `in_inner` has ended here, so its destructor must have put the mark of `outer` back rather
    // than cleared it.
    EXPECT_NE(format_log_line(e, 0).find(R"("span":"outer")"), std::string::npos);
  }
  // Searching for the bare word also rules out `span_id` and `span_parent_id`; it works because
  // nothing else in this event contains it.
  EXPECT_EQ(format_log_line(e, 0).find("span"), std::string::npos);
}

// The calling thread, read through a pointer the compiler cannot see through: pthread_self() is
// declared const, so inside a coroutine clang may reuse a value read before a suspension.
std::thread::id (*volatile this_thread_id)() = [] { return std::this_thread::get_id(); };

// A span kept in a task's frame while the task moves between threads: its parent is the one it was
// given, each entry marks only the thread it is made on, and no thread is left marked.
TEST(LogLine, SpanInATaskThatHopsThreads) {
  using namespace olva::base::async;
  Event e{Level::info, "olva", nullptr, 0, "inside", {}};
  Runtime rt(2, 2);
  struct Seen {
    // `late_parent` starts at 1 because the expected answer is 0: a task that never stored its
    // result would otherwise pass.
    std::uint64_t turn = 0, step = 0, step_parent = 0, late_parent = 1;
    bool hopped = false;
    std::string entered_line, bare_line;
  };
  // The lambda captures nothing and takes the event as a parameter, so the coroutine frame holds
  // its own copy across suspensions.
  Seen seen = rt.block_on([](Event e) -> Task<Seen> {
    Seen s;
    Span turn("turn");
    Span step("step", turn);
    s.turn = turn.id();
    s.step = step.id();
    s.step_parent = step.parent_id();
    auto first = this_thread_id();
    { auto in = step.enter(); }
    // Occupy both io threads, this one longer: the task's timer then resumes it on the other.
    for (int i = 0; i < 200 && this_thread_id() == first; ++i) {
      // Both handlers outlast the 1 ms sleep, so the timer falls due while the threads are busy
      // and the one with the 2 ms job is free first. Scheduling gives no guarantee, hence up to
      // 200 tries.
      auto io = Runtime::current().executor();
      boost::asio::post(io, [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
      boost::asio::post(io, [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); });
      co_await sleep(std::chrono::milliseconds(1));
    }
    s.hopped = this_thread_id() != first;
    Span late("late");  // nothing is entered between synchronous stretches: no parent
    s.late_parent = late.parent_id();
    // Formatted between entries and after the hop: a mark left by the earlier entry of `step`, or
    // one tied to the task instead of the thread, would show up here.
    s.bare_line = format_log_line(e, 0);
    {
      auto in = step.enter();
      s.entered_line = format_log_line(e, 0);
    }
    co_return s;
  }(e));
  // Without a real change of thread the checks below would prove nothing, so the test stops here.
  ASSERT_TRUE(seen.hopped);
  EXPECT_EQ(seen.step_parent, seen.turn);
  EXPECT_EQ(seen.late_parent, 0u);
  EXPECT_EQ(seen.bare_line.find("span"), std::string::npos) << seen.bare_line;
  EXPECT_NE(seen.entered_line.find(R"("span":"step","span_id":)" + std::to_string(seen.step) +
                                   R"(,"span_parent_id":)" + std::to_string(seen.turn)),
            std::string::npos)
      << seen.entered_line;
  // Neither io thread was left marked by the task's entries.
  for (int i = 0; i < 8; ++i) {
    // `blocking` makes the task leave its io thread and be resumed, so repeated rounds have a good
    // chance of formatting on both io threads.
    auto line = rt.block_on([](Event e) -> Task<std::string> {
      co_await blocking([] {});
      co_return format_log_line(e, 0);
    }(e));
    EXPECT_EQ(line.find("span"), std::string::npos) << line;
  }
}

TEST(LogFilter, Directives) {
  struct Case {
    std::string_view directives;
    Level level;
    std::string_view target;
    bool expected;
  } cases[] = {
      {Filter::kDefault, Level::debug, "olva", true},
      {Filter::kDefault, Level::debug, "olva_core::pane", true},
      {Filter::kDefault, Level::trace, "olva_core::pane", false},
      {Filter::kDefault, Level::info, "hyper::client", false},
      {Filter::kDefault, Level::warn, "hyper::client", true},
      {"olva=warn", Level::info, "olva_core", false},
      {"warn,olva_core=trace", Level::trace, "olva_core::x", true},
      {"error", Level::warn, "olva", false},
      {"olva=off", Level::error, "olva", false},
      {"olva", Level::trace, "olva::x", true},
  };
  // A directive for a target outranks the bare level: with "warn,olva_core=trace" a trace event of
  // `olva_core::x` passes although the bare word allows warnings at most. A target without a level
  // lets everything through, and `off` stops even errors.
  for (const auto& c : cases) {
    auto f = Filter::parse(c.directives);
    ASSERT_TRUE(f) << c.directives;
    EXPECT_EQ(f->enabled(c.level, c.target), c.expected) << c.directives << " " << c.target;
  }
  // Guards the built-in list against accidental edits; a deliberate change to it must update this
  // length.
  EXPECT_EQ(Filter::kDefault.size(), 109u);
  // One bad directive rejects the whole list, even though the first half is valid.
  EXPECT_FALSE(Filter::parse("olva=debug,olva=loud"));
  EXPECT_FALSE(Filter::parse("bad target=info"));
}

TEST(LogFile, RotationAtTheLimit) {
  TempDir d;
  auto path = d.path() / "olva.jsonl";
  auto older = d.path() / "olva.jsonl.1";
  std::string line(10, 'x');
  struct Case {
    std::uint64_t existing;
    std::size_t append;
    bool rotates;
  } cases[] = {
      {kLogLimit, 10, true},
      {kLogLimit - 10, 10, false},
      {0, 9 * 1024 * 1024, false},
  };
  // The limit is 8388608 bytes. A full file plus 10 passes it and rotates; 8388598 plus 10 lands
  // exactly on it and does not. With no existing file even 9 MiB stays put, since there is nothing
  // to move away.
  for (const auto& c : cases) {
    fs::remove(path);
    fs::remove(older);
    if (c.existing) {
      std::ofstream(path) << std::string(c.existing, 'a');
    }
    ASSERT_TRUE(append_log_line(path, std::string(c.append, 'b'), kLogLimit));
    EXPECT_EQ(fs::exists(older), c.rotates) << c.existing << "+" << c.append;
    EXPECT_EQ(fs::file_size(path), c.rotates ? c.append : c.existing + c.append);
  }
  // A second rotation replaces the previous generation; there is never a third.
  ASSERT_TRUE(append_log_line(path, "first\n", 4));
  // The file holds the 6 bytes of "first\n", and 6 + 7 = 13 is past 4, so it moves to `.1` and
  // replaces the 9 MiB of the last case above, which the previous append had moved there.
  ASSERT_TRUE(append_log_line(path, "second\n", 4));
  EXPECT_EQ(*read_file(older), "first\n");
  EXPECT_EQ(*read_file(path), "second\n");
  // The lock's name replaces the extension `.jsonl` instead of being added to it.
  EXPECT_TRUE(fs::exists(d.path() / "olva.lock"));
  EXPECT_FALSE(fs::exists(d.path() / "olva.jsonl.2"));
}

TEST(LogFile, ManyProcessesLeaveWholeLinesAndRotateOnce) {
  TempDir d;
  auto path = d.path() / "olva.jsonl";
  constexpr std::uint64_t limit = 64 * 1024;
  constexpr int procs = 12, lines = 60;
  // The seed stops at 4667 lines of 14 bytes, 65338 in all, which leaves 198 bytes below the
  // limit. A few appends fit before one must rotate. The 720 lines together stay under 42 KB, so a
  // second rotation, which would destroy the seed, cannot come about.
  std::string seed;
  while (seed.size() < limit - 200) seed += R"({"seed":true})" "\n";
  ASSERT_TRUE(write_file_atomic(path, seed));
  std::vector<pid_t> kids;
  for (int p = 0; p < procs; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through `_exit`, so it neither goes on with the parent's test nor runs
    // destructors of objects it inherited. Status 1 reports a failed append.
    if (pid == 0) {
      for (int i = 0; i < lines; ++i) {
        // The padding runs from 0 to 30 bytes in steps of 5, so lines differ in length and
        // overlapping writes would not line up by chance.
        std::string l = R"({"proc":)" + std::to_string(p) + R"(,"i":)" + std::to_string(i) + R"(,"pad":")" +
                        std::string(static_cast<std::size_t>(i % 7) * 5, 'z') + "\"}\n";
        if (!append_log_line(path, l, limit)) ::_exit(1);
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  // All writers must have ended before the files are read, or the counts below would be taken too
  // early.
  for (pid_t k : kids) {
    int status = 0;
    ::waitpid(k, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string all = *read_file(d.path() / "olva.jsonl.1") + *read_file(path);
  int written = 0, seeds = 0;
  json::LineReader reader(all);
  std::string_view l;
  while (reader.next(l)) {
    auto v = json::parse(l);
    ASSERT_TRUE(v) << "torn line: " << l;
    if (v->find("seed")) ++seeds; else ++written;
  }
  EXPECT_EQ(written, procs * lines);
  // Each seed line is 14 bytes with its newline, so this shows that none was lost in the rotation.
  EXPECT_EQ(seeds * 14, static_cast<int>(seed.size()));
  // One rotation: the older generation starts with the whole seed.
  EXPECT_TRUE(read_file(d.path() / "olva.jsonl.1")->starts_with(seed));
  EXPECT_LE(fs::file_size(d.path() / "olva.jsonl.1"), limit);
}

TEST(LogTail, TailText) {
  struct Case {
    std::string_view text;
    std::size_t max;
    std::optional<std::string> expected;
  } cases[] = {
      {"a\nb\nc\n", 4, "c"},
      {"a\nb\nc\n", 100, "a\nb\nc"},
      {"a\nb\nc\n", 0, std::nullopt},
      {"abcdef", 3, std::nullopt},
      {"xx\nab\ncd\n", 6, "cd"},  // a window starting exactly at a line still drops that line
      {"  \n \n", 100, std::nullopt},
  };
  // With 4 bytes of "a\nb\nc\n" the window is "b\nc\n"; its first line counts as partial and goes,
  // leaving "c". When the whole text fits, the first line is kept. "def" has no line break, so
  // nothing whole remains.
  for (const auto& c : cases) EXPECT_EQ(tail_text(c.text, c.max), c.expected) << c.text << " " << c.max;
}

TEST(LogTail, BothGenerationsOlderFirst) {
  TempDir d;
  auto path = d.path() / "olva.jsonl";
  EXPECT_EQ(log_tail(path, 1000), std::nullopt);
  ASSERT_TRUE(write_file_atomic(path, "new1\nnew2\npartial"));
  // "partial" has no newline yet, so it is not a whole line and is left out.
  EXPECT_EQ(log_tail(path, 1000), "new1\nnew2");
  ASSERT_TRUE(write_file_atomic(d.path() / "olva.jsonl.1", "old1\nold2\n"));
  EXPECT_EQ(log_tail(path, 1000), "old1\nold2\nnew1\nnew2");
  // Each generation is cut to whole lines first; the joined text is cut again.
  EXPECT_EQ(log_tail(path, 15), "old1\nold2\nnew2");
  // The last 8 bytes of the newer file are a newline and "partial", which hold no whole line. The
  // older file's window is "d1\nold2\n", which leaves "old2".
  EXPECT_EQ(log_tail(path, 8), "old2");
}

TEST(LogSetup, NoLogFolderIsReportedOnce) {
  // Nothing can be created under /proc, so making the log folder fails whatever the user's rights
  // are. The second set-up call must add no report of its own.
  EXPECT_EXIT(
      {
        ::setenv("OLVA_HOME", "/proc/olva-cannot-exist", 1);
        init_logging(Surface::cli, "0.1.124");
        init_logging(Surface::desktop, "9");
        OLVA_WARN("olva", "dropped");
        std::fflush(stderr);
        std::fflush(stderr);
        ::_exit(0);  // no static destructors: other tests of this program may have left threads
      },
      ::testing::ExitedWithCode(0), "^olva: no log directory; application logs cannot be recorded this run\n$");
}

TEST(LogSetup, EventsReachTheFileWithTheSetUpFields) {
  TempDir d;
  // The DEBUG event is the proof of the fallback: `olva=info` would have dropped it, while the
  // default list keeps it and still drops the INFO event of `hyper`. The empty pattern accepts any
  // output.
  EXPECT_EXIT(
      {
        ::setenv("OLVA_HOME", d.path().c_str(), 1);
        ::setenv("OLVA_LOG", "olva=info,nonsense=", 1);  // one bad directive: the default applies
        init_logging(Surface::native_desktop, "0.1.124");
        OLVA_DEBUG("olva", "olva started", {"version", "0.1.124"});
        OLVA_INFO("hyper", "filtered out");
        std::fflush(stderr);
        ::_exit(0);  // no static destructors: other tests of this program may have left threads
      },
      ::testing::ExitedWithCode(0), "");
  auto text = read_file(d.path() / "log" / "olva.jsonl");
  ASSERT_TRUE(text);
  // Exactly one newline means that one event was kept and that its line was finished, although the
  // child left without any clean-up.
  ASSERT_EQ(std::count(text->begin(), text->end(), '\n'), 1) << *text;
  auto v = json::parse(text->substr(0, text->size() - 1));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->find("surface")->as_string(), "native-desktop");
  EXPECT_EQ(v->find("level")->as_string(), "DEBUG");
  EXPECT_EQ(v->find("msg")->as_string(), "olva started");
  EXPECT_EQ(v->find("pid")->as_u64() > 0, true);
}

void expect_crash_record(const fs::path& home, std::string_view message) {
  auto text = read_file(home / "crash.json");
  ASSERT_TRUE(text);
  EXPECT_NE(text->back(), '\n');
  EXPECT_TRUE(text->starts_with("{\n  \"at\": ")) << *text;
  EXPECT_EQ(keys_of(*text), (std::vector<std::string>{"at", "surface", "version", "message", "location",
                                                      "backtrace", "platform", "pid", "logs"}));
  auto v = json::parse(*text);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->find("message")->as_string(), message);
  EXPECT_EQ(v->find("surface")->as_string(), "cli");
  EXPECT_FALSE(v->find("backtrace")->as_string().empty());
  // The tail is stored as one string of log lines; starting with a brace shows that it was not cut
  // in the middle of a line.
  const auto& logs = v->find("logs")->as_string();
  EXPECT_TRUE(logs.starts_with("{")) << logs;
  EXPECT_NE(logs.find("before the crash"), std::string::npos);
  // With a single line `rfind` gives `npos`, and adding 1 wraps to 0, so the whole text is taken.
  auto last = logs.substr(logs.rfind('\n') + 1);
  // The panic's own event must be logged before the tail is read, or it would be missing from the
  // record.
  EXPECT_NE(last.find("the process panicked"), std::string::npos) << last;
}

TEST(CrashRecord, UncaughtExceptionLeavesARecordWithTheLogTail) {
  TempDir d;
  // The exception leaves the thread's function uncaught, which ends in `std::terminate` on that
  // thread, so `join` never returns. The hook turns this into exit code 101.
  EXPECT_EXIT(
      {
        ::setenv("OLVA_HOME", d.path().c_str(), 1);
        init_logging(Surface::cli, "0.1.124");
        OLVA_WARN("olva", "before the crash");
        std::thread([] { throw std::runtime_error("the disk caught fire"); }).join();
      },
      ::testing::ExitedWithCode(101), "the disk caught fire");
  expect_crash_record(d.path(), "the disk caught fire");
}

TEST(CrashRecord, FatalSignalAndSecondPanicKeepTheFirstRecord) {
  TempDir d;
  // The signal must end in an ordinary exit with 101, as `ExitedWithCode` does not accept death by
  // a signal. Its name still reaches standard error, but the record stays that of the first panic.
  EXPECT_EXIT(
      {
        ::setenv("OLVA_HOME", d.path().c_str(), 1);
        init_logging(Surface::cli, "0.1.124");
        OLVA_WARN("olva", "before the crash");
        report_panic("first", std::string("a.cpp:1:2"));
        ::raise(SIGSEGV);
      },
      ::testing::ExitedWithCode(101), "SIGSEGV");
  auto v = json::parse(*read_file(d.path() / "crash.json"));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->find("message")->as_string(), "first");
  EXPECT_EQ(v->find("location")->as_string(), "a.cpp:1:2");
}

TEST(CrashRecord, FailedWriteIsLoggedAndRetried) {
  TempDir d;
  // The first report finds a folder at the record's path and fails. That failure must not count as
  // the one record kept, so the second report can still write once the folder is gone.
  EXPECT_EXIT(
      {
        ::setenv("OLVA_HOME", d.path().c_str(), 1);
        fs::create_directories(d.path() / "crash.json");  // a folder where the record should go
        init_logging(Surface::cli, "0.1.124");
        report_panic("one", std::nullopt);
        fs::remove(d.path() / "crash.json");
        report_panic("two", std::nullopt);
        std::fflush(stderr);
        ::_exit(0);  // no static destructors: other tests of this program may have left threads
      },
      ::testing::ExitedWithCode(0), "");
  auto log = *read_file(d.path() / "log" / "olva.jsonl");
  EXPECT_NE(log.find("the crash record could not be written"), std::string::npos);
  EXPECT_EQ(json::parse(*read_file(d.path() / "crash.json"))->find("message")->as_string(), "two");
}

TEST(CrashRecord, ReadingRules) {
  CrashReport r{5, "cli", "0.1.124", "m", "a.cpp:1:2", "bt", "linux x86_64", 7, std::nullopt};
  // A round trip: what the writer produces must be readable, and an absent log tail must come back
  // absent.
  auto back = read_crash_report_json(crash_report_text(r));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->location, "a.cpp:1:2");
  EXPECT_EQ(back->pid, 7u);
  EXPECT_FALSE(back->logs);
  struct Case {
    std::string_view text;
    std::string_view error;  // empty: reads
  } cases[] = {
      {R"({"version":"v","at":1,"surface":"cli","message":"m","backtrace":"b","location":null,"note":1})", ""},
      {R"([1,"cli","v","m",null,"b"])", ""},
      {R"({"at":1,"surface":"cli","version":"v","message":"m","location":null})", "missing field `backtrace`"},
      {R"({"at":1,"at":2})", "duplicate field `at`"},
      {R"({"at":-1,"surface":"cli","version":"v","message":"m","location":null,"backtrace":"b"})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"at":1,"surface":"cli","version":"v","message":"m","location":null,"backtrace":"b","pid":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"at":1,"surface":"cli","version":"v","message":"m","location":null,"backtrace":"b"} x)",
       "trailing characters"},
  };
  // Key order is free, unknown keys are skipped, and `platform`, `pid` and `logs` may be missing.
  // The array form gives the values by position. A repeated key is reported ahead of the fields
  // still missing, and 4294967296 is 2^32, one more than a u32 holds.
  for (const auto& c : cases) {
    auto got = read_crash_report_json(c.text);
    if (c.error.empty()) {
      // The streamed part is evaluated only when the check fails, so `error()` is not asked of a
      // successful result.
      EXPECT_TRUE(got) << c.text << ": " << got.error().to_string();
    } else {
      ASSERT_FALSE(got) << c.text;
      // Comparing the start alone lets the message carry further detail after the cause.
      EXPECT_TRUE(got.error().message.starts_with(c.error)) << got.error().message;
    }
  }
}

}  // namespace
}  // namespace olva::base::log
