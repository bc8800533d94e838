/*
 * Turns the JSON answers about Claude and Codex accounts into usage windows and an availability,
 * and builds the snapshot that carries them. Both vendors' readers pass every window through
 * percent_of and parse_reset_time, so one bad number fails the whole reading, while absent or
 * unknown windows are merely skipped. A list that ends up empty becomes Unsupported in
 * windows_availability. For Claude, the caller asks claude_uses_api_or_cloud before it fetches
 * anything; for Codex, read_codex_usage settles the same question from the account's type. Nothing
 * is kept between calls.
 */
#include "core/agents/usage.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "base/text.h"
#include "core/common/history_entry.h"

namespace olva::core::agents {

namespace json = base::json;
using base::ErrorKind;

namespace {

base::Error message(const char* text) { return base::Error(ErrorKind::parse, text); }

constexpr const char* kPercent = "The provider reported an invalid usage percentage";
constexpr const char* kReset = "The provider reported an invalid usage reset time";
constexpr const char* kWindow = "The provider reported an invalid usage window";
constexpr const char* kAnthropicApi = "https://api.anthropic.com";

// Treats a JSON null as an absent key and accepts a null parent, so lookups can be nested and a
// gap at any level comes out as nullptr.
const json::Value* member(const json::Value* v, std::string_view key) {
  const json::Value* m = v ? v->find(key) : nullptr;
  return m && !m->is_null() ? m : nullptr;
}

base::Result<double> percent_of(const json::Value* v) {
  double p = 0;
  if (!v || !v->get_f64(p) || !std::isfinite(p) || p < 0 || p > 100) return base::fail(message(kPercent));
  return p;
}

using common::days_from_civil;

// RFC 3339 date and time, as whole seconds since the epoch.
std::optional<std::int64_t> rfc3339_seconds(std::string_view s) {
  // Reads exactly n digits, with no sign or space. The bounds are checked here, so callers may ask
  // for a position past the end and get false. With at most four digits the int cannot overflow.
  auto digits = [&](std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  // The length test must come before the direct indexing of the separators at 4, 7, 10, 13 and 16.
  // The fixed part, such as 2024-05-01T12:00:00, is 19 characters long.
  if (!digits(0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' || !digits(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi) ||
      s[16] != ':' || !digits(17, 2, se))
    return std::nullopt;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month is checked before it indexes kDays. The table gives February 29 days, and the leap
  // test then refuses the 29th in other years: 2000 has one, 1900 does not. Second 60 is let
  // through for leap seconds and counts as the first second of the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 || mi > 59 || se > 60)
    return std::nullopt;
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    // A point needs at least one digit after it. The fraction is then dropped, so 12:00:00.9 reads
    // as 12:00:00.
    std::size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(i + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    // A zone ahead of UTC has a positive offset, which is subtracted at the end: 02:00:00+02:00
    // has offset 7200 and means midnight UTC. The step of 6 below covers the sign and hh:mm.
    offset = (s[i] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    i += 6;
  } else {
    // A time without a zone is refused, because it does not name one instant.
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  return days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + se -
         offset;
}

}  // namespace

UsageSnapshot new_usage_snapshot(std::string agent, std::optional<std::string> connection,
                                 std::optional<AgentIdentity> identity, Availability availability) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // A clock set before the epoch reads as the epoch itself.
  return UsageSnapshot{std::move(agent), std::move(connection), std::max<std::int64_t>(0, now.count()),
                       std::move(identity), std::move(availability), false, std::nullopt};
}

base::Result<UsageSnapshot> read_usage_snapshot(std::string_view text) { return json::read<UsageSnapshot>(text); }

Availability subscription_limits_not_applicable() {
  return availability::Unsupported{"Subscription limits do not apply to this API or cloud connection"};
}

Availability windows_availability(std::vector<Window> windows) {
  if (windows.empty()) return availability::Unsupported{"The provider did not report subscription limits"};
  return availability::Reported{std::move(windows)};
}

base::Result<std::optional<std::int64_t>> parse_reset_time(const json::Value* value) {
  // Success with no time inside, which callers must keep apart from the failure at the end.
  if (!value || value->is_null()) return std::optional<std::int64_t>{};
  if (value->is_i64() && value->as_i64() >= 1) return std::optional<std::int64_t>{value->as_i64()};
  // Covers values held as unsigned. The upper bound keeps the cast to a signed number from turning
  // negative.
  if (value->is_u64() && value->as_u64() >= 1 &&
      value->as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::optional<std::int64_t>{static_cast<std::int64_t>(value->as_u64())};
  // Text that is not a time, or that lies at or before the epoch, falls through to the error:
  // 1970-01-01T00:00:00Z gives 0 and is refused.
  if (value->is_string())
    if (auto seconds = rfc3339_seconds(value->as_string()); seconds && *seconds >= 1)
      return std::optional<std::int64_t>{*seconds};
  return base::fail(message(kReset));
}

// The older keys are read only when "limits" gave no window at all, so the two forms are never
// mixed and a window present in both is not listed twice.
base::Result<std::vector<Window>> read_claude_usage_windows(const json::Value& reply) {
  std::vector<Window> windows;
  if (const json::Value* limits = reply.find("limits"); limits && limits->is_array()) {
    for (const auto& element : limits->as_array()) {
      const json::Value* kind = element.find("kind");
      if (!kind || !kind->is_string()) continue;
      std::string label;
      // Both weekly kinds keep this default of 7 * 86400 seconds; a session replaces it with 5 *
      // 3600 = 18000.
      std::uint64_t seconds = 604800;
      if (kind->as_string() == "session") {
        label = "5 hours";
        seconds = 18000;
      } else if (kind->as_string() == "weekly_all") {
        label = "Weekly";
      } else if (kind->as_string() == "weekly_scoped") {
        // A scoped week takes its label from the model's display name. Without one it is skipped,
        // since nothing would tell it from the other weekly windows.
        const json::Value* name = member(member(member(&element, "scope"), "model"), "display_name");
        if (!name || !name->is_string() || name->as_string().empty()) continue;
        label = name->as_string();
      } else {
        continue;
      }
      // The kind is known from here on, so a bad value ends the reading instead of skipping the
      // element.
      double used = OLVA_TRY(percent_of(element.find("percent")));
      auto resets = OLVA_TRY(parse_reset_time(element.find("resets_at")));
      windows.push_back({std::move(label), used, resets, seconds});
    }
  }
  if (!windows.empty()) return windows;
  // Each JSON key with the label and the length in seconds that its window gets; the answer's
  // older form states neither.
  static const std::pair<const char*, std::pair<const char*, std::uint64_t>> kOlder[] = {
      {"five_hour", {"5 hours", 18000}},
      {"seven_day", {"Weekly", 604800}},
      {"seven_day_opus", {"Weekly Opus", 604800}},
      {"seven_day_sonnet", {"Weekly Sonnet", 604800}},
  };
  for (const auto& [key, window] : kOlder) {
    const json::Value* v = member(&reply, key);
    if (!v) continue;
    double used = OLVA_TRY(percent_of(v->find("utilization")));
    auto resets = OLVA_TRY(parse_reset_time(v->find("resets_at")));
    windows.push_back({window.first, used, resets, window.second});
  }
  return windows;
}

// A null snapshot adds nothing. On failure, windows appended earlier stay in the list, so the
// caller has to discard it, as read_codex_usage does by returning the error.
base::Result<void> read_codex_windows(const json::Value* snapshot, const std::optional<std::string>& prefix,
                                      std::vector<Window>& windows) {
  for (auto [key, fallback] : {std::pair{"primary", "Session"}, std::pair{"secondary", "Weekly"}}) {
    const json::Value* w = member(snapshot, key);
    if (!w) continue;
    double used = OLVA_TRY(percent_of(w->find("usedPercent")));
    std::string label = fallback;
    std::optional<std::uint64_t> duration;
    if (const json::Value* mins = member(w, "windowDurationMins")) {
      std::uint64_t m = 0;
      // The bound keeps m * 60 below from wrapping around.
      if (!mins->is_integer() || !mins->get_u64(m) || m > std::numeric_limits<std::uint64_t>::max() / 60)
        return base::fail(message(kWindow));
      duration = m * 60;
      // A familiar length overrides the slot's own label: a primary window of 10080 minutes is
      // 604800 seconds and becomes "Weekly", not "Session". One of 60 minutes matches nothing here
      // and stays "Session".
      if (*duration == 18000) label = "5 hours";
      else if (*duration == 86400) label = "Daily";
      else if (*duration == 604800) label = "Weekly";
    }
    if (prefix) label = *prefix + " " + label;
    auto resets = OLVA_TRY(parse_reset_time(w->find("resetsAt")));
    windows.push_back({std::move(label), used, resets, duration});
  }
  return {};
}

base::Result<std::pair<std::optional<AgentIdentity>, Availability>> read_codex_usage(const json::Value& reply) {
  using Out = std::pair<std::optional<AgentIdentity>, Availability>;
  const json::Value* account = member(&reply, "account");
  const json::Value* type = account ? account->find("type") : nullptr;
  if (!type || !type->is_string()) {
    // Asked before the test for a missing account, because an answer that needs no OpenAI sign-in
    // would otherwise be reported as signed out. An account that is present but has no readable
    // type is an error.
    if (const json::Value* r = reply.find("requiresOpenaiAuth"); r && r->is_bool() && !r->as_bool())
      return Out{std::nullopt, subscription_limits_not_applicable()};
    if (!account) return Out{std::nullopt, availability::SignedOut{}};
    return base::fail(base::Error(ErrorKind::parse, "Codex returned an invalid account for subscription usage"));
  }
  const std::string& t = type->as_string();
  if (t == "apiKey") return Out{identity::ApiKey{}, subscription_limits_not_applicable()};
  // Only the two ChatGPT types go on to the windows. An unfamiliar type is kept by its name in the
  // identity.
  if (t != "chatgpt" && t != "chatgptAuthTokens") return Out{identity::Other{t}, subscription_limits_not_applicable()};
  identity::Chatgpt who;
  if (const json::Value* email = account->find("email"); email && email->is_string()) who.email = email->as_string();
  std::vector<Window> windows;
  const json::Value* limits = reply.find("rateLimits");
  const json::Value* by_id = limits ? limits->find("rateLimitsByLimitId") : nullptr;
  // The map of limits by id is preferred; a missing or empty one falls back to the single snapshot
  // nested under the same "rateLimits" object.
  if (by_id && by_id->is_object() && !by_id->as_object().empty()) {
    const bool several = by_id->as_object().size() > 1;
    for (const auto& entry : by_id->as_object()) {
      std::optional<std::string> prefix;
      // Labels get a prefix only when several limits could be confused, so a lone limit keeps
      // plain "Weekly". The limit's own name is used, or else its key in the map.
      if (several) {
        const json::Value* name = entry.value.find("limitName");
        prefix = name && name->is_string() ? name->as_string() : entry.key;
      }
      OLVA_TRY(read_codex_windows(&entry.value, prefix, windows));
    }
  } else {
    OLVA_TRY(read_codex_windows(limits && limits->is_object() ? limits->find("rateLimits") : nullptr, std::nullopt,
                                windows));
  }
  return Out{AgentIdentity{std::move(who)}, windows_availability(std::move(windows))};
}

std::optional<std::string> claude_setting_value(bool use_environment, const json::Value* settings,
                                                const std::string& name) {
  // An empty or non-UTF-8 variable does not count as set, and the lookup goes on to the settings.
  if (use_environment)
    if (const char* v = std::getenv(name.c_str()); v && *v && base::is_valid_utf8(v)) return std::string(v);
  const json::Value* env = settings ? settings->find("env") : nullptr;
  const json::Value* value = env && env->is_object() ? env->find(name) : nullptr;
  if (value && value->is_string()) return value->as_string();
  return std::nullopt;
}

bool claude_uses_api_or_cloud(const json::Value* settings, bool use_environment) {
  if (auto base_url = claude_setting_value(use_environment, settings, "ANTHROPIC_BASE_URL")) {
    // Outer space and trailing slashes are dropped first, so Anthropic's own address written with
    // a final slash is not taken for another provider.
    std::string_view u = base::trim_unicode_space(*base_url);
    while (!u.empty() && u.back() == '/') u.remove_suffix(1);
    if (u != kAnthropicApi) return true;
  }
  for (const char* name : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"})
    if (claude_setting_value(use_environment, settings, name)) return true;
  for (const char* name : {"CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_FOUNDRY"}) {
    auto v = claude_setting_value(use_environment, settings, name);
    if (!v) continue;
    std::string lower = *v;
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // These switches count only as "1" or as "true" in any letter case; a value such as "0" leaves
    // the provider off, unlike the keys above, whose presence is enough.
    if (*v == "1" || lower == "true") return true;
  }
  // The helper is looked up in the settings alone. It is not run here; having one configured
  // decides the answer.
  const json::Value* helper = settings ? settings->find("apiKeyHelper") : nullptr;
  return helper && helper->is_string();
}

}  // namespace olva::core::agents
