#pragma once
// The desktop program's entry: from the command line alone it chooses the headless reminder run or
// the windowed application, runs it, and turns a failure into the exit status.
#include <string>
#include <vector>

#include "base/result.h"

namespace olva::native_desktop {

enum class Mode { headless_reminders, windowed };

/// Exactly the two words "reminders" "run" (compared byte for byte) choose the headless run.
Mode choose_mode(const std::vector<std::string>& args);

/// Sends the reminders that fell due, with no window.
base::Result<void> run_headless_reminders();

/// Runs the program for these arguments and gives the exit status.
int run_entry(int argc, char** argv);

}  // namespace olva::native_desktop
