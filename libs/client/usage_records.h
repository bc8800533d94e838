#pragma once
// An organization's usage: the current billing period and reports over a range.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"

namespace olva::client {

/// Spending of one usage kind ("storage", "ai", or another kind kept as text).
struct UsageTotal {
  std::string kind;
  std::int64_t charge_minor = 0;
};
OLVA_JSON_RECORD(UsageTotal, kind, charge_minor)

/// Spending of one UTC day.
struct UsageDay {
  std::int64_t started_at = 0;
  std::int64_t charge_minor = 0;
};
OLVA_JSON_RECORD(UsageDay, started_at, charge_minor)

/// AI spending of one person or one model.
struct UsageBreakdown {
  std::string key;
  std::string label;
  std::int64_t charge_minor = 0;
  std::int64_t requests = 0;
  std::int64_t quantity = 0;
};
OLVA_JSON_RECORD(UsageBreakdown, key, label, charge_minor, requests, quantity)

/// One charge.
struct UsageLine {
  std::string id;
  std::string kind;
  std::string resource;
  std::optional<std::string> actor;
  std::string provider;
  std::int64_t started_at = 0;
  std::int64_t ended_at = 0;
  std::int64_t quantity = 0;
  std::string unit;
  std::int64_t rate_micros = 0;
  std::int64_t rate_quantity = 0;
  std::int64_t charge_minor = 0;
  std::string state;
};
OLVA_JSON_RECORD(UsageLine, id, kind, resource, actor, provider, started_at, ended_at, quantity, unit, rate_micros,
                 rate_quantity, charge_minor, state)

/// One entry of credit activity.
struct CreditEntry {
  std::string id;
  std::int64_t created_at = 0;
  std::int64_t amount_minor = 0;
  std::string description;
};
OLVA_JSON_RECORD(CreditEntry, id, created_at, amount_minor, description)

/// The current billing period.
struct UsageOverview {
  std::int64_t period_start = 0;
  std::int64_t period_end = 0;
  std::int64_t as_of = 0;
  std::int64_t balance_minor = 0;
  std::int64_t reserved_minor = 0;
  std::int64_t available_minor = 0;
  std::int64_t usage_minor = 0;
  std::vector<UsageTotal> totals;
  std::int64_t estimated_credits_minor = 0;
  std::int64_t estimated_invoice_minor = 0;
  std::int64_t applied_credits_minor = 0;
  std::int64_t invoiced_usage_minor = 0;
  std::vector<UsageLine> lines;
  std::int64_t lines_total = 0;
  std::vector<CreditEntry> credits;
  bool has_more = false;
  bool credits_have_more = false;
};
OLVA_JSON_RECORD(UsageOverview, period_start, period_end, as_of, balance_minor, (reserved_minor, base::json::defaulted),
                 (available_minor, base::json::defaulted), usage_minor, totals, estimated_credits_minor,
                 estimated_invoice_minor, applied_credits_minor, invoiced_usage_minor, lines,
                 (lines_total, base::json::defaulted), credits, has_more, credits_have_more)

/// Spending over a time range.
struct UsageReport {
  std::int64_t from = 0;
  std::int64_t to = 0;
  std::int64_t as_of = 0;
  std::vector<UsageTotal> totals;
  std::vector<UsageDay> daily;
  std::vector<UsageBreakdown> people;
  std::vector<UsageBreakdown> models;
  std::vector<std::string> actors;
  std::vector<std::string> available_models;
  std::vector<UsageLine> lines;
  std::int64_t lines_total = 0;
  bool has_more = false;
  std::vector<std::string> notes;
};
OLVA_JSON_RECORD(UsageReport, from, to, as_of, totals, daily, people, models, actors, available_models, lines,
                 lines_total, has_more, notes)

/// How a usage kind is shown: "Backups", "AI models", or the text itself.
std::string_view usage_kind_label(std::string_view kind);
/// How a charge's state is shown: "Final", "Unconfirmed (not charged)", "Active (reserved)", or the text.
std::string_view usage_line_state_label(std::string_view state);

}  // namespace olva::client
