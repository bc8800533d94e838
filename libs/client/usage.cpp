/*
 * Turns a chosen report period into UTC millisecond bounds, builds the request paths for usage
 * data and fetches the answers. Ranges are half-open: `from` is included, `to` is not. A range is
 * checked when it is computed and again when a path is built, since a query can be filled in by
 * other means. Errors found while building the report path reach the caller as a client error,
 * without a request being sent.
 */
#include "client/usage.h"

#include "base/url.h"

#include <chrono>
#include <cstdio>

#include "base/text.h"
#include "client/api.h"
#include "client/path.h"

namespace olva::client {

// Indexed by the numeric value of UsageRangePreset, so the order here must follow that enum.
const std::array<std::string_view, 7> kUsageRangeLabels = {
    "Today", "Last 24 hours", "This week", "Last 7 days", "Last 4 weeks", "This month so far", "Custom dates"};

namespace {

using namespace std::chrono;

constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kMaxRangeMs = 31'622'400'000;  // 366 days
constexpr std::uint64_t kMaxOffset = 1'000'000;
constexpr std::string_view kBadRange = "Choose a valid date range of up to 366 days.";
constexpr std::string_view kBadDates = "Enter dates as YYYY-MM-DD. From and Through are both included, in UTC.";

// Rounds down to midnight UTC, also before 1970. Plain division rounds toward zero and would put
// -1 on day 0; the adjusted form gives day -1.
std::int64_t floor_day(std::int64_t ms) { return (ms >= 0 ? ms / kDayMs : (ms - kDayMs + 1) / kDayMs) * kDayMs; }

std::int64_t day_start(year_month_day d) { return sys_days(d).time_since_epoch().count() * kDayMs; }

year_month_day day_of(std::int64_t ms) { return year_month_day(sys_days(days(floor_day(ms) / kDayMs))); }

std::string day_text(std::int64_t ms) {
  auto d = day_of(ms);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

// "%Y-%m-%d": digits, '-', digits, '-', digits, naming a real day.
std::optional<year_month_day> parse_day(std::string_view text) {
  text = base::trim_unicode_space(text);
  int parts[3] = {0, 0, 0};
  int part = 0;
  std::size_t digits = 0;
  for (char c : text) {
    if (c == '-' && digits > 0 && part < 2) {
      ++part;
      digits = 0;
    } else if (c >= '0' && c <= '9' && digits < 6) {
      parts[part] = parts[part] * 10 + (c - '0');
      ++digits;
    } else {
      return std::nullopt;
    }
  }
  // Refuses a missing part, as in 2024-05, and an empty last one, as in 2024-05-.
  if (part != 2 || digits == 0) return std::nullopt;
  year_month_day d{year(parts[0]), month(static_cast<unsigned>(parts[1])), day(static_cast<unsigned>(parts[2]))};
  // Catches dates that the calendar lacks, such as 2023-02-30.
  if (!d.ok()) return std::nullopt;
  return d;
}

bool range_ok(std::int64_t from, std::int64_t to) {
  // to > from >= 0, so the difference cannot overflow.
  return from >= 0 && from < to && to - from <= kMaxRangeMs;
}

std::string form_value(std::string_view text) { return base::form_encode(text); }

}  // namespace

base::Result<UsageRange> usage_report_range_at(UsageRangePreset preset, std::string_view first,
                                               std::string_view last, std::int64_t now) {
  const std::int64_t today = floor_day(now);
  UsageRange r;
  r.label = std::string(kUsageRangeLabels[static_cast<std::size_t>(preset)]);
  switch (preset) {
    case UsageRangePreset::today:
      r.from = today;
      // Exactly at midnight `now` equals `today`, and the range would be empty and refused; one
      // extra millisecond keeps it valid.
      r.to = std::max(now, today + 1);
      break;
    case UsageRangePreset::last_24_hours:
      r.from = now - kDayMs;
      r.to = now;
      break;
    case UsageRangePreset::this_week: {
      weekday wd{sys_days(days(today / kDayMs))};
      // ISO weekdays run from Monday = 1 to Sunday = 7, so a Wednesday goes back two days and a
      // Monday none.
      r.from = today - static_cast<std::int64_t>(wd.iso_encoding() - 1) * kDayMs;
      r.to = std::max(now, today + 1);
      break;
    }
    case UsageRangePreset::last_7_days:
      // Counts back from the present moment and not from midnight, so the first day is usually
      // covered in part.
      r.from = now - 7 * kDayMs;
      r.to = now;
      break;
    case UsageRangePreset::last_4_weeks:
      r.from = now - 28 * kDayMs;
      r.to = now;
      break;
    case UsageRangePreset::this_month: {
      auto d = day_of(now);
      r.from = day_start(d.year() / d.month() / 1);
      r.to = std::max(now, today + 1);
      break;
    }
    case UsageRangePreset::custom: {
      auto a = parse_day(first), b = parse_day(last);
      if (!a || !b) return base::fail(base::ErrorKind::invalid_input, std::string(kBadDates));
      r.from = day_start(*a);
      // Adds a day so that the last date is included in full; the same date twice gives 24 hours.
      // From 2024-01-01 through 2024-12-31 is 366 days, exactly the limit.
      r.to = day_start(*b) + kDayMs;
      break;
    }
  }
  // Reversed custom dates and dates before 1970 are refused here, not while parsing.
  if (!range_ok(r.from, r.to)) return base::fail(base::ErrorKind::invalid_input, std::string(kBadRange));
  r.first_day = day_text(r.from);
  // `to` is excluded, so the last day shown is that of the millisecond before it. A range ending
  // at midnight on June 1 shows May 31.
  r.last_day = day_text(r.to - 1);
  return r;
}

base::Result<UsageRange> usage_report_range(UsageRangePreset preset, std::string_view first,
                                            std::string_view last) {
  // The clock is read just here; the function called next depends on its arguments alone.
  auto now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return usage_report_range_at(preset, first, last, now);
}

// Puts `org` into the path as given, so the caller must pass it already encoded. The optional
// filters are form-encoded here, and an unset one is left out of the query.
base::Result<std::string> usage_report_path(std::string_view org, const UsageReportQuery& q) {
  if (!range_ok(q.from, q.to)) return base::fail(base::ErrorKind::invalid_input, std::string(kBadRange));
  if (q.offset > kMaxOffset) return base::fail(base::ErrorKind::invalid_input, "Invalid usage page");
  std::string query = "from=" + std::to_string(q.from) + "&to=" + std::to_string(q.to) +
                      "&offset=" + std::to_string(q.offset);
  if (q.kind) query += "&kind=" + form_value(*q.kind);
  if (q.actor) query += "&actor=" + form_value(*q.actor);
  if (q.model) query += "&model=" + form_value(*q.model);
  return "/v1/orgs/" + std::string(org) + "/usage/report?" + query;
}

ClientResult<UsageOverview> fetch_usage_overview(const ApiClient& client, std::string_view org,
                                                 std::uint64_t offset, const std::optional<std::string>& kind) {
  std::string query = "/usage?offset=" + std::to_string(offset);
  if (kind) query += "&kind=" + form_value(*kind);
  auto path = OLVA_TRY(ApiPath("/v1/orgs").id(org).lit(query).build());
  return api_get<UsageOverview>(client, path);
}

ClientResult<UsageReport> fetch_usage_report(const ApiClient& client, std::string_view org,
                                             const UsageReportQuery& query) {
  // Encodes the organization first, because usage_report_path does not.
  auto segment = OLVA_TRY(path_segment(org));
  auto path = usage_report_path(segment, query);
  // A refused range or offset is reported as status 400, in the same form as an error from the
  // service.
  if (!path) return fail(ClientError::api(400, path.error().message));
  return api_get<UsageReport>(client, *path);
}

}  // namespace olva::client
