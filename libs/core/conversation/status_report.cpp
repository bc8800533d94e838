/*
 * Turns an agent's status into a terminal control sequence and writes it when it differs from the
 * last one. report_agent_status_if_changed runs the path: report_state picks the state word,
 * agent_status_sequence builds the bytes, and write_status_sequence sends them under the output
 * lock, while the caller holds the last sequence. Apart from that, a process-wide list of task
 * sets lets the end of the program cancel the reporters together.
 */
#include "core/conversation/status_report.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <span>

#include "base/log/log.h"
#include "base/text.h"
#include "crypto/encoding.h"

namespace olva::core::conversation {

namespace {

/// Every writer of standard output in this process takes it, so a sequence is never interleaved.
std::recursive_mutex& stdout_lock() {
  static std::recursive_mutex lock;
  return lock;
}

}  // namespace

// The agent id is filtered and the message encoded, so neither can bring in a colon or an escape
// that would end its field early. The state is written as given, so it must be a plain word.
std::string agent_status_sequence(std::string_view agent, std::optional<std::string_view> state,
                                  std::optional<std::string_view> message) {
  if (!state) return "\x1b]7501;state=clear\x1b\\";
  std::string out = "\r\x1b]7501;state=" + std::string(*state);
  std::string app;
  for (char c : agent)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_')
      app += c;
  if (!app.empty()) out += ":app=" + app;
  if (message) {
    auto head = base::first_scalars(*message, 200);
    out += ":msg=" + crypto::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(head.data()), head.size()), true);
  }
  out += "\x1b\\";
  return out;
}

bool status_reporting_enabled() { return std::getenv("WX_TERMINAL_ID") != nullptr && ::isatty(STDOUT_FILENO) == 1; }

std::optional<std::string_view> report_state(const AgentStatusReading& reading) {
  using pane::protocol::TurnOutcome;
  switch (reading.status) {
    case AgentStatus::idle:
      if (reading.outcome == TurnOutcome::stopped || reading.outcome == TurnOutcome::not_connected) return std::nullopt;
      return "idle";
    case AgentStatus::working:
    case AgentStatus::stopping:
      return "working";
    case AgentStatus::blocked:
      return "blocked";
    case AgentStatus::starting:
    case AgentStatus::ended:
      return std::nullopt;
  }
  return std::nullopt;
}

void write_status_sequence(std::string_view bytes) {
  std::lock_guard lock(stdout_lock());
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
  // Saved before the flush, which may overwrite errno; the log below uses it when the write itself
  // fell short.
  const int write_error = errno;
  const bool flushed = std::fflush(stdout) == 0;
  if (!written || !flushed)
    OLVA_WARN("olva_core::report", "Could not report the agent's status to the terminal",
              {"error", base::os_error_message(written ? errno : write_error)});
}

AgentStatus report_agent_status_if_changed(const AgentStatusReading& reading, std::string_view agent,
                                           std::optional<std::string>& last_report) {
  auto state = report_state(reading);
  std::optional<std::string_view> message;
  // A message read with another status is left out, so it cannot make the sequence differ.
  if (reading.status == AgentStatus::blocked && reading.message) message = *reading.message;
  auto bytes = agent_status_sequence(agent, state, message);
  // An empty last_report differs from any sequence, so the first call writes even when that only
  // clears the status.
  if (last_report != bytes) {
    write_status_sequence(bytes);
    last_report = std::move(bytes);
  }
  return reading.status;
}

namespace {
struct ReporterList {
  // Weak pointers, so that being listed does not keep a finished reporter's tasks alive.
  std::mutex lock;
  std::vector<std::weak_ptr<base::async::TaskSet>> tasks;
};
ReporterList& reporter_list() {
  static ReporterList list;
  return list;
}
}  // namespace

void track_agent_status_reporter(std::weak_ptr<base::async::TaskSet> tasks) {
  auto& list = reporter_list();
  std::lock_guard lock(list.lock);
  list.tasks.push_back(std::move(tasks));
}

bool stop_agent_status_reporters() {
  std::vector<std::weak_ptr<base::async::TaskSet>> taken;
  {
    auto& list = reporter_list();
    std::lock_guard lock(list.lock);
    // Taking the list out under the lock and cancelling after its release means that cancel never
    // runs with the list locked.
    taken.swap(list.tasks);
  }
  for (auto& weak : taken)
    if (auto tasks = weak.lock()) tasks->cancel();
  return !taken.empty();
}

}  // namespace olva::core::conversation
