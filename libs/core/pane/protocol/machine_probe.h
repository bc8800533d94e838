#pragma once
// The machine status probe: the script a machine monitor runs on the watched computer, and the
// reading of its output. The output is a run of sections, each opened by a marker line
// "__OLVA_<NAME>__"; each section goes to its parser in machine_stats.h.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/pane/protocol/machine_stats.h"

namespace olva::core::pane::protocol {

/// The status script, run with `sh -c` here or as the single remote command over SSH.
std::string machine_status_script();

/// The text of one section: after the marker's first occurrence, cut at the next "__OLVA_", trimmed;
/// empty when the marker does not occur.
std::string_view probe_section(std::string_view output, std::string_view marker);

/// The failed services, the services error and the NixOS configuration of a status output.
struct SystemSections {
  std::vector<FailedService> failed;
  std::optional<std::string> services_error;
  std::optional<NixosConfiguration> nixos;
};

/// Reads the NixOS, units, failed-properties and services-error sections. Bytes that are not UTF-8
/// read as U+FFFD, here and in `parse_machine_stats`.
SystemSections read_system_sections(std::string_view output);

/// The failed services: the units listing (systemctl's JSON array) in its order, each joined with
/// its property block (`systemctl show` output) for the time of its last state change. A listing
/// that is not a JSON array gives none.
std::vector<FailedService> collect_failed_units(std::string_view units, std::string_view properties);

/// One reading from the status script's output. Never fails: a missing or unreadable section only
/// leaves its fields absent or its lists empty; `cpu` is always absent.
Stats parse_machine_stats(std::string_view output);

}  // namespace olva::core::pane::protocol
