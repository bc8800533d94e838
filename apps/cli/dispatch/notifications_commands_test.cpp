#include "cli/dispatch/notifications_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "base/paths.h"
#include "base/testing/temp.h"

namespace olva::cli::dispatch {
namespace {

namespace fs = std::filesystem;
using base::testing::ScopedEnv;
using base::testing::TempDir;

// Writes the systemd unit the real manager would write, but never enables or starts it.
class UnitFileOnly final : public core::pane::UserServiceManager {
 public:
  // The flag becomes the result of every install, so a case can play a machine where user services
  // end at logout.
  explicit UnitFileOnly(bool stops_at_logout) : stops_at_logout_(stops_at_logout) {}
  core::pane::ServiceStarted install_user_service(const core::pane::UserService& service) override {
    services.push_back(service);
    // The unit goes beside the program's own config folder, under the XDG config root the test
    // sets; the test later reads it back from there.
    auto unit = base::config_dir().parent_path() / "systemd" / "user" / (service.name + ".service");
    OLVA_TRY(base::write_file_atomic(unit, core::pane::systemd_unit_text(service, "/opt/olva/bin/olva", {}),
                                     {.mode = 0600, .create_parents = true}));
    return stops_at_logout_;
  }
  std::vector<core::pane::UserService> services;

 private:
  bool stops_at_logout_;
};

// Runs three installs in order: the first account, the same account again, then another account
// with lingering off. Names are collected across the cases because the last two checks compare
// them.
TEST(NotificationsInstall, StoresTheRegistrationAndWritesOneUnitPerFile) {
  TempDir dir{"olva-notif-install"};
  ScopedEnv home("OLVA_HOME", (dir.path() / "home").string());
  ScopedEnv config("XDG_CONFIG_HOME", (dir.path() / "config").string());
  client::Registration registration{std::string(64, 'b'), "https://api.example", "acc-1", "secret-token", "/run/wx.sock"};

  struct Case {
    const char* account;
    bool stops_at_logout;
    const char* error;  // empty: success
  };
  const Case cases[] = {
      {"acc-1", false, ""},
      {"acc-1", false, ""},  // again: same file, same service
      {"acc-2", true,
       "Enable user lingering in this machine configuration so phone notifications continue after logout."},
  };
  std::vector<std::string> names;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.account);
    // A fresh manager for each case, so the count of one below covers this install alone.
    UnitFileOnly services(c.stops_at_logout);
    registration.account = c.account;
    auto file = install_notification_publisher(registration, services);
    const fs::path expected = client::registration_file(registration);
    if (*c.error) {
      ASSERT_FALSE(file);
      EXPECT_EQ(file.error().message, c.error);
    } else {
      ASSERT_TRUE(file) << file.error().message;
      EXPECT_EQ(*file, expected);
    }
    // Lingering off still leaves the file and the service in place.
    EXPECT_TRUE(fs::exists(expected));
    ASSERT_EQ(services.services.size(), 1u);
    const auto& service = services.services[0];
    ASSERT_EQ(service.name.size(), std::string("com.olva.notifications.").size() + 24);
    EXPECT_TRUE(service.name.starts_with("com.olva.notifications."));
    // The prefix is 23 characters long, so this looks at the 24 that follow and accepts lowercase
    // hex digits only.
    EXPECT_EQ(service.name.substr(23).find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(service.label, "Olva agent notifications");
    EXPECT_EQ(service.arguments, (std::vector<std::string>{"notifications", "run", "--config", expected.string()}));
    auto unit = base::read_file(dir.path() / "config" / "systemd" / "user" / (service.name + ".service"));
    ASSERT_TRUE(unit) << unit.error().message;
    EXPECT_NE(unit->find("\"notifications\" \"run\" \"--config\" \"" + expected.string() + "\""), std::string::npos)
        << *unit;
    // The unit carries the path of the registration file, and the token must not be copied into
    // it.
    EXPECT_EQ(unit->find("secret-token"), std::string::npos);
    names.push_back(service.name);
  }
  EXPECT_EQ(names[0], names[1]);
  EXPECT_NE(names[0], names[2]);
}

}  // namespace
}  // namespace olva::cli::dispatch

#include "base/sha256.h"
#include "cli/dispatch/notification_publisher.h"

namespace olva::cli::dispatch {
namespace {

TEST(NotificationPublisher, ReportsAgentsByDigestWithTheLaterOfTwoEqualKeysWinning) {
  std::vector<wexel::AgentPane> agents(3);
  agents[0].terminal = "t1", agents[0].pane_id = "p1", agents[0].status = wexel::AgentStatus::working;
  // An empty terminal keeps its separator, so the hashed text is "src::p2" with two colons.
  agents[1].terminal = "", agents[1].pane_id = "p2", agents[1].status = wexel::AgentStatus::blocked;
  agents[2].terminal = "t1", agents[2].pane_id = "p1", agents[2].status = wexel::AgentStatus::done;
  auto status = agent_status_map("src", agents);
  // Three panes give two entries, because the first and third share the key "src:t1:p1".
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status.at(base::sha256_hex("src:t1:p1")), wexel::AgentStatus::done);
  EXPECT_EQ(status.at(base::sha256_hex("src::p2")), wexel::AgentStatus::blocked);
  EXPECT_EQ(base::json::write(AgentReport{7, {{"k", wexel::AgentStatus::idle}}}),
            "{\"sequence\":7,\"status\":{\"k\":\"idle\"}}");
}

}  // namespace
}  // namespace olva::cli::dispatch
