#pragma once
// A conversation import here or on another machine: the scan and the import, and how a machine's
// answer (its exit code and output) becomes a record or one message.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "cli/import/records.h"

namespace olva::cli {

/// A console program run on a machine: its exit code (none when it had none) and its output.
struct MachineRun {
  std::optional<int> exit_code;
  std::string out;
  std::string err;
};

/// The bounds of a run on a machine. Past the deadline, or past the output cap, the whole process
/// group is killed and the run fails; of the error output only the tail is kept.
struct MachineRunLimits {
  std::chrono::milliseconds deadline{std::chrono::minutes(30)};
  std::size_t max_output = std::size_t{64} << 20;
  std::size_t error_tail = std::size_t{64} << 10;
};

/// Runs a console-program command line on an SSH destination through the system `ssh`, within
/// `limits`.
base::Result<MachineRun> run_console_program_on_machine(const std::string& destination,
                                                        const std::string& command_line,
                                                        const MachineRunLimits& limits = {});

/// The `ssh` argument list that runs `command_line` on `destination`; refuses a destination that
/// `ssh` would take as an option.
base::Result<std::vector<std::string>> console_program_command(const std::string& destination,
                                                               const std::string& command_line);

base::Result<Scan> read_scan_json(std::string_view text);
base::Result<Outcome> read_outcome_json(std::string_view text);

/// The record a machine answered with, or the one message its answer comes down to.
base::Result<Scan> scan_from_machine(const MachineRun& run);
base::Result<Outcome> outcome_from_machine(const MachineRun& run);

/// The progress of an import: items done, items in all.
using ImportProgress = std::function<void(std::uint64_t, std::uint64_t)>;

/// Scans for conversations to import, here or (with a destination) on that machine.
base::Result<Scan> scan_conversations_to_import(const std::optional<std::string>& destination,
                                                const std::vector<ImportSource>& sources);

/// Imports conversations, here or (with a destination) on that machine, where progress is not reported.
base::Result<Outcome> import_conversations_on(const std::optional<std::string>& destination,
                                              const std::vector<ImportSource>& sources, const ImportProgress& progress);

}  // namespace olva::cli
