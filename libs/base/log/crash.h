#pragma once
// Crash records: the first fatal failure of a process ("panic": an uncaught exception, a fatal signal,
// an explicit panic() or a task that threw) leaves one `CrashReport` in `<home>/crash.json` with the
// last 64 KiB of the application log, so a later run can show or send it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "base/log/log.h"
#include "base/result.h"

namespace olva::base::log {

/// One crash, as kept in crash.json (fields in this order on disk).
struct CrashReport {
  std::uint64_t at = 0;
  std::string surface;
  std::string version;
  std::string message;
  std::optional<std::string> location;
  std::string backtrace;
  std::optional<std::string> platform;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> logs;
};

}  // namespace olva::base::log

#include "base/json/record.h"

namespace olva::base::log {

OLVA_JSON_RECORD(CrashReport, at, surface, version, message, location, backtrace, (platform, json::defaulted),
                 (pid, json::defaulted), (logs, json::defaulted))

/// The bytes of crash.json: the record pretty-printed, two-space indent, no final line feed.
std::string crash_report_text(const CrashReport& report);

/// Reads a crash record: keys in any order (unknown ones skipped, none twice) or the array form, the
/// last three fields optional.
Result<CrashReport> read_crash_report_json(std::string_view text);

/// `<home>/crash.json`, or none when there is no home folder.
std::optional<std::filesystem::path> crash_record_path();

/// The waiting record at `crash_record_path`; none when there is no path or no readable file. A
/// file that does not parse is logged ("dropping a crash record that does not parse", with `path`
/// and `error`), removed, and gives none; a record that parses stays in place.
std::optional<CrashReport> read_crash_record();

/// Removes the waiting record; no path or a file already gone is success.
Result<void> remove_crash_record();

/// Writes the record whole (parent folders created, temporary sibling renamed over the file).
Result<void> write_crash_record(const std::filesystem::path& path, const CrashReport& report);

/// Installs the process's crash handling (uncaught exceptions and fatal signals); `init_logging`
/// calls it once, before the log itself is set up.
void install_crash_hook(std::optional<std::filesystem::path> crash_path,
                        std::optional<std::filesystem::path> log_path, std::string version, Surface surface);

/// Logs a failure as "the process panicked" and writes the crash record if this is the first one of
/// the process; does not end the process (a failed task ends only that task).
void report_panic(std::string_view message, std::optional<std::string> location);

/// A panic on the calling thread: reported as above, the message written to standard error, and the
/// process ended with status 101.
[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

/// The message a caught exception stands for: its what() when it is a std::exception (or a string),
/// else "a panic with no message".
std::string panic_message(std::exception_ptr error);

}  // namespace olva::base::log
