#pragma once
// A conversation import here or on another machine: the scan and the import, and how a machine's
// answer (its exit code and output) becomes a record or one message.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/import/records.h"

namespace olva::cli {

/// A console program run on a machine: its exit code (none when it had none) and its output.
struct MachineRun {
  std::optional<int> exit_code;
  std::string out;
  std::string err;
};

/// Runs a console-program command line on an SSH destination through the system `ssh`.
std::expected<MachineRun, std::string> run_console_program_on_machine(const std::string& destination,
                                                                      const std::string& command_line);

/// The `ssh` argument list that runs `command_line` on `destination`; refuses a destination that
/// `ssh` would take as an option.
std::expected<std::vector<std::string>, std::string> console_program_command(const std::string& destination,
                                                                             const std::string& command_line);

std::expected<Scan, std::string> read_scan_json(std::string_view text);
std::expected<Outcome, std::string> read_outcome_json(std::string_view text);

/// The record a machine answered with, or the one message its answer comes down to.
std::expected<Scan, std::string> scan_from_machine(const MachineRun& run);
std::expected<Outcome, std::string> outcome_from_machine(const MachineRun& run);

/// The progress of an import: items done, items in all.
using ImportProgress = std::function<void(std::uint64_t, std::uint64_t)>;

/// Scans for conversations to import, here or (with a destination) on that machine.
std::expected<Scan, std::string> scan_conversations_to_import(const std::optional<std::string>& destination,
                                                              const std::vector<ImportSource>& sources);

/// Imports conversations, here or (with a destination) on that machine, where progress is not reported.
std::expected<Outcome, std::string> import_conversations_on(const std::optional<std::string>& destination,
                                                            const std::vector<ImportSource>& sources,
                                                            const ImportProgress& progress);

}  // namespace olva::cli
