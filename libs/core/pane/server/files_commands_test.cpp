#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "base/testing/temp.h"
#include "core/pane/server/files_commands.h"

namespace olva::core::pane {
namespace {

namespace fb = protocol::file_body;

protocol::FilePreview text_file(std::string path, std::string text) {
  protocol::FilePreview p;
  p.path = std::move(path);
  p.name = "x";
  p.body = fb::Text{std::move(text)};
  return p;
}

TEST(ScriptRuns, TheShellComesFromTheFirstLineOrTheExtension) {
  struct Case {
    std::string path;
    std::string text;
    std::optional<std::string> command;
  } cases[] = {
      {"a.sh", "#!/usr/bin/env bash\necho", "'bash' '/w/a.sh'"},
      {"a.sh", "#!/usr/bin/env -S bash -e\r\necho", "'bash' '-e' '/w/a.sh'"},
      {"s/a", "#!/bin/sh\n", "'/bin/sh' '/w/s/a'"},
      {"a.sh", "#!/usr/local/bin/mytool\n", std::nullopt},
      {"a.sh", "#!\n", std::nullopt},
      {"a.sh", "#!/usr/bin/env\n", std::nullopt},
      {"deploy.PS1", "Write-Host hi", "'pwsh' '-File' '/w/deploy.PS1'"},
      {"tool.command", "echo", "'sh' '/w/tool.command'"},
      {"notes.txt", "echo", std::nullopt},
      {".bashrc", "echo", std::nullopt},
      {"it's.sh", "echo", "'sh' '/w/it'\\''s.sh'"},
      {"z.sh", std::string("echo \0", 6), std::nullopt},
  };
  for (const auto& c : cases) {
    auto run = prepare_script_run("/w", text_file(c.path, c.text));
    ASSERT_EQ(run.has_value(), c.command.has_value()) << c.path << ": " << c.text;
    if (!run) continue;
    EXPECT_EQ(run->command, *c.command);
    EXPECT_EQ(run->text, c.text);
  }
  auto run = prepare_script_run("/w", text_file("s/a.sh", "echo"));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->folder, "/w/s");
  EXPECT_EQ(run->path, "s/a.sh");
  EXPECT_FALSE(prepare_script_run("w", text_file("a.sh", "echo")));  // a relative root
  auto linked = text_file("a.sh", "echo");
  linked.external_target = "/elsewhere/a.sh";
  EXPECT_FALSE(prepare_script_run("/w", linked));
}

TEST(ScriptRuns, TheTerminalSaysWhatRunsAndKeepsAShellOpen) {
  ScriptRun run{"/w", "a.sh", "/w/it's", "'sh' '/w/it'\\''s/a.sh'", "echo"};
  std::string script = script_terminal_command(run);
  EXPECT_NE(script.find("'/w/it'\\''s'"), std::string::npos) << script;
  EXPECT_NE(script.find("\n'sh' '/w/it'\\''s/a.sh'\n"), std::string::npos) << script;
  EXPECT_NE(script.find("Script exited with status"), std::string::npos);
  EXPECT_TRUE(script.ends_with("exec \"${SHELL:-/bin/sh}\"\n"));

  // Run by a real sh: the header, the command's output and its status, then the person's shell.
  base::testing::TempDir dir;
  ScriptRun real{"/w", "a.sh", dir.path().string(), "'sh' '-c' 'echo ran; exit 3'", ""};
  std::ofstream(dir.file("run")) << script_terminal_command(real);
  std::string command = "cd " + dir.path().string() + " && SHELL=/bin/echo sh run";
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(command.c_str(), "r"), ::pclose);
  ASSERT_TRUE(p);
  std::string out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p.get())) out.append(buf, n);
  EXPECT_NE(out.find("Working folder: " + dir.path().string() + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Command: 'sh' '-c' 'echo ran; exit 3'\n\nran\n\nScript exited with status 3\n"), std::string::npos) << out;
  EXPECT_TRUE(out.starts_with("Machine: ")) << out;
}

}  // namespace
}  // namespace olva::core::pane
