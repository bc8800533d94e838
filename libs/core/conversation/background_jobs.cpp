/*
 * Merges three sources into one job list, follows the agent's task events and reads the end of an
 * output file. Frames first yield their running terminals; tasks then replace the terminals of
 * their own tool calls and claim process groups by output file; the listed groups left over come
 * last. Nothing is kept between calls: the caller holds the task list, which events change and the
 * list builder only reads.
 */
#include "core/conversation/background_jobs.h"

#include <algorithm>
#include <fstream>

#include "base/text.h"

namespace olva::core::conversation {

namespace protocol = pane::protocol;

namespace {

constexpr std::uint64_t kTailBytes = 1024 * 1024;

const protocol::frame::Tool* tool_of(const protocol::Frame& frame) { return std::get_if<protocol::frame::Tool>(&frame); }

}  // namespace

// Looks at the frames themselves, not at calls nested in a tool frame. A call without a status
// counts as not failed, and a completed call still contributes its terminals that have no exit.
std::vector<protocol::BackgroundJob> tool_call_terminal_jobs(const std::vector<protocol::Frame>& frames) {
  std::vector<protocol::BackgroundJob> jobs;
  for (const auto& frame : frames) {
    const auto* tool = tool_of(frame);
    if (!tool || (tool->status && std::holds_alternative<protocol::open_status::Failed>(*tool->status))) continue;
    for (const auto& item : tool->content) {
      const auto* terminal = std::get_if<protocol::tool_content::Terminal>(&item);
      if (!terminal || terminal->exit) continue;
      jobs.push_back({terminal->terminal_id, tool->id, tool->title, static_cast<std::uint32_t>(terminal->output.size()),
                      terminal->ours, {}});
    }
  }
  return jobs;
}

std::vector<protocol::BackgroundJob> background_jobs(const std::vector<protocol::Frame>& frames,
                                                    const std::vector<AsyncTask>& tasks,
                                                    const std::vector<ProcessGroup>& groups) {
  std::vector<protocol::BackgroundJob> jobs;
  for (auto& job : tool_call_terminal_jobs(frames)) {
    // A task and a terminal of the same tool call would show one piece of work twice, so the
    // terminal gives way.
    bool stood_for = false;
    for (const auto& task : tasks) stood_for = stood_for || task.tool_call_id == job.tool_call_id;
    if (!stood_for) jobs.push_back(std::move(job));
  }
  std::vector<bool> claimed(groups.size(), false);
  for (const auto& task : tasks) {
    // The first group holding exactly this path wins and lends its ports. Tasks with the same file
    // share that group, and even an unlisted group can be claimed.
    const ProcessGroup* group = nullptr;
    if (task.output_file && base::is_valid_utf8(task.output_file->string())) {
      const std::string file = task.output_file->string();
      for (std::size_t i = 0; i < groups.size() && !group; ++i)
        for (const auto& path : groups[i].paths)
          if (path == file) {
            group = &groups[i];
            claimed[i] = true;
            break;
          }
    }
    std::string title = task.name;
    for (const auto& frame : frames)
      if (const auto* tool = tool_of(frame); tool && tool->id == task.tool_call_id && !tool->title.empty()) {
        title = tool->title;
        break;
      }
    jobs.push_back({task.id, task.tool_call_id, std::move(title), task.output_bytes, true,
                    group ? group->ports : std::vector<protocol::ListeningPort>{}});
  }
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const auto& group = groups[i];
    // The emptiness checks guard the two front() calls below; pids {22, 23} give the id
    // "group:22".
    if (!group.listed || claimed[i] || group.pids.empty() || group.commands.empty()) continue;
    jobs.push_back({"group:" + std::to_string(group.pids.front()), "", group.commands.front(), 0, true, group.ports});
  }
  return jobs;
}

void apply_async_task_event(std::vector<AsyncTask>& tasks, acp::AsyncTaskUpdate event) {
  auto find = [&](const std::string& id) {
    return std::find_if(tasks.begin(), tasks.end(), [&](const AsyncTask& t) { return t.id == id; });
  };
  if (auto* spawned = std::get_if<acp::AsyncTaskUpdate::Spawned>(&event.value)) {
    // A repeated spawn changes nothing, so the first name, call and file stay.
    if (find(spawned->task_id) != tasks.end()) return;
    AsyncTask task{spawned->task_id, spawned->tool_call_id, spawned->name, std::nullopt, 0};
    if (spawned->output_file) task.output_file = *spawned->output_file;
    tasks.push_back(std::move(task));
  } else if (auto* changed = std::get_if<acp::AsyncTaskUpdate::Changed>(&event.value)) {
    auto it = find(changed->task_id);
    // A change without a file keeps the old one, and an unknown id is ignored.
    if (changed->output_file && it != tasks.end()) it->output_file = *changed->output_file;
  } else if (auto* ended = std::get_if<acp::AsyncTaskUpdate::Ended>(&event.value)) {
    std::erase_if(tasks, [&](const AsyncTask& t) { return t.id == ended->task_id; });
  }
}

std::string read_output_tail(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  // After an error the size is meaningless, so ec is tested first and reading starts at 0. A 3 MiB
  // file is read from byte 2,097,152, one of exactly 1 MiB from 0.
  std::uint64_t start = !ec && size > kTailBytes ? size - kTailBytes : 0;
  in.seekg(static_cast<std::streamoff>(start));
  if (!in) return {};
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {};
  return base::valid_utf8(bytes);
}

}  // namespace olva::core::conversation
