#include "cli/import/machine_import.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/testing/temp.h"
#include "cli/commands/hooks.h"

namespace olva::cli {
namespace {

const char* kScan =
    R"({"sources":[{"source":"codex","present":true,"new":1,"imported":0,"in_olva":0,"folder_gone":0,"archived":0}],)"
    R"("folders":[{"path":"/w","name":null,"exists":true,"conversations":1,"new":1,"imported":0,"project":false,)"
    R"("bookmarked":false,"temporary":false}],"conversations":[{"source":"codex","session_id":"s1","title":"t",)"
    R"("cwd":"/w","created_at":-5,"updated_at":7,"pinned":false,"state":{"kind":"in_olva","conversation":"c9"}}],)"
    R"("problems":[]})";

// Joins texts (kept out of line: g++ 12 warns wrongly on inlined concatenations of long literals).
[[gnu::noinline]] std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out.append(p);
  return out;
}

TEST(MachineImport, CommandLineOnTheMachine) {
  EXPECT_EQ(remote_import_command({ImportSource::codex, ImportSource::claude}, ImportStep::scan),
            "olva import --json --from codex --from claude --dry-run");
  EXPECT_EQ(remote_import_command({}, ImportStep::import), "olva import --json --yes");
  auto argv = console_program_command("box", "olva import --json --yes");
  ASSERT_TRUE(argv);
  EXPECT_EQ(*argv, (std::vector<std::string>{"ssh", "-T", "--", "box", "olva import --json --yes"}));
  EXPECT_FALSE(console_program_command("-oProxyCommand=x", "olva import --json --yes"));
  // Each word reaches the remote shell as it is: anything beyond the plain characters is quoted.
  using namespace std::string_literals;
  auto quoted = console_program_command("box", "olva a;b it's  x\0y"s);
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->back(), "olva 'a;b' 'it'\\''s' 'x\0y'"s);  // a NUL byte is no plain character
}

TEST(MachineImport, RecordsRoundTripAndRefuseWhatTheyCannotRead) {
  auto scan = read_scan_json(cat({kScan, "\n"}));
  ASSERT_TRUE(scan) << scan.error().to_string();
  ASSERT_EQ(scan->conversations.size(), 1u);
  EXPECT_EQ(scan->conversations[0].created_at, -5);
  EXPECT_EQ(std::get<import_state::InOlva>(scan->conversations[0].state).conversation, "c9");
  EXPECT_FALSE(scan->folders[0].name);
  EXPECT_EQ(base::json::write(*scan), kScan);  // keys written in order, null for no name

  EXPECT_FALSE(read_scan_json(cat({kScan, "x"})));
  auto empty = read_scan_json("{}");
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().message.find("missing field `sources`"), std::string::npos) << empty.error().message;
  auto outcome = read_outcome_json(
      cat({R"({"imported":[{"source":"claude","count":2}],"bookmarked":1,"problems":["p"],"scan":)", kScan, "}"}));
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->imported[0].count, 2u);
  // An inner record that cannot be read spoils the whole answer.
  std::string bad = kScan;
  bad.replace(bad.find("in_olva\",\"conversation"), 7, "gone");
  EXPECT_FALSE(read_scan_json(bad));
  // A source that is neither a name nor an object is no value the reader can start on.
  std::string numbered = kScan;
  numbered.replace(numbered.find(R"("codex","session_id")"), 7, "1");
  auto wrong = read_scan_json(numbered);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "expected value at line 1 column 281");
  numbered.replace(numbered.find(R"(1,"session_id")"), 1, R"("cursor")");
  EXPECT_EQ(read_scan_json(numbered).error().message,
            "unknown variant `cursor`, expected `claude` or `codex` at line 1 column 288");
  numbered.replace(numbered.find(R"("cursor")"), 8, R"({"claude":null})");
  ASSERT_TRUE(read_scan_json(numbered));
  EXPECT_EQ(read_scan_json(numbered)->conversations[0].source, ImportSource::claude);
}

TEST(MachineImport, AnswersBecomeOneMessage) {
  struct Case {
    std::optional<int> code;
    std::string err;
    std::string want;
  };
  const Case cases[] = {
      {2, "error: unrecognized subcommand 'import'\n\nUsage: olva [OPTIONS] [COMMAND]\n",
       "Olva on that machine is too old to import: update it there"},
      {2, "something else\n", "something else"},
      {127, "sh: olva: not found\n", "that machine does not have Olva, so it cannot import"},
      {1, "first\nsecond\n", "second"},
      {1, "first\r\nsecond\r\n", "second"},
      {1, "text\n\n", ""},
      {1, "", "the machine could not import, and said nothing about why"},
      {std::nullopt, "killed\n", "killed"},
  };
  for (const auto& c : cases) {
    auto r = scan_from_machine({c.code, "", c.err});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.want) << c.err;
  }
  auto ok = scan_from_machine({0, cat({kScan, "\n"}), "warnings are not looked at"});
  EXPECT_TRUE(ok);
  auto unreadable = scan_from_machine({0, "{}", ""});
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message.starts_with("the machine answered with something this Olva could not read ("));
  EXPECT_TRUE(
      unreadable.error().message.ends_with("), which usually means its Olva is a different version to this one"));
  std::string numbered = kScan;
  numbered.replace(numbered.find(R"("codex","session_id")"), 7, "1");
  auto wrong = scan_from_machine({0, numbered, ""});
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message.find("could not read (expected value at line 1 column 281)"), std::string::npos)
      << wrong.error().message;
}

TEST(MachineImport, RunsThroughSsh) {
  // A stand-in `ssh` on PATH: it checks where the destination stands and answers as a machine would.
  base::testing::TempDir temp("olva-ssh");
  const std::string dir = temp.path().string();
  std::string ssh = dir + "/ssh";
  std::ofstream(ssh) << "#!/bin/sh\n"
                        "[ \"$1 $2 $3\" = \"-T -- box\" ] || { echo \"bad arguments: $*\" >&2; exit 255; }\n"
                        "[ \"$4\" = \"olva import --json --from codex --dry-run\" ] || { echo \"bad line: $4\" >&2; exit 255; }\n"
                        "cat \"$(dirname \"$0\")/answer\"\n";
  ::chmod(ssh.c_str(), 0755);
  std::ofstream(cat({dir, "/answer"})) << kScan << "\n";
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  auto scan = [&] {
    base::testing::ScopedEnv path("PATH", dir + ":" + old_path);
    return scan_conversations_to_import("box", {ImportSource::codex});
  }();
  ASSERT_TRUE(scan) << scan.error().to_string();
  EXPECT_EQ(scan->sources[0].source, ImportSource::codex);
  EXPECT_FALSE(scan_conversations_to_import(std::nullopt, {}));
}

// Whether a process is gone (or only waits to be reaped by whoever adopted it).
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Whether it is gone within a few seconds: a killed process ends a moment after its signal is sent.
bool ended(pid_t pid) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!gone(pid)) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

pid_t read_pid(const std::string& file) {
  pid_t pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

TEST(MachineImport, SshRunIsBoundedAndEndsWhatItStarted) {
  // A stand-in `ssh` whose destination says how it behaves; what it leaves behind records its pid.
  base::testing::TempDir temp("olva-ssh");
  const std::string dir = temp.path().string();
  std::string ssh = dir + "/ssh";
  std::ofstream(ssh) << "#!/bin/sh\n"
                        "case \"$3\" in\n"
                        "  plain) printf out; printf 'one\\ntwo\\n' >&2; exit 3 ;;\n"
                        "  hang) sleep 30 & echo $! > " << dir << "/pid; wait ;;\n"
                        "  leftover) sleep 30 & echo $! > " << dir << "/pid; echo done; exit 0 ;;\n"
                        "  flood) head -c 3000000 /dev/zero ;;\n"
                        "  chatty) i=0; while [ $i -lt 2000 ]; do printf '\\303\\251 line %d\\n' $i >&2; i=$((i+1)); done\n"
                        "          printf '\\303\\251 last words\\n' >&2; exit 1 ;;\n"
                        "esac\n";
  ::chmod(ssh.c_str(), 0755);
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  base::testing::ScopedEnv path("PATH", dir + ":" + old_path);
  using std::chrono::milliseconds;
  using std::chrono::seconds;

  auto plain = run_console_program_on_machine("plain", "olva x");
  ASSERT_TRUE(plain) << plain.error().to_string();
  EXPECT_EQ(plain->exit_code, 3);
  EXPECT_EQ(plain->out, "out");
  EXPECT_EQ(plain->err, "one\ntwo\n");

  // Past the deadline the whole group is killed, the child's own children too.
  auto start = std::chrono::steady_clock::now();
  auto hung = run_console_program_on_machine("hang", "olva x", {milliseconds(500)});
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().kind, base::ErrorKind::timed_out);
  EXPECT_EQ(hung.error().message, "Could not run SSH for hang: it did not finish within 500 milliseconds");
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10));
  auto hung_pid = read_pid(dir + "/pid");
  ASSERT_GT(hung_pid, 0);
  EXPECT_TRUE(ended(hung_pid));

  // What `ssh` leaves running (holding the pipes) does not keep the run waiting after it ended.
  start = std::chrono::steady_clock::now();
  auto left = run_console_program_on_machine("leftover", "olva x", {seconds(20)});
  ASSERT_TRUE(left) << left.error().to_string();
  EXPECT_EQ(left->exit_code, 0);
  EXPECT_EQ(left->out, "done\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10));
  EXPECT_TRUE(ended(read_pid(dir + "/pid")));

  auto flood = run_console_program_on_machine("flood", "olva x", {seconds(20), std::size_t{1} << 20});
  ASSERT_FALSE(flood);
  EXPECT_EQ(flood.error().message, "Could not run SSH for flood: its output passed 1 MiB");

  // Of a long error output only the tail is kept, cut at a whole character; its last line is the message.
  auto chatty = run_console_program_on_machine("chatty", "olva x", {seconds(20), std::size_t{1} << 20, 1001});
  ASSERT_TRUE(chatty) << chatty.error().to_string();
  // (1001 bytes from the end falls inside a two-byte character.)
  EXPECT_LE(chatty->err.size(), 1001u);
  EXPECT_GE(chatty->err.size(), 990u);
  EXPECT_TRUE(chatty->err.ends_with("line 1999\n\xc3\xa9 last words\n")) << chatty->err;
  EXPECT_EQ(chatty->err.find("\xef\xbf\xbd"), std::string::npos);
  EXPECT_EQ(scan_from_machine(*chatty).error().message, "\xc3\xa9 last words");
}

}  // namespace
}  // namespace olva::cli
