#pragma once
// Reaching a website of another machine (an app's loopback sign-in callback there) from this
// device: the system `ssh` with a local port forward, kept in a process-wide registry and reused
// by later requests for the same machine and address while it still answers.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/runtime.h"
#include "base/result.h"

namespace olva::core::acp {

/// An http(s) address read for forwarding.
struct WebsiteAddress {
  std::string scheme;
  /// Without brackets (an IPv6 literal is bare).
  std::string host;
  /// The explicit port, else the scheme's default.
  std::uint16_t port = 0;
  /// The path, then "?query" and "#fragment" when present.
  std::string rest;
};

/// Reads an http or https address with a host.
base::Result<WebsiteAddress> read_website_address(std::string_view address);

/// The `ssh` destination of a machine: its alias's destination, else the text itself. A machine
/// reached through the terminal-session side ("wexel:...") is refused.
base::Result<std::string> forward_destination(std::string_view machine);

/// A loopback TCP port nothing listens on at the moment.
base::Result<std::uint16_t> free_loopback_port();

/// The `-L` argument: "127.0.0.1:<local port>:<host>:<port>", an IPv6 host in brackets.
std::string local_forward_spec(std::string_view host, std::uint16_t port, std::uint16_t local_port);

/// Opens (or reuses) a forward to `address` as `machine` sees it and gives the address through it:
/// the same scheme, path and query on 127.0.0.1 and the local port. With `remember_port` the local
/// port is the one remembered for this machine and address across runs.
base::async::Task<base::Result<std::string>> open_website_forward(std::string machine, std::string address,
                                                                  bool remember_port);

// ---- What the machine-connection side provides (the names it gives machines, the ports it
// remembers) ----

/// The destination the process-wide alias table holds for `machine`, else `machine` itself.
std::string resolve_box_alias(std::string_view machine);

/// The ssh options of a machine connection to `destination`: batch mode, strict host-key checking,
/// a 5-second connect time-out, a 30-second keep-alive and this process's control path (a
/// connection already open to the machine is shared; with none, ssh connects afresh).
std::vector<std::string> box_ssh_options(std::string_view destination);

/// Names `machine` as an alias of `destination` for this process (the machine connections set
/// them as they connect).
void set_box_alias(std::string machine, std::string destination);

/// The port remembered under `key` in `<folder>/forward-ports.json` (guarded across processes by
/// `forward-ports.lock`); a free one is taken and remembered when the key has none. Errors read
/// "Could not preserve browser address: <cause>".
base::Result<std::uint16_t> remembered_browser_port(const std::filesystem::path& folder, const std::string& key);

/// The program's data folder: `OLVA_HOME`, else `<home>/.olva`; none without a home.
std::optional<std::filesystem::path> data_home_dir();

}  // namespace olva::core::acp
