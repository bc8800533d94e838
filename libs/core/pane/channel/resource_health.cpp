/*
 * Keeps one mutex-guarded entry per machine for the whole process. A caller first claims its turn
 * with resource_health_due, then passes the answer to record_resource_health, which turns a run of
 * high readings into the level that machine_health copies out.
 */
#include "core/pane/channel/resource_health.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace olva::core::pane {

namespace {

struct HealthTable {
  std::mutex mutex;
  std::map<std::optional<std::string>, MachineHealth> machines;
};

HealthTable& table() {
  static HealthTable* t = new HealthTable;  // outlives every link, even at exit
  return *t;
}

}  // namespace

std::uint8_t memory_level(const std::optional<std::string>& memory) {
  if (!memory) return 0;
  if (*memory == "Elevated") return 1;
  if (*memory == "MacOsPressure") return 2;
  if (*memory == "LowAvailable") return 3;
  return 0;
}

bool resource_health_due(const std::optional<std::string>& machine, std::chrono::steady_clock::time_point now) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  auto& entry = t.machines[machine];
  // Check and stamp happen under one lock, so of two links asking at once only one gets true.
  if (entry.last_request && now - *entry.last_request < kResourceHealthInterval) return false;
  entry.last_request = now;
  return true;
}

void record_resource_health(const std::optional<std::string>& machine, const protocol::HealthReading& reading,
                            std::chrono::steady_clock::time_point now) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  auto& entry = t.machines[machine];
  // Reports at 40 s and 200 s are 160 s apart, so the second counts as the first of a new run.
  if (entry.last_report && now - *entry.last_report > kResourceHealthStale) entry.high_reports = 0;
  std::uint8_t level = memory_level(reading.memory);
  if (level >= 2) {
    // Capped because wrapping from 255 to 0 would clear the level in mid-run.
    entry.high_reports = static_cast<std::uint8_t>(std::min<int>(entry.high_reports + 1, 255));
  } else {
    entry.high_reports = 0;
  }
  // The latest report sets the level, not the run's highest: LowAvailable then MacOsPressure gives
  // 2.
  entry.level = entry.high_reports >= 2 ? std::optional<std::uint8_t>(level) : std::nullopt;
  entry.disk_low = reading.disk_low;
  entry.last_report = now;
}

MachineHealth machine_health(const std::optional<std::string>& machine) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  // Looks up with find, so asking about an unknown machine adds no entry.
  auto found = t.machines.find(machine);
  return found == t.machines.end() ? MachineHealth{} : found->second;
}

}  // namespace olva::core::pane
