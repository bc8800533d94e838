#pragma once
// The plain facts of a machine reached over SSH (processors, load, memory, root disk, kernel,
// distribution, architecture, virtual machine kind): the one script every caller sends, and the
// reader of its output.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace olva::core::machines {

/// What the probe's output gave; absent where it gave nothing readable.
struct ReachReport {
  std::optional<std::uint32_t> cpus;
  std::optional<double> load;
  std::optional<std::uint64_t> mem_total_kib;
  std::optional<std::uint64_t> mem_available_kib;
  std::optional<std::uint64_t> disk_total_kib;
  std::optional<std::uint64_t> disk_used_kib;
  std::optional<std::uint8_t> disk_percent;
  std::optional<std::string> kernel;
  std::optional<std::string> distro;
  std::optional<std::string> arch;
  std::optional<std::string> platform;
  bool operator==(const ReachReport&) const = default;
};

/// The probe script: "#"-headed sections, Linux and macOS commands both run, errors discarded,
/// always exiting 0. Callers may append sections of their own.
std::string reach_probe_script();

/// Reads the script's standard output; never fails.
ReachReport parse_reach_report(std::string_view output);

/// (total KiB, used KiB) from the first line that reads as the root file system's `df -P` line;
/// used counts the space ordinary users cannot have.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_df_root(std::string_view text);

/// used × 100 / total, rounded up; `total` is never 0.
std::uint8_t disk_use_percent(std::uint64_t used, std::uint64_t total);

}  // namespace olva::core::machines
