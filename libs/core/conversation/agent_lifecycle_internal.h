#pragma once
// What the agent lifecycle's two units share: its small helpers and the history writer.
// Only agent_lifecycle.cpp and agent_lifecycle_events.cpp include it.


#include "base/log/log.h"
#include "base/paths.h"
#include "core/acp/agent_stop.h"
#include "core/agents/builtin_agents.h"
#include "core/agents/connections.h"
#include "core/acp/agent_command.h"
#include "core/acp/update_readers.h"
#include "base/async/timer.h"
#include "core/agents/machine_query.h"
#include "core/agents/relay.h"
#include "core/conversation/agent_account_cards.h"
#include "core/conversation/agent_texts.h"
#include "core/conversation/host_texts.h"
#include "core/conversation/host_updates.h"
#include "core/conversation/host_utilities.h"
#include "core/conversation/kept_picks.h"
#include "core/conversation/option_choice.h"
#include "core/common/shell_words.h"
#include "core/conversation/native_sessions.h"
#include "core/conversation/transcript.h"
#include "core/settings/cached_config.h"

namespace olva::core::conversation {

using base::async::Task;
namespace frame = protocol::frame;

namespace lifecycle_detail {

inline constexpr const char* kTarget = "olva_core::daemon";

inline bool same_connection(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

inline bool has_user_frame(const std::vector<protocol::Frame>& frames) {
  for (const auto& f : frames)
    if (std::holds_alternative<frame::User>(f)) return true;
  return false;
}


/// The user's agent definitions: the `[agents]` table of the settings file (none when unreadable).
inline std::map<std::string, std::string> custom_agents(const std::optional<std::filesystem::path>& file) {
  auto text = read_settings_file(file ? *file : user_config_path());
  if (!text) return {};
  return agents::agents_table_of(*text);
}

/// This computer's saved connections; another machine's cannot be read yet.
Task<base::Result<std::vector<agents::Connection>>> read_local_connections(std::optional<std::string> machine);

inline Task<void> retire_agent(std::shared_ptr<base::async::TaskSet> connection) {
  if (connection) co_await connection->shutdown();
}

}  // namespace lifecycle_detail

template <class F>
void AgentLifecycle::write_history(F&& write) {
  std::lock_guard lock(history_mutex_);
  if (!history_) return;
  if (auto written = write(*history_); !written) {
    const std::string message = "history stopped: " + written.error().message;
    OLVA_WARN(lifecycle_detail::kTarget, message);
    // Dropping an open recorder marks the file as the conversation's latest activity.
    history_.reset();
  }
}

}  // namespace olva::core::conversation
