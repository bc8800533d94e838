// Endpoint calls against the stand-in service.

#include "client/endpoints.h"

#include <gtest/gtest.h>

#include "client/test_support/service_peer.h"

namespace olva::client {
namespace {

using base::json::Object;
using test::ServicePeer;

class EndpointTest : public ::testing::Test {
 protected:
  ServicePeer peer;
  ApiClient client = [&] {
    ApiClient c = new_api_client(peer.base());
    c.token = "tok";
    return c;
  }();
};

TEST_F(EndpointTest, SignedInAccountAndOrganization) {
  auto who = fetch_whoami(client);
  ASSERT_TRUE(who) << who.error().describe();
  EXPECT_EQ(who->organizations.at(0).slug, "analytical");
  auto members = fetch_org_members(client, who->organizations[0].org_id);
  ASSERT_TRUE(members) << members.error().describe();
  ASSERT_EQ(members->members.size(), 2u);
  EXPECT_FALSE(members->members[1].admin);
  // Read narrowly, the full entries keep only e-mail, active and service name.
  auto brief = fetch_org_members_brief(client, "org-1");
  ASSERT_TRUE(brief) << brief.error().describe();
  ASSERT_EQ(brief->members.size(), 2u);
  EXPECT_EQ(brief->members[0].email, "ada@example.test");
  EXPECT_TRUE(brief->members[0].active);
  EXPECT_FALSE(brief->members[0].service_name);
  EXPECT_EQ(brief->members[1].service_name, "nightly");
  auto storage = fetch_backup_storage(client, "org-1");
  ASSERT_TRUE(storage) << storage.error().describe();
  // 1073741824 is 1024 * 1024 * 1024 bytes, or 1 GiB.
  EXPECT_EQ(storage->included_bytes, 1073741824);

  // An id that would change the path is escaped, or refused outright.
  EXPECT_FALSE(fetch_org_members(client, "org-1/../../v1/whoami"));  // 404 for the escaped segment
  // Slashes become %2F and dots %2E, so the whole id stays one segment between /v1/orgs/ and
  // /members.
  EXPECT_EQ(peer.requests().back().find("path")->as_string(), "/v1/orgs/org-1%2F%2E%2E%2F%2E%2E%2Fv1%2Fwhoami/members");
  auto dots = fetch_org_members(client, "..");
  ASSERT_FALSE(dots);
  // A bare parent segment is refused with an error of kind Http.
  EXPECT_EQ(dots.error().kind, ClientErrorKind::Http);
}

TEST_F(EndpointTest, DeviceSignInIsPolledUntilGranted) {
  auto grant = start_device_sign_in(client, DeviceStart{"laptop", "desktop", "full", std::nullopt, {1, 2}, "fp"});
  ASSERT_TRUE(grant) << grant.error().describe();
  int sleeps = 0;
  // The sleep only counts and returns at once, so the test does not wait, while the real clock is
  // kept for the comparison with the grant's expiry.
  PollClock fast{[&](std::chrono::seconds s) {
                   EXPECT_EQ(s, std::chrono::seconds(1));
                   ++sleeps;
                 },
                 system_poll_clock().now_ms};
  auto granted = poll_device_sign_in(client, *grant, fast);
  ASSERT_TRUE(granted) << granted.error().describe();
  EXPECT_EQ(granted->token, "tok-1");
  // One sleep means two polls: the first answer was pending and the second granted.
  EXPECT_EQ(sleeps, 1);

  // Past its expiry nothing is sent.
  GrantStarted old = *grant;
  // Zero is the start of 1970, so the expiry check fails before the first poll.
  old.expires_at = 0;
  auto late = poll_device_sign_in(client, old, fast);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().status, 408);
  EXPECT_EQ(late.error().describe(), "that request expired; start signing in again");

  // Replaces the poll answer from here on, so the still valid first grant now meets a refusal on
  // its first poll.
  peer.route(Object{{"path", "/v1/device/poll"}, {"body", R"({"state":"denied"})"}});
  auto denied = poll_device_sign_in(client, *grant, fast);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().status, 403);
  EXPECT_EQ(denied.error().describe(), "that request was declined");
}

}  // namespace
}  // namespace olva::client
