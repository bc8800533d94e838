/*
 * Checks when an outage is reported, by moving one outage record and the time handed in, with no
 * real clock or waiting.
 */
#include "core/conversation/outage_report.h"

#include <gtest/gtest.h>

namespace olva::core::conversation {
namespace {

using namespace std::chrono_literals;

TEST(LastingOutage, OnlyANoticedOutageOfMoreThanNineSeconds) {
  // The start lies 1000 s after the clock's epoch, so the time 100 s before it is still a positive
  // one.
  const auto start = std::chrono::steady_clock::time_point{} + 1000s;
  client::Outage outage;
  outage.reason = "connection refused";
  outage.since = start;
  outage.since_wall = std::chrono::system_clock::time_point{} + 5s;
  outage.noticed = true;
  const std::string base = "https://api.example.com:8443/v1";
  // 9.9 s is cut to 9 whole seconds, which is not yet enough.
  EXPECT_FALSE(lasting_outage(outage, base, start + 9900ms));
  auto report = lasting_outage(outage, base, start + 10s);
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, (OutageReport{"api.example.com", "connection refused", outage.since_wall}));
  // A clock that runs backwards counts as no time.
  EXPECT_FALSE(lasting_outage(outage, base, start - 100s));
  outage.noticed = false;
  EXPECT_FALSE(lasting_outage(outage, base, start + 100s));
  EXPECT_FALSE(lasting_outage(std::nullopt, base, start + 100s));
  outage.noticed = true;
  // Text that gives no host is reported whole.
  EXPECT_EQ(lasting_outage(outage, "not a url", start + 100s)->host, "not a url");
}

}  // namespace
}  // namespace olva::core::conversation
