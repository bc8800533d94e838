/*
 * Checks the command, folder and text that prepare_script_run derives from previews built in
 * memory under the root "/w", and which previews it must refuse.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "base/testing/temp.h"
#include "core/pane/server/files_commands.h"

namespace olva::core::pane {
namespace {

namespace fb = protocol::file_body;

// The name is "x" for every preview, so an extension can only be found through the path.
protocol::FilePreview text_file(std::string path, std::string text) {
  protocol::FilePreview p;
  p.path = std::move(path);
  p.name = "x";
  p.body = fb::Text{std::move(text)};
  return p;
}

TEST(ScriptRuns, TheShellComesFromTheFirstLineOrTheExtension) {
  // No command means the file must be refused. An unknown interpreter beats the extension: "a.sh"
  // starting with "#!/usr/local/bin/mytool" gives none, not 'sh'. The last case passes length 6
  // because a bare literal would end before its NUL byte.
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
    // Stops on a mismatch, so `*c.command` below is read only when it holds a value.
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
  // Only this target sets the preview apart from a plain "a.sh" that would run.
  linked.external_target = "/elsewhere/a.sh";
  EXPECT_FALSE(prepare_script_run("/w", linked));
}

}  // namespace
}  // namespace olva::core::pane
