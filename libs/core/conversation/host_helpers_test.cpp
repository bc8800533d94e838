/*
 * Exercises the conversation host's small helpers through their visible results: identifiers,
 * sequence numbers and relays, then notice shortening, folder and dropped-path parsing, and the
 * theme token table. Several tests touch state of the whole process: `HOME` is replaced through
 * `ScopedEnv`, one test changes the working directory and puts it back, and the sequence counter
 * keeps running between calls. File checks work inside a `TempDir`, so expected paths are built
 * from its path and not written out.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "base/testing/temp.h"
#include "core/conversation/chosen_folder.h"
#include "core/conversation/dropped_path.h"
#include "core/conversation/host_utilities.h"
#include "core/conversation/notice.h"
#include "core/conversation/theme_tokens.h"

namespace olva::core::conversation {
namespace {

namespace fs = std::filesystem;
using base::testing::ScopedEnv;
using base::testing::TempDir;

TEST(HostUtilities, IdsNumbersAndJoins) {
  auto a = random_hex_id(), b = random_hex_id();
  EXPECT_NE(a, b);
  for (const auto& id : {a, b}) {
    EXPECT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto first = next_sequence_number();
  // The slack of 60'000'000 is 60 000 ms times 1000. The counter gains one per call while the
  // clock gains 1000 per millisecond, so a counter started earlier in this process lags behind
  // `before`; up to a minute of lag passes.
  EXPECT_GE(first, static_cast<std::uint64_t>(before) * 1000 - 60'000'000);  // started at this process's first call
  std::set<std::uint64_t> seen;
  std::vector<std::thread> threads;
  std::mutex mutex;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        auto n = next_sequence_number();
        // The number is drawn before the lock is taken, so the four threads really compete for it.
        // The mutex guards only the set.
        std::lock_guard lock(mutex);
        seen.insert(n);
      }
    });
  // The set is read without the lock below, which is sound only once every thread has ended.
  for (auto& t : threads) t.join();
  // 4 threads times 1000 draws give 4000 distinct values, so none was handed out twice. Together
  // with the lowest and highest value this also proves there is no gap, provided nothing else
  // draws numbers meanwhile.
  EXPECT_EQ(seen.size(), 4000u);
  EXPECT_EQ(*seen.begin(), first + 1);
  EXPECT_EQ(*seen.rbegin(), first + 4000);

  // A text's own trailing line feed is kept, so "b\n" is followed by three line feeds in a row.
  EXPECT_EQ(join_with_blank_lines({"a", "b\n", "c"}), "a\n\nb\n\n\nc");
  EXPECT_EQ(join_with_blank_lines({"one"}), "one");
  EXPECT_EQ(join_with_blank_lines({}), "");

  TempDir dir;
  std::ofstream(dir.path() / "f") << "x";
  fs::create_symlink(dir.path() / "f", dir.path() / "link");
  EXPECT_EQ(keep_if_existing_file(dir.path() / "f"), dir.path() / "f");
  // The link is followed for the check only; the result is the path as given, not the link's
  // target.
  EXPECT_EQ(keep_if_existing_file(dir.path() / "link"), dir.path() / "link");
  EXPECT_FALSE(keep_if_existing_file(dir.path()));
  EXPECT_FALSE(keep_if_existing_file(dir.path() / "missing"));
}

TEST(HostUtilities, ControlRelaysWrapTheirMessagesForTheirPane) {
  namespace protocol = pane::protocol;
  auto app = new_app_control_relay();
  auto browser = new_browser_control_relay();
  EXPECT_TRUE(app.tables->renderers.empty() && app.tables->waiting.empty());
  EXPECT_TRUE(browser.tables->renderers.empty());
  // Making a relay leaves no receiver behind, so the count starts at zero.
  EXPECT_EQ(app.changed->receiver_count(), 0u);
  auto wrapped = app.wrap(protocol::app_control::Channel::Ready{});
  EXPECT_TRUE(std::holds_alternative<protocol::response::AppControl>(wrapped));
  EXPECT_TRUE(std::holds_alternative<protocol::response::BrowserControl>(browser.wrap(protocol::browser_control::Channel::Ready{})));
  // Copies share the tables and their lock.
  auto copy = app;
  {
    std::lock_guard lock(*copy.lock);
    copy.tables->renderers["r1"] = protocol::Renderer{"r1", "Desk", std::nullopt};
  }
  EXPECT_EQ(app.tables->renderers.size(), 1u);
}

TEST(Notice, FitsThreeLinesAndThreeHundredTwentyCharacters) {
  const std::string dots = "\xE2\x80\xA6";
  // 100 + 1 + 100 + 1 + 118 characters: the line feeds count towards the limit, and exactly 320 on
  // three lines still passes unshortened.
  std::string exact = std::string(100, 'a') + "\n" + std::string(100, 'b') + "\n" + std::string(118, 'c');  // 320
  EXPECT_EQ(shorten_notice(exact), (ShortenedNotice{exact, std::nullopt}));
  // A line feed at the end does not open a fourth line.
  EXPECT_EQ(shorten_notice("a\nb\nc\n"), (ShortenedNotice{"a\nb\nc\n", std::nullopt}));
  // The fourth line forces a cut after "c". The shortened text has its CRLF turned into a line
  // feed, while the full text keeps the original bytes.
  EXPECT_EQ(shorten_notice("a\r\nb\nc\nd"), (ShortenedNotice{"a\nb\nc" + dots, "a\r\nb\nc\nd"}));
  EXPECT_EQ(shorten_notice(std::string(321, 'x')), (ShortenedNotice{std::string(320, 'x') + dots, std::string(321, 'x')}));
  std::string emoji;
  // 321 characters of four bytes each show that the limit counts characters, not bytes: 320 * 4 =
  // 1280 bytes survive before the dots.
  for (int i = 0; i < 321; ++i) emoji += "\xF0\x9F\x98\x80";
  auto cut = shorten_notice(emoji);
  EXPECT_EQ(cut.text, emoji.substr(0, 320 * 4) + dots);
  EXPECT_EQ(cut.full_text, emoji);
  EXPECT_EQ(shorten_notice(""), (ShortenedNotice{"", std::nullopt}));

  // The full text has a limit of its own, counted in bytes: of these 10000 the last 8192 are kept,
  // with the dots in front to mark the lost beginning.
  std::string long_notice = "\xC3\xA9" + std::string(9998, 'z');  // 10000 bytes
  auto tail = shorten_notice(long_notice);
  EXPECT_EQ(tail.full_text, dots + std::string(8192, 'z'));
  // A cut inside a character moves past it: fewer than 8192 bytes are kept.
  std::string split = std::string(100, 'q') + "\xF0\x9F\x98\x80" + std::string(8190, 'r');
  // The text has 100 + 4 + 8190 = 8294 bytes, so the last 8192 would start at byte 102, inside the
  // emoji at bytes 100 to 103. The start moves on to byte 104, which leaves 8190.
  EXPECT_EQ(shorten_notice(split).full_text, dots + std::string(8190, 'r'));
}

TEST(ChosenFolder, GivesAnAbsoluteFolderOrSaysWhyNot) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  fs::create_directories(home.path() / "work");
  std::ofstream(home.path() / "file.txt") << "x";
  EXPECT_EQ(check_chosen_folder("~").value(), home.path());
  EXPECT_EQ(check_chosen_folder("~/work").value(), home.path() / "work");
  EXPECT_EQ(check_chosen_folder("~\\work").value(), home.path() / "work");
  EXPECT_EQ(check_chosen_folder("~/file.txt").error().message, "~/file.txt is not a folder");
  EXPECT_EQ(check_chosen_folder("/no/such/place").error().message, "/no/such/place is not a folder");
  // The invalid byte shows up in the message as the replacement character U+FFFD, so the message
  // itself stays valid UTF-8.
  EXPECT_EQ(check_chosen_folder("a\xFF").error().message, "a\xEF\xBF\xBD is not a usable path");
  auto cwd = fs::current_path();
  // Relative names resolve against the working directory of the process. It is put back before the
  // results are unwrapped, so a failing check does not leave later tests in the temporary folder.
  fs::current_path(home.path());
  auto relative = check_chosen_folder("work");
  // A tilde stands for the home folder only alone or before a separator; "~x" is an ordinary name.
  fs::create_directories(home.path() / "~x");
  auto tilde_name = check_chosen_folder("~x");
  fs::current_path(cwd);
  EXPECT_EQ(relative.value(), home.path() / "work");
  EXPECT_EQ(tilde_name.value(), home.path() / "~x");
  // Root passes permission checks regardless of the mode bits, so the closed folder could not be
  // refused there.
  if (::geteuid() != 0) {
    fs::create_directories(home.path() / "closed");
    fs::permissions(home.path() / "closed", fs::perms::none);
    auto closed = check_chosen_folder((home.path() / "closed").string());
    // Access comes back before the check, because a folder without permissions cannot be listed
    // when the temporary tree is removed.
    fs::permissions(home.path() / "closed", fs::perms::owner_all);
    EXPECT_EQ(closed.error().message, "This account cannot open " + (home.path() / "closed").string());
  }
}

TEST(DroppedPath, FileUrlsQuotesAndHome) {
  ScopedEnv env("HOME", "/home/me");
  // Malformed escapes such as "%zz" or a final "%4" stay as typed, and a host other than localhost
  // leaves the whole text alone. Quotes come off before the tilde is expanded, as "'~/q'" shows,
  // and trailing commas and semicolons are dropped even if nothing remains.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"file:///tmp/a%20b.txt", "/tmp/a b.txt"},
      {"file://localhost/tmp/x", "/tmp/x"},
      {"file:///tmp/%C3%A9t%C3%A9.md", "/tmp/\xC3\xA9t\xC3\xA9.md"},
      {"file:///tmp/100%zz%4", "/tmp/100%zz%4"},
      {"file:///tmp/%\xC3\xA9", "/tmp/%\xC3\xA9"},
      {"file://host/share", "file://host/share"},
      {"file://localhost", "file://localhost"},
      {"'/tmp/my file.txt'", "/tmp/my file.txt"},
      {"\"/tmp/it's.txt\"", "/tmp/it's.txt"},
      {"/tmp/a.txt,;,", "/tmp/a.txt"},
      {",;;", ""},
      {"~/notes/a.md", "/home/me/notes/a.md"},
      {"~", "/home/me"},
      {"~other/a.md", "~other/a.md"},
      {"'~/q'", "/home/me/q"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_from_dropped_text(c.in), c.out) << c.in;
}

TEST(ThemeTokens, TheNamesAreExact) {
  // The count together with the first and last name makes an added or removed token fail here,
  // even one not listed below.
  EXPECT_EQ(theme_color_tokens.size(), 37u);
  EXPECT_EQ(theme_color_tokens.front(), "background");
  EXPECT_EQ(theme_color_tokens.back(), "term-bright-white");
  for (const char* name : {"term-bright-white", "warning-foreground", "brand-peak", "idle", "done"})
    EXPECT_TRUE(is_theme_color_token(name)) << name;
  // Matching is exact: another case, a mere prefix such as "brand", a leading space and the empty
  // name are all refused.
  for (const char* name : {"Background", "term-grey", "brand", " background", ""})
    EXPECT_FALSE(is_theme_color_token(name)) << name;
}

}  // namespace
}  // namespace olva::core::conversation
