/*
 * Checks the fixed message texts and which saved sessions yield an account e-mail, with a
 * temporary directory standing as the profile.
 */
#include "client/messages.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "client/test_support/service_peer.h"

namespace olva::client {
namespace {

TEST(Messages, Texts) {
  EXPECT_EQ(invalid_new_pane_message(), "panes.new must be one of chat, files, terminal, browser, machine, desktop");
  EXPECT_EQ(auth_settings_error("grafana", "missing field `x`"), "modules/olva/auth.json: grafana: missing field `x`");
  EXPECT_EQ(backup_destinations_error("oops"), "Could not read backup destinations: oops");
}

TEST(Messages, SavedAccountEmailOnlyForAFullDevice) {
  test::TempDir tmp;
  // The directory is still empty here, which covers a profile without any session.
  EXPECT_FALSE(saved_account_email(tmp.path()));
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"email":"ada@example.test","reach":"full","token":"t"})", "ada@example.test"},
      {R"({"email":"ada@example.test","reach":"credential"})", std::nullopt},
      {R"({"email":"ada@example.test","reach":"scoped"})", std::nullopt},
      {R"({"email":"ada@exa)", std::nullopt},
  };
  // Each case overwrites the same session.json. The e-mail is present in the first three, so reach
  // alone decides between them; the last is JSON cut off mid-string.
  for (const auto& [text, want] : cases) {
    ASSERT_TRUE(base::write_file_atomic(tmp.path() / "session.json", text));
    EXPECT_EQ(saved_account_email(tmp.path()), want) << text;
  }
}

}  // namespace
}  // namespace olva::client
