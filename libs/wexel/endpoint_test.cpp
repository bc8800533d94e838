/*
 * Checks how session names are cleaned or refused, which source wins for the socket path, how the
 * config text is read and where an over-long path is bound. The path tests steer the code through
 * ScopedEnv objects, so an expectation depends on the ones alive at that point.
 */
#include "wexel/endpoint.h"

#include "base/local_endpoint.h"
#include "base/testing/temp.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace olva::wexel {
namespace {

using base::testing::ScopedEnv;

TEST(WexelEndpoint, SessionNames) {
  // "..." passes because only one and two dots are refused. "café" passes because its last letter
  // is C3 A9, while C2 85 in the last row is a control character.
  struct Case {
    const char* raw;
    const char* name;  // nullptr: refused
  } cases[] = {
      {"", "default"},       {"   ", "default"}, {" work ", "work"}, {"...", "..."}, {"a.b", "a.b"},
      {"café", "café"},      {".", nullptr},     {"..", nullptr},    {"a/b", nullptr}, {"a\\b", nullptr},
      {"a:b", nullptr},      {"a*", nullptr},    {"a?", nullptr},    {"a\"b", nullptr}, {"<a>", nullptr},
      {"a|b", nullptr},      {"a\tb", nullptr},  {"a\x7f", nullptr}, {"a\xc2\x85", nullptr},
  };
  for (auto& c : cases) {
    auto r = session_name(c.raw);
    if (c.name) {
      ASSERT_TRUE(r.has_value()) << c.raw;
      EXPECT_EQ(*r, c.name);
    } else {
      ASSERT_FALSE(r.has_value()) << c.raw;
      EXPECT_NE(r.error().message.find("cannot be a folder name"), std::string::npos);
    }
  }
  // The message quotes the name with escapes, so the tab appears as a backslash and a `t`.
  EXPECT_EQ(session_name("a\tb").error().message, "the core session \"a\\tb\" cannot be a folder name");
}

TEST(WexelEndpoint, SocketVariableThenConfigThenDefault) {
  // The config folder is meant not to exist, so the default path is reached. The space and the
  // hyphen of `USER` drop out of the file name.
  ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/77"), config("XDG_CONFIG_HOME", "/nonexistent-config-folder"),
      user("USER", "Jane Doe-1");
  {
    ScopedEnv socket("WX_SOCKET", std::nullopt);
    EXPECT_EQ(core_endpoint("work").value(), "/run/user/77/olva/wexel-core-JaneDoe1-work.sock");
    EXPECT_EQ(core_endpoint("").value(), "/run/user/77/olva/wexel-core-JaneDoe1-default.sock");
  }
  {
    ScopedEnv socket("WX_SOCKET", "");
    EXPECT_EQ(core_endpoint("work").value(), "/run/user/77/olva/wexel-core-JaneDoe1-work.sock");
  }
  ScopedEnv socket("WX_SOCKET", "/elsewhere/core.sock");
  EXPECT_EQ(core_endpoint("work").value(), "/elsewhere/core.sock");
  EXPECT_FALSE(core_endpoint("..").has_value());  // a bad name is refused whatever the socket
}

TEST(WexelEndpoint, ConfigSocketKey) {
  EXPECT_EQ(socket_from_config("socket = \"/a/b.sock\"\n"), "/a/b.sock");
  // Comments and other keys before the setting are skipped, single quotes work, and a comment may
  // follow the value.
  EXPECT_EQ(socket_from_config("# c\nother = 1\nsocket='/x' # note\n"), "/x");
  EXPECT_EQ(socket_from_config("[table]\nsocket = \"/a\"\n"), "");
  // A value without quotes is no setting; this one already fails the two-character minimum.
  EXPECT_EQ(socket_from_config("socket = 5\n"), "");
  EXPECT_EQ(socket_from_config("socket = \"/a\"\nsocket = \"/b\"\n"), "");
  EXPECT_EQ(socket_from_config("socket = \"/a"), "");
}

TEST(WexelEndpoint, LongPathsBindAtAHashedName) {
  ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/77");
  std::string short_path = "/tmp/" + std::string(98, 's') + ".sock";  // 108 bytes would not fit
  ASSERT_EQ(short_path.size(), 108u);
  // Dropping the leading slash leaves 107 bytes, the longest path that is used unchanged.
  std::string fits = short_path.substr(1);
  EXPECT_EQ(*base::pipe_name_for_path(fits), fits);
  auto bound = *base::pipe_name_for_path(short_path);
  EXPECT_EQ(bound.parent_path(), "/run/user/77/olva");
  // 32 hex digits plus the five characters of ".sock".
  EXPECT_EQ(bound.filename().string().size(), 32u + 5);
}

}  // namespace
}  // namespace olva::wexel
