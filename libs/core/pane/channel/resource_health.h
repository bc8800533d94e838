#pragma once
// The process-wide table of machines' resource health: when each machine was last asked for a
// reading (so links ask at most once a minute between them) and what its readings said.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/pane/protocol/conversation_records.h"

namespace olva::core::pane {

/// Links ask one machine for a reading at most this often.
inline constexpr std::chrono::seconds kResourceHealthInterval{60};
/// A report later than this after the one before starts the count of high readings again.
inline constexpr std::chrono::seconds kResourceHealthStale{150};

/// What the table holds for one machine (none: this computer).
struct MachineHealth {
  std::optional<std::chrono::steady_clock::time_point> last_request;
  std::optional<std::chrono::steady_clock::time_point> last_report;
  /// Reports in a row at memory level 2 or higher (at most 255).
  std::uint8_t high_reports = 0;
  /// The memory level, once two high reports came in a row.
  std::optional<std::uint8_t> level;
  std::optional<bool> disk_low;
};

/// The level of a memory word: "Normal" 0, "Elevated" 1, "MacOsPressure" 2, "LowAvailable" 3;
/// none or an unknown word counts as 0.
std::uint8_t memory_level(const std::optional<std::string>& memory);

/// True, and the request time set to `now`, when `machine` was never asked or was asked at least
/// a minute ago; false (nothing changes) otherwise.
bool resource_health_due(const std::optional<std::string>& machine,
                         std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

/// Records a machine's reading at `now`.
void record_resource_health(const std::optional<std::string>& machine, const protocol::HealthReading& reading,
                            std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

/// A copy of what the table holds for `machine`.
MachineHealth machine_health(const std::optional<std::string>& machine);

}  // namespace olva::core::pane
