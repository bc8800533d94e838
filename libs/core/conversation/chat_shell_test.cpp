/*
 * Checks how a chat's shell command or code block becomes a program, its arguments and a working
 * folder, both on this computer and on a machine reached through ssh. The first three tests
 * compare the prepared values and the refusal messages. The last one passes the remote command
 * line to a real /bin/sh, because only a shell can show that its quoting holds. Temporary folders
 * stand in for the places where programs are looked up.
 */
#include <gtest/gtest.h>
#include <stdio.h>

#include <filesystem>
#include <fstream>

#include <string>
#include <vector>

#include "base/testing/temp.h"
#include "core/conversation/chat_shell.h"

namespace olva::core::conversation {
namespace {

TEST(ChatShell, PreparedRuns) {
  EXPECT_EQ(prepare_chat_shell_command("  \t ", std::nullopt, std::nullopt).error().message,
            "there is no command to run");
  // Folder and command are each quoted as one word, and "--" keeps cd from reading a folder with a
  // leading dash as an option. Without a folder, the plain cd below goes to the home folder.
  EXPECT_EQ(remote_shell_line("ls -la", "/srv/my app"), "cd -- '/srv/my app' && exec \"${SHELL:-/bin/sh}\" -c 'ls -la'");
  EXPECT_EQ(remote_shell_line("ls", std::nullopt), "cd && exec \"${SHELL:-/bin/sh}\" -c ls");
  auto remote = prepare_chat_shell_command(" uptime ", std::nullopt, "me@box");
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->program, "ssh");
  ASSERT_GE(remote->arguments.size(), 3u);
  // With "--" third from the end and the destination second, exactly one argument is left after
  // them for the remote command.
  EXPECT_EQ(remote->arguments[remote->arguments.size() - 3], "--");
  EXPECT_EQ(remote->arguments[remote->arguments.size() - 2], "me@box");
  EXPECT_FALSE(remote->working_folder);
  EXPECT_EQ(prepare_chat_shell_command("ls", std::nullopt, "wexel:box").error().message,
            "Reconnect to this machine before running shell commands.");
  // ssh would read a destination with a leading dash as an option, so it has to be refused.
  EXPECT_FALSE(prepare_chat_shell_command("ls", std::nullopt, "-oProxyCommand=x"));
  auto local = prepare_chat_shell_command("echo hi", "/tmp", std::nullopt);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->arguments, (std::vector<std::string>{"-c", "echo hi"}));
  EXPECT_EQ(local->working_folder, "/tmp");
}

TEST(ChatShell, ShellArgumentsByName) {
  EXPECT_EQ(shell_arguments("fish", "ls"), (std::vector<std::string>{"--no-config", "-c", "ls"}));
  EXPECT_EQ(shell_arguments("Fish", "ls"), (std::vector<std::string>{"-c", "ls"}));
  EXPECT_EQ(shell_arguments("nu", "ls"), (std::vector<std::string>{"--no-config-file", "-c", "ls"}));
  // PowerShell's -EncodedCommand takes base64 over UTF-16LE, so the é does not depend on quoting
  // or on a code page.
  EXPECT_EQ(shell_arguments("pwsh", "ls é"), (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-EncodedCommand", "bABzACAA6QA="}));
  for (auto [tag, shell] : std::vector<std::pair<std::string, std::string>>{
           {" Bash ", "bash"}, {"PowerShell", "pwsh"}, {"PS1", "pwsh"}, {"nushell", "nu"}, {"shell", "sh"}})
    EXPECT_EQ(code_block_shell(tag), shell) << tag;
  EXPECT_EQ(code_block_shell("python"), std::nullopt);
  EXPECT_EQ(code_block_shell(""), std::nullopt);
}

TEST(ChatShell, CodeBlocksAndWhereTheyRun) {
  const ChatPlace here{"/work", std::nullopt, std::nullopt};
  EXPECT_EQ(code_block_run("python", "ls", here, {}).error().message, "This code block is not a supported shell command");
  EXPECT_EQ(code_block_run("sh", " \n\t\n", here, {}).error().message, "This code block does not contain a runnable command");
  // The explicit length of 3 keeps the NUL inside the string; a program argument would end at it.
  EXPECT_EQ(code_block_run("sh", std::string("ls\0", 3), here, {}).error().message,
            "This code block does not contain a runnable command");
  olva::base::testing::TempDir dir;
  auto none = code_block_run("zsh", "ls", here, {dir.path().string()});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->working_folder, "/work");
  EXPECT_TRUE(none->program == "zsh" || none->program.ends_with("/zsh"));
  // A folder of the shell's name is no program; a file is.
  std::filesystem::create_directory(dir.path() / "pwsh");
  std::ofstream(dir.path() / "powershell") << "";
  EXPECT_EQ(find_shell_program("pwsh", {dir.path().string()}), (dir.path() / "powershell").string());
  // The last field has two levels of empty: nullopt means that no folder was reported and is
  // refused, while the engaged but empty optional in home below is accepted.
  const ChatPlace unreported{"/work", "me@box", std::nullopt};
  EXPECT_EQ(code_block_run("sh", "ls", unreported, {}).error().message,
            "This remote chat does not report its working directory. Reopen it before running commands.");
  const ChatPlace home{"/work", "me@box", std::optional<std::string>()};
  auto remote = code_block_run("bash", "ls", home, {});
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->program, "ssh");
  EXPECT_FALSE(code_block_run("sh", "ls", ChatPlace{"/w", "wexel:box", std::optional<std::string>()}, {}));
}

// The remote command, run by a real /bin/sh here: the folder and every argument arrive unchanged.
TEST(ChatShell, RemoteCommandRunsWhateverTheWordsHold) {
  olva::base::testing::TempDir dir;
  const auto folder = dir.path() / "it's here";
  std::filesystem::create_directory(folder);
  auto run_remote = [](const PreparedRun& run) {
    std::string quoted = "'";
    // Nothing can be escaped inside single quotes, so each quote closes the string, adds \' and
    // opens it again: it's becomes 'it'\''s'.
    for (char c : run.arguments.back()) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    FILE* p = ::popen(("/bin/sh -c " + quoted + "'").c_str(), "r");
    std::string out;
    char buf[512];
    while (p && std::fread(buf, 1, 1, p) == 1) out.push_back(buf[0]);
    if (p) ::pclose(p);
    return out;
  };
  auto run = remote_shell_command("printf", {"%s|", "a b", "it's", "$HOME", ""}, folder.string(), "me@box");
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->arguments.back().starts_with("exec /bin/sh -c 'eval \"$(printf %s ")) << run->arguments.back();
  // printf reuses its format for each argument, so four arguments give four bars, the empty last
  // one a bar with nothing before it.
  EXPECT_EQ(run_remote(*run), "a b|it's|$HOME||");
  auto where = remote_shell_command("pwd", {}, folder.string(), "me@box");
  ASSERT_TRUE(where);
  EXPECT_EQ(run_remote(*where), folder.string() + "\n");
}

}  // namespace
}  // namespace olva::core::conversation
