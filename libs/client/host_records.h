#pragma once
// Machines that can be picked, grouped under headings, and how to reach one over SSH.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"

namespace olva::client {

/// How to reach a host over SSH; `host_key` is written as null when absent.
struct Dial {
  std::string host;
  std::uint16_t port = 22;
  std::string user;
  std::optional<std::string> host_key;
};
OLVA_JSON_RECORD(Dial, host, port, user, (host_key, base::json::defaulted))

/// One machine that can be picked.
struct HostOption {
  std::string value;
  std::string label;
  std::optional<std::string> org;
  std::optional<std::string> machine;
  std::optional<Dial> dial;
};
OLVA_JSON_RECORD(HostOption, value, label, (org, base::json::defaulted), (machine, base::json::defaulted),
                 (dial, base::json::defaulted))

/// A declared machine that is not set up yet.
struct DeclaredHost {
  std::string name;
  bool waiting = false;
};
OLVA_JSON_RECORD(DeclaredHost, name, waiting)

/// One group of machines under a heading.
struct HostGroup {
  std::string label;
  std::vector<HostOption> hosts;
  std::uint32_t unreadable = 0;
  std::optional<std::string> trouble;
  std::vector<DeclaredHost> declared;
};
OLVA_JSON_RECORD(HostGroup, label, hosts, unreadable, (trouble, base::json::defaulted), (declared, base::json::defaulted))

}  // namespace olva::client
