#include "core/agents/machine_query.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/async/timer.h"
#include "base/testing/temp.h"
#include "core/agents/managed_ai.h"
#include "crypto/encoding.h"

namespace olva::core::agents {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::ScopedEnv;
using base::testing::TempDir;

// The stream is a temporary, so the text is flushed and the file closed before the next statement.
// The script can therefore be executed as soon as this returns.
void write_script(const fs::path& p, const std::string& text) {
  std::ofstream(p) << text;
  fs::permissions(p, fs::perms::owner_all);
}

/// An `ssh` on PATH that runs the remote command here through sh, and a console program for the
/// machine "box" that answers by its first argument.
class FakeMachine : public ::testing::Test {
 protected:
  // The fake `ssh` loops over its arguments only to leave the last one, the remote command line,
  // in `$last`; options and machine name are ignored. The console program's name, "remote olva",
  // contains a space, so a command that failed to quote the path would not find it.
  void SetUp() override {
    fs::create_directories(dir_.path() / "bin");
    write_script(dir_.path() / "bin" / "ssh", "#!/bin/sh\nfor last; do :; done\nexec /bin/sh -c \"$last\"\n");
    write_script(dir_.path() / "remote olva", R"(#!/bin/sh
case "$1" in
  ok) echo ' progress one ' >&2; echo 'olva: not progress' >&2; printf '[1]';;
  fail) echo 'step one' >&2; echo '' >&2; echo 'final error' >&2; printf 'out'; exit 1;;
  silent) exit 255;;
  binary) printf 'a\377b';;
  session) printf '%s|%s' "$OLVA_WEXEL_SESSION" "$2";;
  hang) echo $$ > "$2"; exec sleep 30;;
  object) printf '{}';;
  gemini) printf '[{"id":"a","label":"","agent":"gemini","setup":{"kind":"subscription"}}]';;
  twice) printf '[{"id":"a","label":"","agent":"claude","setup":{"kind":"subscription"}},{"id":"a","label":"","agent":"claude","setup":{"kind":"subscription"}}]';;
  agents) printf '[]';;
  ai) case "$2$3" in
        --models) printf '{"catalog":{"default_model":"m","models":[]},"organization":{"id":"o","initials":"O","name":"Org","alone":true,"admin":false}}\n';;
        --organizationok) printf '{"organizations":[],"selected":null}\n';;
        *) printf '{"organizations":[],"selected":null}\nx';;
      esac;;
esac
)");
    remember_remote_runtime("box", (dir_.path() / "remote olva").string());
  }
  // Without this, "box" would still point into a deleted folder when the next test in this process
  // runs.
  void TearDown() override { forget_remote_runtimes(); }

  template <class T>
  T run(base::async::Task<T> task) {
    return rt_.block_on(std::move(task));
  }

  TempDir dir_{"olva-machine"};
  // Declared after `dir_` because its value is built from that folder, and members are initialized
  // in declaration order. The system folders stay on PATH so that the scripts can still find
  // `sleep`.
  ScopedEnv path_{"PATH", (dir_.path() / "bin").string() + ":/usr/bin:/bin"};
  // Keeps a session name inherited from the developer's own environment from changing what the
  // session test expects.
  ScopedEnv session_{"OLVA_WEXEL_SESSION", std::nullopt};
  base::async::Runtime rt_{2, 2};
};

TEST_F(FakeMachine, OutputComesBackWholeAndProgressShowsAsItArrives) {
  std::vector<std::string> progress;
  auto answer = run(ask_machine_json("box", "olva ok", [&](std::string_view l) { progress.emplace_back(l); }));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->out, "[1]");
  // `err` keeps each line untrimmed and has no final newline, whereas the progress sink gets the
  // trimmed text and not the line that begins "olva: ".
  EXPECT_EQ(answer->err, " progress one \nolva: not progress");
  EXPECT_EQ(progress, std::vector<std::string>{"progress one"});

  auto binary = run(ask_machine_json("box", "olva binary"));
  ASSERT_TRUE(binary);
  // The script prints the single byte 0xFF, which becomes the three bytes of U+FFFD. The literal
  // is split because "b" would otherwise be read as another digit of the hexadecimal escape.
  EXPECT_EQ(binary->out, "a\xEF\xBF\xBD" "b");
}

TEST_F(FakeMachine, FailuresSayWhatTheMachineSaid) {
  // With a sink, "step one" has already been shown, so the error holds just the last line. Without
  // one, the error must carry all of the error output, blank line included.
  auto shown = run(ask_machine_json("box", "olva fail", [](std::string_view) {}));
  EXPECT_EQ(shown.error().message, "final error");
  auto quiet = run(ask_machine_json("box", "olva fail"));
  EXPECT_EQ(quiet.error().message, "step one\n\nfinal error");
  // Exit code 255 with nothing printed leaves no text to quote, so the sentence is made from the
  // machine and the command line.
  auto silent = run(ask_machine_json("box", "olva silent"));
  EXPECT_EQ(silent.error().message, "box could not answer `olva silent`");
  auto unprepared = run(ask_machine_json("elsewhere", "olva ok"));
  EXPECT_EQ(unprepared.error().message, "elsewhere: connect before using its Olva runtime");
  EXPECT_FALSE(console_program_command("-oProxyCommand=x", "olva ok"));
}

TEST_F(FakeMachine, TheSessionGoesBeforeTheMachinesOwnProgram) {
  // With no session set, the program sees "olva" as the session. The quoted argument also has to
  // arrive as one word, which is why `$2` is "a b".
  EXPECT_EQ(run(ask_machine_json("box", "olva session 'a b'"))->out, "olva|a b");
  ScopedEnv session("OLVA_WEXEL_SESSION", "it's");
  EXPECT_EQ(run(ask_machine_json("box", "olva session"))->out, "it's|");
  auto cmd = console_program_command("box", "uname -s");
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->argv_tail().back(), "uname -s");
}

// Covers both quoting styles. For a POSIX path an apostrophe closes the quotes, is escaped and
// reopens them; for a drive path it is doubled, so `it's` becomes `'it''s'`. "olvax" shows that
// the whole first word must match, and an unclosed quote turns into a PowerShell `throw` instead
// of a guessed split.
TEST(ConsoleCommandOnRuntime, TheFirstWordOlvaBecomesTheMachinesProgram) {
  struct Case {
    std::optional<std::string> program;
    std::string line;
    std::string result;
  } cases[] = {
      {"/opt/o l/olva", "olva agents connections --set '{\"a\": 1}'", "'/opt/o l/olva' agents connections --set '{\"a\": 1}'"},
      {"/home/it's/olva", "olva", "'/home/it'\\''s/olva'"},
      {"/x/olva", "olvax ls", "olvax ls"},
      {"/x/olva", "uname -s", "uname -s"},
      {std::nullopt, "olva ls", "olva ls"},
      {"C:\\Users\\me\\olva.exe", "olva agents accounts 'odd agent' --json",
       "& 'C:\\Users\\me\\olva.exe' 'agents' 'accounts' 'odd agent' '--json'"},
      {"c:/o/olva.exe", "olva say \"it's\"", "& 'c:/o/olva.exe' 'say' 'it''s'"},
      {"c:/o/olva.exe", "olva say 'open", "throw 'Invalid Olva command: missing closing quote'"},
  };
  for (const auto& c : cases) EXPECT_EQ(console_command_on_runtime(c.program, c.line), c.result) << c.line;
}

TEST(ConsoleCommandOnRuntime, AWindowsMachineGetsOneEncodedPowerShellCommand) {
  std::string encoded = powershell_encoded_command("& 'c:/o/olva.exe' 'ls'");
  const std::string prefix = "powershell.exe -NoLogo -NoProfile -NonInteractive -EncodedCommand ";
  ASSERT_TRUE(encoded.starts_with(prefix));
  auto bytes = crypto::base64_decode(encoded.substr(prefix.size()), true);
  ASSERT_TRUE(bytes);
  std::string script;
  // Takes the decoded bytes two at a time. In UTF-16LE an ASCII character is its own byte followed
  // by zero, so dropping the second byte of each pair gives the script back.
  for (std::size_t i = 0; i + 1 < bytes->size(); i += 2) {
    EXPECT_EQ((*bytes)[i + 1], 0) << "UTF-16LE of ASCII text";
    script += static_cast<char>((*bytes)[i]);
  }
  EXPECT_NE(script.find("$ErrorActionPreference = 'Stop'"), std::string::npos);
  EXPECT_NE(script.find("try {\n& 'c:/o/olva.exe' 'ls'\n  if ($LASTEXITCODE -ne 0) { exit $LASTEXITCODE }"), std::string::npos)
      << script;
  remember_remote_runtime("win", "C:/olva/olva.exe");
  auto cmd = console_program_command("win", "olva ls");
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->argv_tail().back(), powershell_encoded_command("& 'C:/olva/olva.exe' 'ls'")) << "no session prefix";
  forget_remote_runtimes();
}

// The script writes its process id and then replaces itself with `sleep` through `exec`, so the id
// in the file is that of the sleeping process. The one-second timeout drops the call while that
// process still has most of its 30 seconds to go.
TEST_F(FakeMachine, DroppingTheCallEndsTheRemoteCommand) {
  auto pid_file = dir_.path() / "pid";
  auto waited = run(base::async::with_timeout(1s, ask_machine_json("box", "olva hang " + pid_file.string())));
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().kind, base::ErrorKind::timed_out);
  std::ifstream in(pid_file);
  pid_t pid = 0;
  in >> pid;
  // A positive id proves the remote script had really started before the timeout, so the check
  // below cannot pass merely because nothing ran.
  ASSERT_GT(pid, 0);
  // Gone, or a zombie that nobody here is left to reap.
  auto running = [&] {
    // The third field of this file is the state letter. When the process is gone the file cannot
    // be opened, the reads fail and the result is false.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_text, name, state;
    return static_cast<bool>(stat >> pid_text >> name >> state) && state != "Z";
  };
  // The kill takes effect asynchronously, so this polls for up to about one second (100 times 10
  // ms).
  for (int i = 0; i < 100 && running(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(running());
}

TEST_F(FakeMachine, RemoteConnectionListsAreCheckedButNotForRepeats) {
  // Each machine's console program gives one fixed answer to whatever it is asked.
  for (const char* answer : {"object", "gemini", "twice"}) {
    auto program = dir_.path() / answer;
    // The wrapper drops the arguments it is given and passes its own fixed word, so the real query
    // text does not matter here.
    write_script(program, "#!/bin/sh\nexec '" + (dir_.path() / "remote olva").string() + "' " + answer + "\n");
    remember_remote_runtime(std::string("m-") + answer, program.string());
  }
  EXPECT_EQ(run(read_agent_connections("m-object", {})).error().message, "Could not read agent connections from m-object");
  EXPECT_EQ(run(read_agent_connections("m-gemini", {})).error().message, "Saved accounts are for Claude and Codex");
  // Two entries with the same id are both kept, and looking up a name in that list still fails for
  // the name, not for the repeat.
  EXPECT_EQ(run(read_agent_connections("m-twice", {}))->size(), 2u);
  EXPECT_EQ(run(resolve_agent_connection_id("m-twice", std::nullopt, "nobody")).error().message,
            "No saved account here is called nobody");
  // The space makes the id invalid. Since the machine was never prepared either, the message shows
  // that the id is checked before the machine is looked up.
  Connection spaced{"a b", "", "claude", setup::Subscription{}};
  EXPECT_EQ(run(save_agent_connection_on("unknown-machine", spaced)).error().message, "Invalid agent connection ID");
}

TEST_F(FakeMachine, OlvaAiOffersAndPayersAsAMachineAnswers) {
  auto offer = run(load_model_offer_from("box"));
  ASSERT_TRUE(offer) << offer.error().message;
  EXPECT_EQ(offer->organization.name, "Org");
  // The script joins its second and third arguments, so "--organization ok" selects the answer
  // that ends in a newline. Without "ok" the answer has an "x" after the JSON, which must be
  // refused as trailing text.
  auto payer = run(read_ai_organizations("box", "olva ai --organization ok"));
  ASSERT_TRUE(payer) << payer.error().message;
  EXPECT_TRUE(payer->organizations.empty());
  EXPECT_FALSE(payer->selected);
  auto trailing = run(read_ai_organizations("box", "olva ai --organization"));
  ASSERT_FALSE(trailing);
  EXPECT_TRUE(trailing.error().message.starts_with("Invalid Olva AI organizations from box: ")) << trailing.error().message;
}

class LocalRemoval : public ::testing::Test {
 protected:
  TempDir home_{"olva-removal"};
  ScopedEnv env_{"OLVA_HOME", home_.path().string()};
  base::async::Runtime rt_{2, 2};
};

// Wraps a ready result as a task, so a plain lambda can serve as a `SignOut`. The parameter is by
// value and thus lives in the coroutine's frame.
base::async::Task<base::Result<void>> answer(base::Result<void> result) { co_return result; }

TEST_F(LocalRemoval, ASubscriptionIsSignedOutFirstAndStaysWhenThatFails) {
  ASSERT_TRUE(save_agent_connection({"work", "Work", "claude", setup::Subscription{}}));
  ASSERT_TRUE(save_agent_connection({"prov", "Prov", "codex", setup::Provider{"o", "i", std::nullopt, std::nullopt}}));
  std::vector<std::string> signed_out;
  SignOut refuse = [&](std::string agent, std::string id) {
    signed_out.push_back(agent + "/" + id);
    return answer(base::fail(base::ErrorKind::other, "Signing out on the agent machine timed out"));
  };
  // The refused sign-out has to leave both entries saved. The provider connection is then removed
  // with the same refusing callback, which works because it is not called for that kind:
  // `signed_out` still holds just "claude/work".
  auto kept = rt_.block_on(remove_agent_connection_on(std::nullopt, "work", refuse));
  EXPECT_EQ(kept.error().message, "Signing out on the agent machine timed out");
  EXPECT_EQ(saved_agent_connections()->size(), 2u);
  ASSERT_TRUE(rt_.block_on(remove_agent_connection_on(std::nullopt, "prov", refuse)));
  EXPECT_EQ(signed_out, std::vector<std::string>{"claude/work"});
  ASSERT_TRUE(rt_.block_on(remove_agent_connection_on(std::nullopt, "work", [](auto, auto) { return answer({}); })));
  EXPECT_TRUE(saved_agent_connections()->empty());
}

}  // namespace
}  // namespace olva::core::agents
