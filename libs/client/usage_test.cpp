// Usage ranges and report paths, and both usage requests against the stand-in service.

#include "client/usage.h"

#include <gtest/gtest.h>

#include "client/test_support/service_peer.h"

namespace olva::client {
namespace {

using base::json::Object;
using P = UsageRangePreset;

// One day in milliseconds, 24 * 60 * 60 * 1000. The expected ranges below are written as multiples
// of it.
constexpr std::int64_t kDay = 86'400'000;
// 2024-05-15T10:00:00Z, a Wednesday.
constexpr std::int64_t kNow = 1'715'767'200'000;
// 00:00 UTC of the day of `kNow`, ten hours (36,000,000 ms) earlier. Presets that begin on a
// calendar boundary are counted from here, rolling ones from `kNow`.
constexpr std::int64_t kMidnight = 1'715'731'200'000;

// Runs every preset against a fixed now, so the expected bounds do not depend on the system clock.
// Wednesday the 15th puts the week's start two days before midnight (Monday the 13th) and the
// month's start fourteen days before it (the 1st).
TEST(UsageRange, PresetsAndCustomDates) {
  struct Case {
    P preset;
    std::int64_t from, to;
    const char* label;
  } cases[] = {
      {P::today, kMidnight, kNow, "Today"},
      {P::last_24_hours, kNow - kDay, kNow, "Last 24 hours"},
      {P::this_week, kMidnight - 2 * kDay, kNow, "This week"},
      {P::last_7_days, kNow - 7 * kDay, kNow, "Last 7 days"},
      {P::last_4_weeks, kNow - 28 * kDay, kNow, "Last 4 weeks"},
      {P::this_month, kMidnight - 14 * kDay, kNow, "This month so far"},
  };
  for (const auto& c : cases) {
    // Empty dates are accepted here because just the custom preset needs them.
    auto r = usage_report_range_at(c.preset, {}, {}, kNow);
    ASSERT_TRUE(r) << c.label;
    EXPECT_EQ(r->from, c.from) << c.label;
    EXPECT_EQ(r->to, c.to) << c.label;
    EXPECT_EQ(r->label, c.label);
  }
  // At exactly midnight of a Monday the week starts then and still spans a millisecond.
  const std::int64_t monday = kMidnight - 2 * kDay;
  auto week = usage_report_range_at(P::this_week, {}, {}, monday);
  EXPECT_EQ(week->from, monday);
  // `to` is exclusive, so ending at now would give an empty range, which the report path refuses.
  // One added millisecond keeps the range valid and its last included day on the 13th.
  EXPECT_EQ(week->to, monday + 1);
  EXPECT_EQ(week->first_day, "2024-05-13");
  EXPECT_EQ(week->last_day, "2024-05-13");

  // Spaces around a date are ignored. The same day given twice spans one full day, since both ends
  // are included.
  auto one = usage_report_range_at(P::custom, " 2024-02-29 ", "2024-02-29", kNow);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->to - one->from, kDay);
  EXPECT_EQ(one->label, "Custom dates");
  // 2024 is a leap year, so January 1 through December 31 is exactly 366 days, the longest range
  // allowed. The next check adds one day and is refused.
  EXPECT_TRUE(usage_report_range_at(P::custom, "2024-01-01", "2024-12-31", kNow));
  const std::string bad_range = "Choose a valid date range of up to 366 days.";
  const std::string bad_dates = "Enter dates as YYYY-MM-DD. From and Through are both included, in UTC.";
  EXPECT_EQ(usage_report_range_at(P::custom, "2024-01-01", "2025-01-01", kNow).error().message, bad_range);
  EXPECT_EQ(usage_report_range_at(P::custom, "2024-03-02", "2024-03-01", kNow).error().message, bad_range);
  // In turn: a month out of range, the wrong format, February 29 in a common year, no date, and
  // trailing text after a good date.
  for (const char* d : {"2024-13-01", "01/02/2024", "2023-02-29", "", "2024-01-01x"})
    EXPECT_EQ(usage_report_range_at(P::custom, d, "2024-01-02", kNow).error().message, bad_dates) << d;
}

TEST(UsageReportPath, LimitsAndQueryOrder) {
  // Both limits at their largest accepted value: 366 * 86,400,000 = 31,622,400,000 ms, and offset
  // 1,000,000. In the query a space becomes `+` and a slash `%2F`.
  UsageReportQuery q{0, 31'622'400'000, 1'000'000, std::string("ai"), std::string("ada b"), std::string("m/1")};
  EXPECT_EQ(*usage_report_path("org-1", q),
            "/v1/orgs/org-1/usage/report?from=0&to=31622400000&offset=1000000&kind=ai&actor=ada+b&model=m%2F1");
  const std::string bad_range = "Choose a valid date range of up to 366 days.";
  // One millisecond over 366 days, an empty range, a reversed one and a negative start all give
  // the same message.
  for (auto [from, to] : {std::pair<std::int64_t, std::int64_t>{0, 31'622'400'001}, {5, 5}, {6, 5}, {-1, 5}})
    EXPECT_EQ(usage_report_path("o", UsageReportQuery{from, to, 0, {}, {}, {}}).error().message, bad_range);
  EXPECT_EQ(usage_report_path("o", UsageReportQuery{1, 2, 1'000'001, {}, {}, {}}).error().message, "Invalid usage page");
  EXPECT_EQ(*usage_report_path("o", UsageReportQuery{1, 2, 0, {}, {}, {}}), "/v1/orgs/o/usage/report?from=1&to=2&offset=0");
}

TEST(UsageRequests, OverviewAndReportOverHttp) {
  test::ServicePeer peer;
  ApiClient client = new_api_client(peer.base());
  client.token = "tok-1";
  // The route is matched on the encoded path without its query; a space in the organization is
  // `%20` here, unlike the `+` of query values. The body leaves out `reserved_minor`,
  // `available_minor` and `lines_total`, which must then read as 0.
  peer.route(Object{{"path", "/v1/orgs/org%201/usage"},
                    {"body", R"({"period_start":1,"period_end":2,"as_of":3,"balance_minor":-5,"usage_minor":7,
                               "totals":[{"kind":"AI","charge_minor":7}],"estimated_credits_minor":0,
                               "estimated_invoice_minor":0,"applied_credits_minor":0,"invoiced_usage_minor":0,
                               "lines":[],"credits":[],"has_more":false,"credits_have_more":false})"}});
  auto overview = fetch_usage_overview(client, "org 1", 100, std::string("storage"));
  ASSERT_TRUE(overview) << overview.error().describe();
  EXPECT_EQ(overview->balance_minor, -5);
  EXPECT_EQ(overview->reserved_minor, 0);
  EXPECT_EQ(overview->totals.at(0).kind, "AI");

  peer.route(Object{{"path", "/v1/orgs/org-1/usage/report"},
                    {"body", R"({"from":1,"to":2,"as_of":3,"totals":[],"daily":[],"people":[],"models":[],
                               "actors":["ada"],"available_models":[],"lines":[],"lines_total":0,"has_more":false,
                               "notes":["n"]})"}});
  auto report = fetch_usage_report(client, "org-1", UsageReportQuery{1, 2, 0, {}, std::string("ada"), {}});
  ASSERT_TRUE(report) << report.error().describe();
  EXPECT_EQ(report->notes.at(0), "n");
  // A page past the limit is refused here and never sent.
  auto refused = fetch_usage_report(client, "org-1", UsageReportQuery{1, 2, 2'000'000, {}, {}, {}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().describe(), "Invalid usage page");

  auto reqs = peer.requests();
  // Three fetches after the client was made, but two requests: the refused page never reached the
  // peer.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].find("path")->as_string(), "/v1/orgs/org%201/usage?offset=100&kind=storage");
  EXPECT_EQ(reqs[1].find("path")->as_string(), "/v1/orgs/org-1/usage/report?from=1&to=2&offset=0&actor=ada");
}

}  // namespace
}  // namespace olva::client
