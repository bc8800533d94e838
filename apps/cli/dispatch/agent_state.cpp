/*
 * Takes back what this process showed of its agent's state once a command is over. Report tasks
 * leave an abort call in a locked list, and clearing empties that list, runs the calls, writes the
 * clear escape and then asks the installed clearer to drop the label within a time limit. With no
 * reports registered, or with no terminal to report to, nothing is written. Failures while
 * clearing are logged and do not reach the caller.
 */
#include "cli/dispatch/agent_state.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "base/async/timer.h"
#include "base/log/log.h"
#include "base/paths.h"

namespace olva::cli::dispatch {

namespace {

std::mutex g_reports_mutex;
std::vector<std::function<void()>> g_reports;

std::mutex g_clearer_mutex;
LabelClearer g_clearer;

}  // namespace

void register_agent_state_report(std::function<void()> abort) {
  std::lock_guard lock(g_reports_mutex);
  g_reports.push_back(std::move(abort));
}

bool stop_agent_state_reports() {
  std::vector<std::function<void()>> taken;
  {
    std::lock_guard lock(g_reports_mutex);
    // The list is taken under the lock but the calls run after it is released, so an abort that
    // registers a report does not deadlock on the mutex.
    taken.swap(g_reports);
  }
  for (auto& abort : taken)
    if (abort) abort();
  return !taken.empty();
}

bool reports_to_terminal() { return base::env_var("WX_TERMINAL_ID").has_value() && ::isatty(1) == 1; }

// Only a missing state means "clear"; an empty string gives an escape with nothing after `state=`.
std::string agent_state_escape(std::optional<std::string_view> state) {
  std::string out = "\x1b]7501;state=";
  out += state ? *state : std::string_view("clear");
  out += "\x1b\\";
  return out;
}

void write_to_terminal(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(1, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      OLVA_WARN("olva_core::report", "Could not report the agent's status to the terminal",
                {"error", base::os_error("could not write to standard output").to_string()});
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void set_terminal_label_clearer(LabelClearer clearer) {
  std::lock_guard lock(g_clearer_mutex);
  g_clearer = std::move(clearer);
}

base::async::Task<base::Result<void>> clear_terminal_agent_label() {
  LabelClearer clearer;
  {
    std::lock_guard lock(g_clearer_mutex);
    // Copied so that the lock is not held while the coroutine is suspended, and so that installing
    // another clearer does not disturb a call under way.
    clearer = g_clearer;
  }
  if (!clearer)
    co_return base::fail(base::ErrorKind::unavailable, "the terminal-session client is not available in this build");
  co_return co_await clearer();
}

base::async::Task<void> clear_agent_state(std::chrono::milliseconds limit) {
  if (!stop_agent_state_reports()) co_return;
  if (!reports_to_terminal()) co_return;
  write_to_terminal(agent_state_escape(std::nullopt));
  // Told apart from a clearer that itself failed: only the limit leaves `answered` unset.
  bool answered = false;
  // The coroutine uses the lambda's captured reference to `answered`, so both must stay alive in
  // this frame until the wait below is over.
  auto ask = [&answered]() -> base::async::Task<base::Result<void>> {
    auto r = co_await clear_terminal_agent_label();
    answered = true;
    co_return r;
  };
  auto cleared = co_await base::async::with_timeout(limit, ask());
  // With no clearer installed the call still returns, with an error, so that case is logged by the
  // second warning and not as a core that did not answer.
  if (!answered) {
    OLVA_WARN("olva_core::report", "The core did not answer clearing what the agent was doing");
    co_return;
  }
  if (!cleared)
    OLVA_WARN("olva_core::report", "Could not clear what the agent was doing from the terminal",
              {"error", cleared.error().to_string()});
}

}  // namespace olva::cli::dispatch
