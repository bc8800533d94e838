#pragma once
// Small readers of JSON history entries: an entry's time and the items of an array field.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/json/value.h"

namespace olva::core::common {

/// The entry's time in Unix milliseconds: "ts_ms" when it is a non-negative integer, else "ts" read
/// as an RFC 3339 date and time (fraction cut to milliseconds); none otherwise or before 1970.
std::optional<std::uint64_t> entry_time_ms(const base::json::Value& entry);

/// An RFC 3339 date and time in Unix milliseconds; none when it does not read or lies before 1970.
std::optional<std::uint64_t> rfc3339_millis(std::string_view text);

/// Days since 1970-01-01 of a proleptic Gregorian date (year, month 1-12, day 1-31).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

/// The items of the array under `key`; none when the value is no object, lacks the key, or the
/// value there is not an array.
std::vector<base::json::Value> array_field(const base::json::Value& entry, std::string_view key);

}  // namespace olva::core::common
