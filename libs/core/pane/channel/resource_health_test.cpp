#include "core/pane/channel/resource_health.h"

#include <gtest/gtest.h>

namespace olva::core::pane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// A machine name no earlier test (nor an earlier run of this one) has put in the process-wide table.
std::string fresh_machine(const std::string& name) {
  static int runs = 0;
  return name + "-" + std::to_string(++runs);
}

TEST(ResourceHealth, OneRequestAMinutePerMachine) {
  const auto t0 = Clock::now();
  const std::optional<std::string> box = fresh_machine("health-due-box"), other = fresh_machine("health-due-other");
  EXPECT_TRUE(resource_health_due(box, t0));
  EXPECT_FALSE(resource_health_due(box, t0 + 59s));
  EXPECT_TRUE(resource_health_due(other, t0 + 59s));  // each machine keeps its own time
  EXPECT_TRUE(resource_health_due(box, t0 + 60s));
  EXPECT_FALSE(resource_health_due(box, t0 + 61s));
}

TEST(ResourceHealth, TheLevelShowsOnceTwoHighReadingsCameInARow) {
  struct Step {
    std::chrono::seconds at;
    const char* memory;
    int high_reports;
    int level;  // -1: none
  };
  const Step steps[] = {
      {0s, "LowAvailable", 1, -1},
      {10s, "MacOsPressure", 2, 2},
      {20s, "LowAvailable", 3, 3},
      {30s, "Elevated", 0, -1},  // a lower level starts the count again
      {40s, "LowAvailable", 1, -1},
      {200s, "LowAvailable", 1, -1},  // too long after the one before
      {210s, "LowAvailable", 2, 3},
  };
  const auto t0 = Clock::now();
  const std::optional<std::string> box = fresh_machine("health-level-box");
  for (const auto& s : steps) {
    record_resource_health(box, protocol::HealthReading{s.memory, s.at == 20s}, t0 + s.at);
    auto h = machine_health(box);
    EXPECT_EQ(h.high_reports, s.high_reports) << s.at.count();
    EXPECT_EQ(h.level ? int(*h.level) : -1, s.level) << s.at.count();
    EXPECT_EQ(h.disk_low, std::optional<bool>(s.at == 20s)) << s.at.count();
  }
}

}  // namespace
}  // namespace olva::core::pane
