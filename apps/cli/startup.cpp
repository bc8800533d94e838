#include "cli/startup.h"

#include <algorithm>
#include <iterator>

#include "base/log/log.h"
#include "base/text.h"

namespace olva::cli {

void set_up_logging(std::string_view version, const std::vector<std::string>& args) {
  // `olva --version` in a script, or a look at the help, should not warn about logging each time.
  static constexpr std::string_view kQuiet[] = {"--version", "-V", "-v", "--help", "-h", "help"};
  bool quiet = !args.empty() && std::find(std::begin(kQuiet), std::end(kQuiet), args.front()) != std::end(kQuiet);
  base::log::init_logging(base::log::Surface::cli, version, !quiet);
}

void log_started(std::string_view command) {
  // The argument is raw bytes: made into text only when the event is kept.
  OLVA_TRACE("olva", "olva started", {"command", base::valid_utf8(command)});
}

void log_warning(std::string_view target, std::string_view message, std::string_view error) {
  if (!base::log::enabled(base::log::Level::warn, target)) return;
  base::log::write_log_event(base::log::Event{base::log::Level::warn, target, __FILE__, __LINE__, message,
                                              {{"error", error}}});
}

}  // namespace olva::cli
