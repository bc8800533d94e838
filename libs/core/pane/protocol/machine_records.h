#pragma once
// Records of machine monitor panes and mirror (remote workspace) panes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/pane/protocol/machine_stats.h"
#include "core/pane/protocol/records.h"
#include "wexel/geometry.h"
#include "wexel/listing.h"

namespace olva::core::pane::protocol {

/// How an app's address is reached.
enum class Opens { olva, tailnet, web };
OLVA_JSON_ENUM(Opens, "olva", "tailnet", "web")

/// Where an app can be opened.
struct Address {
  Opens opens = Opens::web;
  std::string url;
};
OLVA_JSON_RECORD(Address, opens, url)

/// An app a machine serves.
struct ServedApp {
  std::string name;
  std::vector<Address> addresses;
};
OLVA_JSON_RECORD(ServedApp, name, addresses)

/// Recent series of readings, oldest first.
struct MachineHistory {
  std::vector<double> cpu;
  std::vector<double> mem;
  std::vector<double> rx;
  std::vector<double> tx;
};
OLVA_JSON_RECORD(MachineHistory, cpu, mem, rx, tx)

/// One scheduled job of a machine (a systemd timer). Its triggers, last run and account belong
/// to the schedules code, carried whole.
struct Schedule {
  std::string name;
  std::string unit;
  std::vector<json::Value> triggers;
  std::optional<std::int64_t> next_at;
  std::optional<json::Value> last;
  std::optional<json::Value> runs_as;
  bool housekeeping = false;
};
OLVA_JSON_RECORD(Schedule, name, unit, triggers, next_at, last, runs_as, housekeeping)

/// The shared state of a machine monitor pane.
struct MachineState {
  std::optional<std::string> host;
  std::optional<Stats> stats;
  std::optional<double> rx_rate;
  std::optional<double> tx_rate;
  MachineHistory history;
  std::optional<std::string> error;
  std::optional<std::vector<Schedule>> schedules;
  std::optional<std::string> schedules_error;
  std::optional<std::vector<ServedApp>> apps;
  std::optional<std::string> apps_error;
  std::optional<std::vector<HomeFolder>> home;
  std::optional<std::string> home_error;
  bool closed = false;
};
OLVA_JSON_RECORD(MachineState, host, stats, rx_rate, tx_rate, history, error, schedules, schedules_error, apps,
                 apps_error, home, home_error, closed)

/// The summary of a machine monitor pane.
struct MachineSummary {
  std::string id;
  std::string cwd;
  std::optional<std::string> host;
  MachineState state;
};
OLVA_JSON_RECORD(MachineSummary, id, cwd, host, state)

/// The mirrored workspace of a remote pane: the listings of its spaces and agents and the computed
/// layout of the tab it shows, as the terminal-session records read and write them.
struct RemoteState {
  std::string host;
  std::vector<wexel::SpaceListing> spaces;
  std::vector<wexel::AgentListing> agents;
  std::optional<wexel::Layout> layout;
  std::optional<std::string> error;
  bool closed = false;
};
OLVA_JSON_RECORD(RemoteState, host, spaces, agents, (layout, json::defaulted), (error, json::defaulted), closed)

/// The summary of a remote pane.
struct RemoteSummary {
  std::string id;
  std::string cwd;
  std::string host;
  RemoteState state;
};
OLVA_JSON_RECORD(RemoteSummary, id, cwd, host, state)

}  // namespace olva::core::pane::protocol
