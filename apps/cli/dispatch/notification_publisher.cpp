/*
 * Follows one terminal session and posts the state of its agents to the account service, in two
 * nested loops. The outer loop, in run_notification_publisher, holds the lock, starts a connection
 * pass, records why it ended and tries again after a pause. The inner loop, in connection_pass,
 * reads the agents, hands them to report_step and waits for the next event. Failures travel up in
 * PassEnd: an ordinary one leads to a retry, a fatal one ends the publisher.
 */
#include "cli/dispatch/notification_publisher.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "base/async/timer.h"
#include "base/fs.h"
#include "base/log/log.h"
#include "base/sha256.h"
#include "client/api.h"
#include "client/api_client.h"
#include "client/notification_registration.h"
#include "wexel/client.h"
#include "wexel/client_error.h"

namespace olva::cli::dispatch {

namespace fs = std::filesystem;
using base::async::Task;
using namespace std::chrono_literals;

namespace {

// The last report the service accepted. It belongs to the outer loop and outlives a connection, so
// reconnecting with the same token and states posts nothing new.
struct LastReport {
  std::string token;
  std::map<std::string, wexel::AgentStatus> status;
};

// How one connection pass ended: a failure text, or a status file that cannot be written (which
// ends the publisher).
struct PassEnd {
  std::optional<std::string> failure;
  std::optional<base::Error> fatal;
};

base::Result<client::Registration> read_config(const fs::path& config) {
  auto bytes = OLVA_TRY(base::read_file(config));
  return client::read_registration(bytes);
}

// An empty error means the publisher is working. The time is written on each call, so the file
// also shows when the publisher was last active.
base::Result<void> write_status(const fs::path& config, const std::optional<std::string>& error) {
  const std::string text = base::json::write(client::PublisherStatus{error, client::unix_micros_now()});
  return base::write_file_atomic(client::publisher_sibling(config, "status"), text, {.mode = 0600, .create_parents = false});
}

client::ClientResult<base::json::Value> post_report(client::ApiClient api, AgentReport report) {
  return client::api_post<base::json::Value>(api, "/v1/account/notifications/agents", report);
}

// Reads the configuration again (the token may have changed), reports when something changed
// since the last accepted report, and writes the status file.
Task<PassEnd> report_step(const fs::path& config, const std::string& source,
                          const std::vector<wexel::AgentPane>& agents, std::optional<LastReport>& last_report) {
  // An unreadable configuration counts as an ordinary failure, so the publisher keeps trying until
  // the file can be read again.
  auto registration = read_config(config);
  if (!registration) co_return PassEnd{registration.error().message, std::nullopt};
  auto status = agent_status_map(source, agents);
  // A new token forces a full report even when no agent changed state.
  if (!last_report || last_report->token != registration->token || last_report->status != status) {
    client::ApiClient api = client::new_api_client(registration->server);
    api.token = registration->token;
    auto answer = co_await base::async::blocking_for(10s, &post_report, api, AgentReport{client::unix_micros_now(), status});
    if (!answer) {
      if (answer.error().kind == base::ErrorKind::timed_out) co_return PassEnd{"Notification report timed out", std::nullopt};
      co_return PassEnd{answer.error().message, std::nullopt};
    }
    // There are two layers of result: the outer one says whether the call finished within 10
    // seconds, the inner one what the request came to.
    if (!*answer) co_return PassEnd{answer->error().describe(), std::nullopt};
    // Set only after the service accepted the report, so a failed one is sent again on the next
    // pass.
    last_report = LastReport{registration->token, std::move(status)};
  }
  if (auto written = write_status(config, std::nullopt); !written) co_return PassEnd{std::nullopt, written.error()};
  co_return PassEnd{};
}

// The socket and source are read once per pass, while report_step reads the server and token
// afresh each time. A changed socket is therefore picked up only after this connection ends.
Task<PassEnd> connection_pass(const fs::path& config, std::optional<LastReport>& last_report) {
  auto registration = read_config(config);
  if (!registration) co_return PassEnd{registration.error().message, std::nullopt};
  auto client = co_await wexel::WexelClient::connect(registration->socket);
  if (!client) co_return PassEnd{wexel::fmt_wexel_client_error(client.error()), std::nullopt};
  // Subscribing comes before the first read of the agents, so that a change during that read
  // already has a subscription to arrive on.
  auto events = (*client)->subscribe_events();
  if (!events) {
    (*client)->close();
    co_return PassEnd{wexel::fmt_wexel_client_error(events.error()), std::nullopt};
  }
  for (;;) {
    // Every notice, a pane change or an agent's new state, is answered by reading the agents
    // afresh from what the client now knows of the session.
    auto agents = co_await wexel::session_agent_entries(**client);
    if (!agents) {
      (*client)->close();
      co_return PassEnd{wexel::fmt_wexel_client_error(agents.error()), std::nullopt};
    }
    PassEnd step = co_await report_step(config, registration->source, *agents, last_report);
    if (step.failure || step.fatal) {
      (*client)->close();
      co_return step;
    }
    // The wait stands at the end of the loop, so the first report goes out without waiting for an
    // event.
    if (!co_await events->recv()) {
      (*client)->close();
      co_return PassEnd{"The notification connection to the session ended", std::nullopt};
    }
  }
}

// The publisher's lock, taken without waiting: its descriptor, or none when another process holds it.
base::Result<std::optional<int>> take_publisher_lock(const fs::path& lock_path) {
  int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(base::os_error(lock_path.string()));
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::optional<int>(fd);
  // Saved before close, which may overwrite errno.
  const bool held = errno == EWOULDBLOCK;
  ::close(fd);
  if (held) return std::optional<int>();
  return base::fail(base::ErrorKind::io, "lock acquisition failed due to I/O error");
}

}  // namespace

std::map<std::string, wexel::AgentStatus> agent_status_map(const std::string& source,
                                                          const std::vector<wexel::AgentPane>& agents) {
  std::map<std::string, wexel::AgentStatus> out;
  for (const auto& agent : agents) out[base::sha256_hex(source + ":" + agent.terminal + ":" + agent.pane_id)] = agent.status;
  return out;
}

Task<base::Result<void>> run_notification_publisher(fs::path config) {
  auto taken = take_publisher_lock(client::publisher_sibling(config, "lock"));
  if (!taken) co_return std::unexpected(taken.error());
  if (!*taken) co_return base::Result<void>{};  // another publisher serves this configuration
  const int fd = **taken;
  // The lock is held for the life of the process: the descriptor is closed only on the way out.
  struct CloseOnExit {
    int fd;
    ~CloseOnExit() { ::close(fd); }
  } lock{fd};
  std::optional<std::string> last_error;
  std::optional<LastReport> last_report;
  for (;;) {
    PassEnd end = co_await connection_pass(config, last_report);
    if (end.fatal) co_return std::unexpected(*end.fatal);
    // Logs a failure only when its text differs from the last one: three passes failing alike give
    // one warning, though the status file is rewritten each time.
    if (end.failure && end.failure != last_error)
      OLVA_WARN("olva_core::agent_notifications::publisher", "Phone notification delivery failed", {"error", *end.failure});
    last_error = end.failure;
    if (auto written = write_status(config, last_error); !written) co_return std::unexpected(written.error());
    if (last_error) co_await base::async::sleep(2s);
  }
}

}  // namespace olva::cli::dispatch
