/*
 * Passes the command line to `run_entry` and returns its status.
 */
#include "cli/entry.h"

int main(int argc, char** argv) { return olva::cli::run_entry(argc, argv); }
