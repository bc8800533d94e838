#pragma once
// One reading of a watched computer, and the parsers of the probe's output sections.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/pane/protocol/records.h"

namespace olva::core::pane::protocol {

/// A program using much memory: all its processes together.
struct Program {
  std::string name;
  double bytes = 0;
  std::uint32_t processes = 0;
};
OLVA_JSON_RECORD(Program, name, bytes, processes)

/// One of the largest folders of the home folder.
struct HomeFolder {
  std::string path;
  double bytes = 0;
};
OLVA_JSON_RECORD(HomeFolder, path, bytes)

/// The NixOS configuration of a machine that runs NixOS.
struct NixosConfiguration {
  std::string version;
  std::optional<std::string> running_system;
  std::vector<std::string> source_files;
};
OLVA_JSON_RECORD(NixosConfiguration, version, running_system, source_files)

/// A failed system service.
struct FailedService {
  std::string name;
  std::string unit;
  std::optional<std::int64_t> since;
};
OLVA_JSON_RECORD(FailedService, name, unit, since)

/// One reading of a machine.
struct Stats {
  std::optional<double> cpu;
  std::optional<std::string> load;
  std::optional<double> mem_used;
  std::optional<double> mem_total;
  std::optional<double> swap_used;
  std::optional<double> mem_compressed;
  std::vector<Program> programs;
  std::optional<double> desktop_memory;
  std::optional<double> disk_used;
  std::optional<double> disk_total;
  std::optional<double> net_rx;
  std::optional<double> net_tx;
  std::optional<NixosConfiguration> nixos;
  std::vector<FailedService> failed;
  std::optional<std::string> services_error;
};
OLVA_JSON_RECORD(Stats, cpu, load, mem_used, mem_total, swap_used, mem_compressed, programs, desktop_memory,
                 disk_used, disk_total, net_rx, net_tx, nixos, failed, services_error)

/// The load averages: the first three numbers, two decimals each, or none.
std::optional<std::string> parse_load(std::string_view section);

/// Linux memory (/proc/meminfo, KiB): fills mem_total, mem_used and swap_used; false when
/// MemTotal or MemAvailable is missing (the macOS form applies then).
bool parse_linux_memory(std::string_view section, Stats& stats);

/// macOS memory: the installed bytes (first line of `memsize`), the page statistics (vm_stat) and
/// the swap usage text ("total = ... used = 2.00K ..."): fills mem_total, mem_used, mem_compressed
/// and swap_used.
void parse_macos_memory(std::string_view memsize, std::string_view page_stats, std::string_view swap, Stats& stats);

/// The root file system's `df -Pk` line, read as the reach report reads it: fills disk_total and
/// disk_used in bytes.
void parse_root_disk(std::string_view section, Stats& stats);

/// Network counters (Linux /proc/net/dev or macOS netstat lines): fills net_rx and net_tx.
void parse_network(std::string_view section, Stats& stats);

/// The processes section ("KiB command" lines): the five largest programs by name.
std::vector<Program> parse_programs(std::string_view section);

/// The home folder's disk usage ("KiB ./name" lines): the five largest folders.
std::vector<HomeFolder> parse_home_folders(std::string_view section);

}  // namespace olva::core::pane::protocol
