#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/conversation/chat_shell.h"

namespace olva::core::conversation {
namespace {

TEST(ChatShell, PreparedRuns) {
  EXPECT_EQ(prepare_chat_shell_command("  \t ", std::nullopt, std::nullopt).error().message,
            "there is no command to run");
  EXPECT_EQ(remote_shell_line("ls -la", "/srv/my app"), "cd -- '/srv/my app' && exec \"${SHELL:-/bin/sh}\" -c 'ls -la'");
  EXPECT_EQ(remote_shell_line("ls", std::nullopt), "cd && exec \"${SHELL:-/bin/sh}\" -c ls");
  auto remote = prepare_chat_shell_command(" uptime ", std::nullopt, "me@box");
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->program, "ssh");
  ASSERT_GE(remote->arguments.size(), 3u);
  EXPECT_EQ(remote->arguments[remote->arguments.size() - 3], "--");
  EXPECT_EQ(remote->arguments[remote->arguments.size() - 2], "me@box");
  EXPECT_FALSE(remote->working_folder);
  EXPECT_EQ(prepare_chat_shell_command("ls", std::nullopt, "wexel:box").error().message,
            "Reconnect to this machine before running shell commands.");
  EXPECT_FALSE(prepare_chat_shell_command("ls", std::nullopt, "-oProxyCommand=x"));
  auto local = prepare_chat_shell_command("echo hi", "/tmp", std::nullopt);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->arguments, (std::vector<std::string>{"-c", "echo hi"}));
  EXPECT_EQ(local->working_folder, "/tmp");
}

}  // namespace
}  // namespace olva::core::conversation
