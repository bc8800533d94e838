#pragma once
// The tool relay `olva --mcp-bridge <endpoint>`: stands in for the agent tool server on standard
// input and output, relaying bytes to and from the pane's endpoint.

#include <string>
#include <vector>

namespace olva::cli {

/// Whether the relay took the process, and the status it ends with.
struct RelayOutcome {
  bool took = false;
  int status = 0;
};

/// Runs the relay when the first argument is exactly `--mcp-bridge`; `args` excludes the program name.
RelayOutcome run_tool_relay(const std::vector<std::string>& args);

/// The body of the input thread: copies standard input to the connection, then the end marker.
void forward_tool_input(int connection);

}  // namespace olva::cli
