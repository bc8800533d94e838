#pragma once
// The console program's entry: the tool relay test first, then logging, PATH, the parse into `Cli`
// and the top-level run on the runtime.

namespace olva::cli {

/// Runs the program for these arguments and gives the exit status.
int run_entry(int argc, char** argv);

}  // namespace olva::cli
