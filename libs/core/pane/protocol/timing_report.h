#pragma once
// The timing report of a conversation: where the agent's working time went.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/pane/protocol/records.h"

namespace olva::core::pane::protocol {

/// The activity group of a timeline segment; also read by its position in the list.
enum class TimingKind { response, approval, commands, read, edit, search, fetch, other, parallel };
OLVA_JSON_ENUM_STYLED(TimingKind, json::enum_style().by_position(), "Response", "Approval", "Commands", "Read",
                      "Edit", "Search", "Fetch", "Other", "Parallel")

/// The total of one activity label or one tool.
struct TimingRow {
  std::string label;
  std::uint64_t elapsed_ms = 0;
  double percent = 0;
};
OLVA_JSON_RECORD(TimingRow, label, elapsed_ms, percent)

/// One stretch of the timeline.
struct TimingSegment {
  std::uint64_t started_at_ms = 0;
  std::uint64_t offset_ms = 0;
  std::uint64_t elapsed_ms = 0;
  TimingKind kind = TimingKind::response;
  std::string label;
  std::vector<std::string> tools;
  std::vector<std::string> tool_ids;
  std::vector<std::string> failures;
};
OLVA_JSON_RECORD(TimingSegment, started_at_ms, offset_ms, elapsed_ms, kind, label, tools, tool_ids,
                 (failures, json::defaulted))

/// The whole report.
struct TimingReport {
  std::uint64_t elapsed_ms = 0;
  std::vector<TimingRow> rows;
  std::vector<std::string> active;
  std::vector<TimingRow> tools;
  std::vector<TimingSegment> segments;
  std::string detail;
};
OLVA_JSON_RECORD(TimingReport, elapsed_ms, rows, active, tools, segments, detail)

/// The fixed explanation every report carries.
extern const std::string_view kTimingDetail;

/// Assembles a report from the label totals and the tool totals (label and time per tool call):
/// `elapsed_ms` is the sum of the label totals; rows above zero and tools get their percentages,
/// both sorted by time, largest first, then by label bytewise.
TimingReport make_timing_report(const std::map<std::string, std::uint64_t>& label_totals,
                                const std::vector<std::pair<std::string, std::uint64_t>>& tool_totals,
                                std::vector<std::string> active, std::vector<TimingSegment> segments);

}  // namespace olva::core::pane::protocol
