/*
 * Turns the time of a history entry into Unix milliseconds and hands out array fields. A text time
 * is scanned once from left to right: fixed-width date and time, optional fraction, then a
 * required zone. The date becomes a day count, the zone offset is taken off, and a negative sum is
 * refused. Text that does not fit gives no time, not a guess.
 */
#include "core/common/history_entry.h"

namespace olva::core::common {

namespace {

// Takes exactly n digits, so a sign or blank fails. After a failure out may hold part of a number
// and must not be used.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}


bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

// Counts years from March, which puts the leap day last and lets one formula give the month
// starts. 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 +
// 135080 - 719468 = 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::optional<std::uint64_t> rfc3339_millis(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The length test has to come before the direct reads of s[4] to s[16].
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
    return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is tested before it indexes kDays. Second 60 passes as a leap second and counts as
  // the start of the next minute.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] + (month == 2 && leap(year)) || hour > 23 ||
      minute > 59 || second > 60)
    return std::nullopt;
  std::size_t i = 19;
  std::int64_t millis = 0;
  if (i < s.size() && s[i] == '.') {
    std::size_t start = ++i;
    int scale = 100;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // ".1239" adds 100, 20 and 3; scale is then 0, so further digits are consumed without
      // effect.
      millis += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  std::int64_t offset_minutes = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 ||
        om > 59)
      return std::nullopt;
    // A plus sign means local time ahead of UTC, so the offset is subtracted below: 02:00+02:00 is
    // 00:00 UTC.
    offset_minutes = (oh * 60 + om) * (s[i] == '+' ? 1 : -1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  std::int64_t secs = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                      hour * 3600 + minute * 60 + second - offset_minutes * 60;
  std::int64_t total = secs * 1000 + millis;
  if (total < 0) return std::nullopt;
  return static_cast<std::uint64_t>(total);
}

std::optional<std::uint64_t> entry_time_ms(const base::json::Value& entry) {
  if (!entry.is_object()) return std::nullopt;
  if (const auto* ms = entry.find("ts_ms"); ms && ms->is_u64()) return ms->as_u64();
  // Reached also when "ts_ms" exists with another type; a string that does not parse ends the
  // search with no time.
  if (const auto* ts = entry.find("ts"); ts && ts->is_string()) return rfc3339_millis(ts->as_string());
  return std::nullopt;
}

std::vector<base::json::Value> array_field(const base::json::Value& entry, std::string_view key) {
  const auto* v = entry.find(key);
  if (!v || !v->is_array()) return {};
  return v->as_array();
}

}  // namespace olva::core::common
