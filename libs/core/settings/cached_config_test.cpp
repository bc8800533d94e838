/*
 * Tests the cached loading of the settings text and the parsing of that text into settings. The
 * fixture points XDG_CONFIG_HOME at a temporary folder, so the code under test finds the test's
 * own file through its normal path lookup. The process-wide cache outlives each test; the tests
 * that use it start clean because a different folder means a different path, which empties the
 * cache. The test of the checked load passes a cache of its own instead, so it can look inside it.
 */
#include "core/settings/cached_config.h"
#include "core/settings/user_settings.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "base/testing/temp.h"

namespace olva::core {
namespace {

namespace fs = std::filesystem;

/// A private XDG_CONFIG_HOME holding olva/config.toml.
class CachedConfig : public ::testing::Test {
 protected:
  // The stream is a temporary that closes at the end of its statement, so the text is in the file
  // before the next read.
  void write(const std::string& text) {
    fs::create_directories(file_.parent_path());
    std::ofstream(file_, std::ios::trunc) << text;
  }
  // Must stay ahead of the two members below, whose initialisers read its path. Destruction runs
  // in reverse, so the folder outlives the environment override.
  base::testing::TempDir dir_;
  base::testing::ScopedEnv xdg_{"XDG_CONFIG_HOME", dir_.path().string()};
  fs::path file_ = dir_.path() / "olva" / "config.toml";
};

TEST_F(CachedConfig, NoFileIsTheEmptyText) {
  EXPECT_EQ(user_config_path(), file_);
  EXPECT_EQ(cached_config_text(), "");
}

TEST_F(CachedConfig, KeepsTheLastGoodTextWhileTheFileIsBrokenOrUnreadable) {
  const std::string good = "[machines]\nwarnings = false\n";
  write(good);
  EXPECT_EQ(cached_config_text(), good);

  struct Bad {
    std::string text;
    const char* why;
  } bad[] = {
      {"[machines\nwarnings = ", "not TOML"},
      {"[machines]\nwarnings = \"no\"\n", "a setting of the wrong type"},
      {"[agent_defaults]\nclaude = 3\n", "agent defaults that are no table"},
      {"[keys]\nquit = 1\nsave = true\n", "two key binding problems"},
  };
  // Each text replaces the whole file, yet the expected answer remains the good text from before
  // the loop.
  for (const auto& b : bad) {
    write(b.text);
    EXPECT_EQ(cached_config_text(), good) << b.why;
  }
  // A text that is no TOML is a parse error; a setting of the wrong type is refused input.
  EXPECT_EQ(check_settings_values(bad[0].text).error().kind, base::ErrorKind::parse);
  EXPECT_EQ(check_settings_values(bad[1].text).error().kind, base::ErrorKind::invalid_input);
  EXPECT_EQ(check_agent_defaults(bad[2].text).error().message, "agent_defaults.claude must be a table");

  fs::permissions(file_, fs::perms::none);
  if (::access(file_.c_str(), R_OK) != 0) {  // root reads it anyway
    EXPECT_EQ(cached_config_text(), good) << "unreadable";
  }
  // The file must be writable again, or the next write() would fail silently and leave the old
  // content in place.
  fs::permissions(file_, fs::perms::owner_read | fs::perms::owner_write);

  const std::string next = "[keys]\nquit = \"ctrl-q\"\n";
  // A later text that passes takes over, so earlier failures do not pin the cache to the old one.
  write(next);
  EXPECT_EQ(cached_config_text(), next);
}

TEST_F(CachedConfig, AFileThatFailsFirstGivesTheEmptyText) {
  // TOML needs a key before the equals sign, so this does not parse, and there is no earlier good
  // text to fall back on.
  write("= nonsense");
  EXPECT_EQ(cached_config_text(), "");
}

TEST_F(CachedConfig, AnotherFileStartsAnEmptyCache) {
  write("[machines]\nwarnings = true\n");
  EXPECT_EQ(cached_config_text(), "[machines]\nwarnings = true\n");
  base::testing::TempDir other;
  // Overrides the fixture's value for the rest of this test. write() still targets the first
  // folder, which is why the second file is created by hand.
  base::testing::ScopedEnv moved{"XDG_CONFIG_HOME", other.path().string()};
  fs::create_directories(other.path() / "olva");
  std::ofstream(other.path() / "olva" / "config.toml") << "broken = [";
  EXPECT_EQ(cached_config_text(), "");  // nothing of the first file carries over
}

TEST_F(CachedConfig, AnEmptyXdgConfigHomeMeansTheHomeConfigFolder) {
  // An empty variable is still a set one, so this differs from removing it. HOME is set as well to
  // make the fallback path predictable.
  base::testing::ScopedEnv empty{"XDG_CONFIG_HOME", ""};
  base::testing::ScopedEnv home{"HOME", dir_.path().string()};
  EXPECT_EQ(user_config_path(), dir_.path() / ".config" / "olva" / "config.toml");
}

TEST_F(CachedConfig, CheckedLoadReportsWhyAndSkipsChecksForTheKnownText) {
  int checked = 0;
  // `agent_defaults` is left unset, so the loads below also cover a check that is skipped.
  ConfigChecks checks;
  checks.settings_values = [&](const std::string& t) -> base::Result<void> {
    ++checked;
    if (t.find("bad") != std::string::npos) return base::fail(base::ErrorKind::invalid_input, "must be a string");
    return {};
  };
  checks.key_bindings = [](const std::string& t) -> std::vector<std::string> {
    if (t.find("keys") == std::string::npos) return {};
    return {"unknown action `fly`", "ctrl-x is bound twice"};
  };
  ConfigCache cache;
  write("ok");
  EXPECT_EQ(load_checked_config(cache, file_, checks), "ok");
  EXPECT_EQ(load_checked_config(cache, file_, checks), "ok");
  EXPECT_EQ(checked, 1);  // an unchanged text is not checked again

  write("bad");
  EXPECT_EQ(load_checked_config(cache, file_, checks).error().to_string(), file_.string() + ": must be a string");
  // This text passes the first check because it lacks "bad", and so reaches the key binding check.
  // That message carries no path, unlike the one above.
  write("keys");
  EXPECT_EQ(load_checked_config(cache, file_, checks).error().message, "unknown action `fly`\nctrl-x is bound twice");
  // Neither refused text replaced the remembered one.
  EXPECT_EQ(cache.last_good, "ok");

  fs::remove(file_);
  fs::create_directory(file_);  // a folder where the file should be cannot be read
  auto failed = load_checked_config(cache, file_, checks);
  // Stops the test here on an unexpected success, since there would be no error to read below.
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with(file_.string() + ": ")) << failed.error().message;
}

// The rows cover absent, valid and mistyped values, then whole sections that are numbers. In the
// last row the unclosed header spoils the parse, so its `browser_automation = true` has no effect.
TEST(UserSettingsText, ReadsItsSettingsAndKeepsTheDefaultsForWhatIsMissingOrMistyped) {
  struct Case {
    const char* text;
    bool warnings;
    bool browser_automation;
  } cases[] = {
      {"", true, false},
      {"[machines]\nwarnings = false\n[tools]\nbrowser_automation = true\n", false, true},
      {"[machines]\nwarnings = true\n", true, false},
      {"[machines]\nwarnings = \"no\"\n[tools]\nbrowser_automation = \"yes\"\n", true, false},
      {"machines = 3\ntools = 1\n", true, false},
      {"[tools\nbrowser_automation = true", true, false},
  };
  for (const auto& c : cases) {
    auto settings = parse_settings_text(c.text);
    EXPECT_EQ(settings.machine_warnings, c.warnings) << c.text;
    EXPECT_EQ(settings.tools_browser_automation, c.browser_automation) << c.text;
  }
}

}  // namespace
}  // namespace olva::core
