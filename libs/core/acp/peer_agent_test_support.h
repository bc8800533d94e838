#pragma once
// Shared by this folder's tests: the SDK agents of tests/peers/agent, a launch of one of them,
// and the lines it received.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/async/runtime.h"
#include "base/json/parse.h"
#include "base/paths.h"
#include "base/testing/temp.h"
#include "core/acp/agent_command.h"
#include "core/acp/launch.h"

namespace olva::core::acp::testing {

inline base::async::Runtime& rt() {
  static base::async::Runtime runtime(4, 2);
  return runtime;
}

/// The agent script, or empty when the source tree or node is not known.
inline std::string agent_script() {
  const char* src = std::getenv("OLVA_SOURCE_DIR");
  if (!src) return {};
  auto script = std::filesystem::path(src) / "tests/peers/agent/agent.mjs";
  auto sdk = std::filesystem::path(src) / "tests/peers/node_modules/@agentclientprotocol/sdk";
  if (!std::filesystem::exists(script) || !std::filesystem::exists(sdk)) return {};
  return script.string();
}

inline std::string node_program() { return find_on_path("node", path_folders(base::env_var("PATH"))).value_or(""); }

/// The messages a peer received, as JSON values, in order.
inline std::vector<base::json::Value> received(const std::string& record) {
  std::ifstream in(record);
  std::vector<base::json::Value> out;
  for (std::string line; std::getline(in, line);)
    if (auto v = base::json::parse(line)) out.push_back(std::move(*v));
  return out;
}

inline std::vector<std::string> methods_of(const std::vector<base::json::Value>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages)
    if (const auto* method = m.find("method")) out.push_back(method->as_string());
  return out;
}

/// A folder for one test with the record file of its peer.
struct PeerRun {
  base::testing::TempDir dir{"olva-acp"};
  std::string record = dir.file("received.jsonl");
  base::testing::ScopedEnv claude_dir{"CLAUDE_CONFIG_DIR", dir.path().string()};

  /// The command line that starts `scenario` with its record file.
  std::string command(const std::string& scenario, const std::string& extra_env = "") const {
    return "ACP_PEER_RECORD=" + record + " " + extra_env + (extra_env.empty() ? "" : " ") + node_program() + " " +
           agent_script() + " " + scenario;
  }

  AgentLaunch launch(const std::string& scenario, SessionStart start = {SessionStart::New{}},
                     std::chrono::nanoseconds limit = std::chrono::seconds(20)) const {
    return AgentLaunch{LaunchPlace{LaunchPlace::AtEndpoint{dir.path() / "pane.sock"}}, dir.path().string(),
                       std::move(start), limit, command(scenario), std::string("conv-1")};
  }
};

/// A launcher for the conversation host that starts agents here for a pane at `endpoint`, with
/// the tests' startup limit (machine and folder there are not used).
inline auto launcher_at(std::filesystem::path endpoint) {
  return [endpoint](SessionStart start, std::string command, std::string folder, std::optional<std::string> conversation,
                    std::optional<std::string>, std::optional<std::string>) {
    return launch_acp_agent(AgentLaunch{LaunchPlace{LaunchPlace::AtEndpoint{endpoint}}, std::move(folder),
                                        std::move(start), std::chrono::seconds(20), std::move(command),
                                        std::move(conversation)});
  };
}

#define SKIP_WITHOUT_PEERS()                                                              \
  do {                                                                                    \
    if (::olva::core::acp::testing::agent_script().empty() ||                             \
        ::olva::core::acp::testing::node_program().empty())                               \
      GTEST_SKIP() << "the SDK agents need node and tests/peers (scripts/setup installs them)"; \
  } while (0)

}  // namespace olva::core::acp::testing
