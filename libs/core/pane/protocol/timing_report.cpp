/*
 * Turns raw totals into the finished report in one pass: sum, percentages, sorting, then the lists
 * that are passed through. The label totals set the scale for both tables.
 */
#include "core/pane/protocol/timing_report.h"

#include <algorithm>

namespace olva::core::pane::protocol {

const std::string_view kTimingDetail =
    "Based on activity reported by your agent. No extra AI calls. Idle time is excluded and overlapping tools count "
    "once. Colors group activity types; red marks a failed attempt. Waiting for agent may include thinking or "
    "connection delays. Commands show elapsed time, not CPU usage. Background work can only be measured while the "
    "agent reports it as running.";

TimingReport make_timing_report(const std::map<std::string, std::uint64_t>& label_totals,
                                const std::vector<std::pair<std::string, std::uint64_t>>& tool_totals,
                                std::vector<std::string> active, std::vector<TimingSegment> segments) {
  TimingReport r;
  // The sum must be complete before percent is called, as the lambda reads it by reference.
  for (const auto& [label, ms] : label_totals) r.elapsed_ms += ms;
  auto percent = [&](std::uint64_t ms) {
    // An empty report would otherwise divide zero by zero.
    return r.elapsed_ms == 0 ? 0.0 : static_cast<double>(ms) * 100.0 / static_cast<double>(r.elapsed_ms);
  };
  for (const auto& [label, ms] : label_totals)
    if (ms > 0) r.rows.push_back({label, ms, percent(ms)});
  // Tools with zero time stay in. Overlapping tools can exceed 100 percent together: 4000 and 500
  // ms of 4000 give 100 and 12.5.
  for (const auto& [label, ms] : tool_totals) r.tools.push_back({label, ms, percent(ms)});
  auto order = [](const TimingRow& a, const TimingRow& b) {
    return a.elapsed_ms != b.elapsed_ms ? a.elapsed_ms > b.elapsed_ms : a.label < b.label;
  };
  std::stable_sort(r.rows.begin(), r.rows.end(), order);
  std::stable_sort(r.tools.begin(), r.tools.end(), order);
  r.active = std::move(active);
  r.segments = std::move(segments);
  r.detail = kTimingDetail;
  return r;
}

}  // namespace olva::core::pane::protocol
