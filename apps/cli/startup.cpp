#include "cli/startup.h"

#include <atomic>

namespace olva::cli {

namespace {
std::atomic<bool> logging_set_up{false};
}

void set_up_logging(std::string_view, std::string_view) {
  // Once per process; the log itself arrives with the logging of the command dispatch.
  if (logging_set_up.exchange(true)) return;
}

void log_started(std::string_view) {}

void log_warning(std::string_view, std::string_view, std::string_view) {}

}  // namespace olva::cli
