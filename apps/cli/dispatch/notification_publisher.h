#pragma once
// The publisher behind phone notifications for one terminal session: it follows the session's
// agents and reports every agent's state to the account service whenever the picture changes,
// keeping a status file beside its configuration for `notifications status`.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/async/runtime.h"
#include "base/json/record.h"
#include "base/result.h"
#include "wexel/agent_activity.h"

namespace olva::cli::dispatch {

/// The report body: when it was built (microseconds since the epoch) and each agent's state by key.
struct AgentReport {
  std::int64_t sequence = 0;
  std::map<std::string, wexel::AgentStatus> status;
};
OLVA_JSON_RECORD(AgentReport, sequence, status)

/// Each agent by the SHA-256 (lower-case hex) of "source:terminal:pane id"; a later agent with the
/// same key wins. Agent identities leave the computer only as these digests.
std::map<std::string, wexel::AgentStatus> agent_status_map(const std::string& source,
                                                          const std::vector<wexel::AgentPane>& agents);

/// Runs the publisher of the configuration at `config` until the process ends. Returns at once
/// with success when another publisher holds the configuration's lock; a failure when locking
/// fails or the status file cannot be written.
base::async::Task<base::Result<void>> run_notification_publisher(std::filesystem::path config);

}  // namespace olva::cli::dispatch
