/*
 * Runs desktop requests against real child processes and checks the text they come back as. The
 * parser is fed outputs made by hand, while the other tests block a Runtime on each request and
 * use small shell commands, or a script named ssh placed first on PATH, where a real machine would
 * be. PATH belongs to the whole process, so the ssh test puts it back as soon as its request
 * returns.
 */
#include "core/desktop/remote_desktop.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/json/record.h"

namespace olva::core::desktop {
namespace {

// Flattens both outcomes into one string, so a table row can expect a JSON status or a failure in
// the same field.
std::string said(const base::Result<core::pane::protocol::DesktopStatus>& status) {
  return status ? base::json::write(*status) : "error: " + status.error().message;
}

// The second row shows that the writer sets the field order: port comes first in the input and
// state first in the result. Port 70000 is above 65535, the highest there is. The last row fails
// although its output is a valid status, because a command without an exit code did not finish by
// itself.
TEST(RemoteDesktop, ReadsTheStatusACommandPrints) {
  struct Case {
    CommandOutput output;
    const char* said;
  } cases[] = {
      {{"{\"state\":\"running\",\"port\":5901}\n", "", 0}, R"({"state":"running","port":5901})"},
      {{"{\"port\":1,\"state\":\"running\"}", "", 0}, R"({"state":"running","port":1})"},
      {{"{\"state\":\"running\",\"port\":70000}", "", 0}, "error: The machine returned an invalid desktop status"},
      {{"{\"state\":\"stopped\"} {\"state\":\"stopped\"}", "", 0}, "error: The machine returned an invalid desktop status"},
      {{"", "  no display\n", 1}, "error: Desktop request failed: no display"},
      {{"{\"state\":\"stopped\"}", "", std::nullopt}, "error: Desktop request failed: "},
  };
  for (const auto& c : cases) {
    std::string got = said(parse_desktop_status(c.output));
    // Only the beginning is compared, since the reader's own error text follows the fixed
    // sentence.
    std::string want = c.said;
    EXPECT_EQ(got.substr(0, want.size()), want) << c.output.stdout_text;
  }
}

TEST(RemoteDesktop, RunsTheCommandHereOrRefusesTheDestination) {
  base::async::Runtime runtime(2);
  // This computer has no olva-desktop: the command line answers for it, whatever the action.
  for (auto action : {DesktopAction::status, DesktopAction::start, DesktopAction::password})
    EXPECT_EQ(said(runtime.block_on(request_desktop_action(std::nullopt, action))), R"({"state":"unsupported"})");
  // Without the refusal, ssh would take the first of these as an option, not as a host.
  for (const char* destination : {"-oProxyCommand=x", "", "host\x01", "wexel:box"}) {
    auto run = runtime.block_on(run_desktop_command(std::string(destination), "true", ""));
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message, std::string_view(destination).starts_with("wexel:")
                                       ? "Reconnect to this machine before opening its desktop."
                                       : "Invalid SSH destination.");
  }
  // The input reaches the command; its output and exit code come back.
  auto echoed = runtime.block_on(run_desktop_command(std::nullopt, "cat; echo oops >&2; exit 3", "secret"));
  // Exit code 3 still makes a successful run: only parse_desktop_status treats a nonzero code as a
  // failure.
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->stdout_text, "secret");
  EXPECT_EQ(echoed->stderr_text, "oops\n");
  EXPECT_EQ(echoed->exit_code, 3);
}

TEST(RemoteDesktop, GoesToAMachineThroughSshWithTheMachineConnectionsOptions) {
  // A stand-in ssh on PATH prints the arguments it was given.
  char folder[] = "/tmp/olva-desktop-ssh-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  std::string ssh = std::string(folder) + "/ssh";
  // The arguments go to standard error and the script fails, because a failed request carries
  // standard error in its message; that is how they reach the checks below.
  std::ofstream(ssh) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >&2; done\nexit 5\n";
  std::filesystem::permissions(ssh, std::filesystem::perms::owner_all);
  std::string path = std::getenv("PATH");
  setenv("PATH", (std::string(folder) + ":" + path).c_str(), 1);
  base::async::Runtime runtime(2);
  // Subscribed before the request, as a name announced with nobody following is dropped.
  auto followed = subscribe_machine_changes();
  auto failed = runtime.block_on(request_desktop_action(std::string("box.example"), DesktopAction::status, true));
  setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(failed);
  std::string said = failed.error().message;
  EXPECT_TRUE(said.starts_with("Desktop request failed: -o\nBatchMode=yes\n-o\nStrictHostKeyChecking=yes\n-o\n"
                               "ConnectTimeout=5\n-o\nServerAliveInterval=30\n-o\nControlPath="))
      << said;
  // The "--" ends ssh's options, so the word after it can only be the host.
  EXPECT_NE(said.find("\n--\nbox.example\nexec /bin/sh -c 'if command -v olva-desktop"), std::string::npos) << said;
  // A failed action still names its machine on the machine-change channel.
  auto named = followed.try_recv();
  ASSERT_TRUE(named);
  EXPECT_EQ(*named, std::optional<std::string>("box.example"));
  std::filesystem::remove_all(folder);
}

TEST(RemoteDesktop, KillsACommandPastItsLimit) {
  base::async::Runtime runtime(2);
  char folder[] = "/tmp/olva-desktop-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  std::string pid_file = std::string(folder) + "/pid";
  // The shell leaves sleep in the background and records its pid, so killing the shell alone would
  // let the sleeper live on past the 300 ms limit.
  auto run = runtime.block_on(
      run_desktop_command(std::nullopt, "sleep 30 & echo $! > " + pid_file + "; wait", "", std::chrono::milliseconds(300)));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message, "Desktop request timed out. Check its status before retrying.");
  std::ifstream in(pid_file);
  pid_t sleeper = 0;
  in >> sleeper;
  ASSERT_GT(sleeper, 0);
  // The sleeper was in the command's process group, which was killed with it.
  bool gone = false;
  // Waits at most about a second, 100 rounds of 10 ms.
  for (int i = 0; i < 100 && !gone; ++i) {
    // Gone, or a zombie left for its new parent to reap.
    std::ifstream stat("/proc/" + std::to_string(sleeper) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    // The state letter stands two characters after the last ')', as the program name in
    // parentheses may itself hold one: in "42 (sleep) Z" the parenthesis is at 9 and the Z at 11.
    gone = text.empty() || (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z');
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace olva::core::desktop
