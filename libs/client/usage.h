#pragma once
// Reading an organization's usage: the current billing period, and reports over a range chosen by
// preset or by dates, checked before anything is sent.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "client/api_client.h"
#include "client/client_error.h"
#include "client/usage_records.h"

namespace olva::client {

/// The report range presets, in their order (index 0 to 6).
enum class UsageRangePreset { today, last_24_hours, this_week, last_7_days, last_4_weeks, this_month, custom };

/// The labels of the presets, in the same order: "Today" ... "Custom dates".
extern const std::array<std::string_view, 7> kUsageRangeLabels;

/// A report range: Unix milliseconds, `to` exclusive; the preset's label; the first and the last
/// included UTC day as "%Y-%m-%d".
struct UsageRange {
  std::int64_t from = 0;
  std::int64_t to = 0;
  std::string label;
  std::string first_day;
  std::string last_day;
};

/// The range of a preset at the system clock's now; for `custom` the first and last included days
/// ("%Y-%m-%d", both included). Messages: "Enter dates as YYYY-MM-DD. From and Through are both
/// included, in UTC." and "Choose a valid date range of up to 366 days.".
base::Result<UsageRange> usage_report_range(UsageRangePreset preset, std::string_view first = {},
                                            std::string_view last = {});
/// The same at a given now (Unix milliseconds).
base::Result<UsageRange> usage_report_range_at(UsageRangePreset preset, std::string_view first,
                                               std::string_view last, std::int64_t now_ms);

/// What a report asks for: the range, the page offset and the optional filters.
struct UsageReportQuery {
  std::int64_t from = 0;
  std::int64_t to = 0;
  std::uint64_t offset = 0;
  std::optional<std::string> kind;
  std::optional<std::string> actor;
  std::optional<std::string> model;
};

/// "/v1/orgs/<org>/usage/report?from=..&to=..&offset=..[&kind=..][&actor=..][&model=..]", or
/// "Choose a valid date range of up to 366 days." / "Invalid usage page" (nothing is sent then).
base::Result<std::string> usage_report_path(std::string_view org, const UsageReportQuery& query);

/// GET /v1/orgs/<org>/usage?offset=<offset>[&kind=<kind>].
ClientResult<UsageOverview> fetch_usage_overview(const ApiClient& client, std::string_view org,
                                                 std::uint64_t offset, const std::optional<std::string>& kind);

/// GET of `usage_report_path`; a query outside the limits is the Http refusal with its message.
ClientResult<UsageReport> fetch_usage_report(const ApiClient& client, std::string_view org,
                                             const UsageReportQuery& query);

}  // namespace olva::client
