/*
 * Parses typed numbers and socket addresses in full, then drops the parsed value and keeps only
 * the verdict. The integer checks scan the characters first and leave just the range to
 * std::from_chars. The address check splits host from port and gives the same message whichever
 * part was wrong.
 */
#include "cli/grammar/values.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdint>
#include <string>

namespace olva::cli::grammar {

std::optional<std::string> check_u64(std::string_view v) {
  if (v.empty()) return "cannot parse integer from empty string";
  std::string_view digits = v.front() == '+' ? v.substr(1) : v;
  if (digits.empty()) return "invalid digit found in string";
  // std::from_chars stops at the first character it cannot use, so "12x" would pass as 12 without
  // this scan. After it, only the range can still fail.
  for (char c : digits)
    if (c < '0' || c > '9') return "invalid digit found in string";
  std::uint64_t out = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (ec == std::errc::result_out_of_range) return "number too large to fit in target type";
  (void)p;
  return std::nullopt;
}

std::optional<std::string> check_i64(std::string_view v) {
  if (v.empty()) return "cannot parse integer from empty string";
  std::string_view digits = v.front() == '+' || v.front() == '-' ? v.substr(1) : v;
  if (digits.empty()) return "invalid digit found in string";
  for (char c : digits)
    if (c < '0' || c > '9') return "invalid digit found in string";
  std::int64_t out = 0;
  // The minus stays, since -9223372036854775808 fits but its digits alone do not; a plus must go,
  // as std::from_chars refuses it.
  std::string_view signed_digits = v.front() == '-' ? v : digits;
  auto [p, ec] = std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), out);
  if (ec == std::errc::result_out_of_range)
    return v.front() == '-' ? "number too small to fit in target type" : "number too large to fit in target type";
  (void)p;
  return std::nullopt;
}

namespace {

bool parse_port(std::string_view s) {
  // Five characters keep v below 100000, so it cannot overflow. Leading zeros count: "00080"
  // passes, "000080" does not.
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v <= 65535;
}

bool parse_ipv4(std::string_view s) {
  int parts = 0;
  while (true) {
    std::size_t dot = s.find('.');
    // With no dot left this takes the whole rest; a trailing dot, as in "1.2.3.4.", leaves an
    // empty part, which is refused.
    std::string_view part = s.substr(0, dot);
    if (part.empty() || part.size() > 3) return false;
    if (part.size() > 1 && part.front() == '0') return false;  // no octal-looking parts
    unsigned v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts == 4;
}

}  // namespace

std::optional<std::string> check_socket_address(std::string_view v) {
  const std::string bad = "invalid socket address syntax";
  if (!v.empty() && v.front() == '[') {
    std::size_t close = v.find(']');
    if (close == std::string_view::npos || close + 1 >= v.size() || v[close + 1] != ':') return bad;
    std::string_view inside = v.substr(1, close - 1);
    std::size_t pct = inside.find('%');
    if (pct != std::string_view::npos) {
      std::string_view zone = inside.substr(pct + 1);
      std::uint32_t z = 0;
      auto [p, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), z);
      // The zone must be numeric to its last character: "%2" passes, "%eth0" does not.
      if (zone.empty() || ec != std::errc() || p != zone.data() + zone.size()) return bad;
      inside = inside.substr(0, pct);
    }
    in6_addr a6{};
    if (inet_pton(AF_INET6, std::string(inside).c_str(), &a6) != 1) return bad;
    if (!parse_port(v.substr(close + 2))) return bad;
    return std::nullopt;
  }
  // IPv6 without brackets is refused: "::1:80" splits into "::1" and "80", and the first is no
  // IPv4 address.
  std::size_t colon = v.rfind(':');
  if (colon == std::string_view::npos) return bad;
  if (!parse_ipv4(v.substr(0, colon)) || !parse_port(v.substr(colon + 1))) return bad;
  return std::nullopt;
}

}  // namespace olva::cli::grammar
