#pragma once
// What the entry asks of the application log (base/log): set-up for the console surface, the
// start-up event, and warnings that carry an `error` field.

#include <string>
#include <string_view>
#include <vector>

namespace olva::cli {

/// Sets up the process's log for the console surface ("cli") and this version, once per process.
/// A missing log is reported on standard error unless the run only asks for the version or help
/// (`args` are the words after the program name).
void set_up_logging(std::string_view version, const std::vector<std::string>& args);

/// The trace event "olva started" with the first argument (or "chat") as `command`.
void log_started(std::string_view command);

/// A warning-level event with an `error` field.
void log_warning(std::string_view target, std::string_view message, std::string_view error);

}  // namespace olva::cli
