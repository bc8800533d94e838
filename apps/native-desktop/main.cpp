/*
 * Hands the process arguments to run_entry and returns its exit status.
 */
#include "native-desktop/entry.h"

int main(int argc, char** argv) { return olva::native_desktop::run_entry(argc, argv); }
