#pragma once
// What the entry asks of the logging set-up. The logging of the command dispatch fills these in;
// until then they keep nothing.

#include <string_view>

namespace olva::cli {

/// Sets up the process's log for a surface ("cli") and version, once per process.
void set_up_logging(std::string_view surface, std::string_view version);

/// The trace event "olva started" with the first argument (or "chat") as `command`, given as raw
/// bytes: shown as text only when the event is kept.
void log_started(std::string_view command);

/// A warning-level event with an `error` field.
void log_warning(std::string_view target, std::string_view message, std::string_view error);

}  // namespace olva::cli
