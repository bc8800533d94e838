/*
 * Turns the command line into one of two runs and its result into an exit status. run_entry strips
 * the program name, asks choose_mode, and calls run_headless or run_desktop; both report failure
 * as a Result, which becomes an "Error: " line on standard error and status 1.
 */
#include "native-desktop/entry.h"

#include <unistd.h>

#include <exception>
#include <optional>

#include "base/async/runtime.h"
#include "base/log/log.h"
#include "base/version.h"
#include "native-desktop/desktop.h"

namespace olva::native_desktop {

Mode choose_mode(const std::vector<std::string>& args) {
  // The size test comes first, so indexing stays within the list; a third word also selects the
  // window.
  if (args.size() == 2 && args[0] == "reminders" && args[1] == "run") return Mode::headless_reminders;
  return Mode::windowed;
}

base::Result<void> run_headless_reminders() {
  return base::fail(base::ErrorKind::unavailable,
                    "This build of Olva cannot send reminders without a window yet; open Olva to have them sent.");
}

namespace {

base::async::Task<base::Result<void>> headless_reminders() { co_return run_headless_reminders(); }

base::Result<void> run_headless(const std::vector<std::string>&) {
  base::log::init_logging(base::log::Surface::cli, base::kVersion);
  // The optional lets construction be caught in the try block while the runtime lives on past it.
  std::optional<base::async::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    return base::fail(base::ErrorKind::other, e.what());
  }
  auto result = runtime->block_on(headless_reminders());
  runtime->shutdown();
  return result;
}

}  // namespace

int run_entry(int argc, char** argv) {
  // With argc 3 the range holds the two words after the program name; with argc 0 it is empty
  // instead of starting past the end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  base::Result<void> result;
  if (choose_mode(args) == Mode::headless_reminders) {
    result = run_headless(args);
  } else {
    result = run_desktop(args);
    if (!result) OLVA_ERROR("olva_native", "Olva could not run", {"error", result.error()});
  }
  if (result) return 0;
  std::string line = "Error: " + result.error().to_string() + "\n";
  (void)!::write(2, line.data(), line.size());
  return 1;
}

}  // namespace olva::native_desktop
