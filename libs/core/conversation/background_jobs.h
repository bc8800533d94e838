#pragma once
// A conversation's background jobs as the pane's clients list them: terminals of tool calls that
// still run, the agent's asynchronous tasks, and the process groups the host tracks; and the
// task list that follows the agent's task updates.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/acp/update_readers.h"
#include "core/pane/protocol/conversation_records.h"
#include "core/pane/protocol/frame.h"

namespace olva::core::conversation {

/// One asynchronous task of the agent, in the order the tasks started.
struct AsyncTask {
  std::string id;
  std::string tool_call_id;
  std::string name;
  std::optional<std::filesystem::path> output_file;
  std::uint32_t output_bytes = 0;
  bool operator==(const AsyncTask&) const = default;
};

/// A process group the host tracks.
struct ProcessGroup {
  std::vector<std::uint32_t> pids;
  std::vector<std::string> commands;
  std::vector<std::string> paths;
  std::vector<pane::protocol::ListeningPort> ports;
  bool listed = false;
};

/// The running terminals of the top-level tool calls that did not fail.
std::vector<pane::protocol::BackgroundJob> tool_call_terminal_jobs(const std::vector<pane::protocol::Frame>& frames);

/// The whole list: tool-call terminals (less those a task stands for), one job per task, then the
/// listed groups that no task claimed through its output file.
std::vector<pane::protocol::BackgroundJob> background_jobs(const std::vector<pane::protocol::Frame>& frames,
                                                          const std::vector<AsyncTask>& tasks,
                                                          const std::vector<ProcessGroup>& groups);

/// Follows one of the agent's task updates.
void apply_async_task_event(std::vector<AsyncTask>& tasks, acp::AsyncTaskUpdate event);

/// The last 1 MiB of a task's output file, invalid UTF-8 shown as U+FFFD; empty when unreadable.
std::string read_output_tail(const std::filesystem::path& path);

}  // namespace olva::core::conversation
