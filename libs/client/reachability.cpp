/*
 * Turns the outcomes of requests into an outage record per server and decides from it when a
 * health probe is due. record_request_outcome opens or updates an outage when unreachable_reason
 * gives a reason, and otherwise clears it and wakes the waiters. While an outage lasts,
 * should_probe_server compares a snapshot of clocks and local addresses with the last one and
 * applies the backoff. Each record's mutex guards its outage state, while the probe marker is per
 * thread and needs no lock.
 */
#include "client/reachability.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

namespace olva::client {
namespace {
thread_local bool t_in_probe = false;

std::string strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// The address the system would send from toward `to`; none when it has no route.
std::optional<std::string> local_source(int family, const sockaddr* to, socklen_t to_len) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  // Connecting a datagram socket only fixes its peer and picks a route, so getsockname can then
  // read the source address the system chose; without the connect it would be unspecified.
  if (::connect(fd, to, to_len) == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* at = family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&local)->sin_addr)
                                       : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr);
    if (::inet_ntop(family, at, text, sizeof text)) out = text;
  }
  ::close(fd);
  return out;
}
}  // namespace

namespace detail {
// The earlier value is kept and put back, so a scope nested in another does not clear the marker
// when the inner one ends.
ProbeScope::ProbeScope() : previous_(t_in_probe) { t_in_probe = true; }
ProbeScope::~ProbeScope() { t_in_probe = previous_; }
}  // namespace detail

bool in_probe_scope() { return t_in_probe; }

ReachabilitySnapshot take_reachability_snapshot() {
  ReachabilitySnapshot s;
  s.monotonic = std::chrono::steady_clock::now();
  s.wall = std::chrono::system_clock::now();
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(9);
  ::inet_pton(AF_INET, "192.0.2.1", &v4.sin_addr);
  s.ipv4 = local_source(AF_INET, reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(9);
  ::inet_pton(AF_INET6, "2001:db8::1", &v6.sin6_addr);
  s.ipv6 = local_source(AF_INET6, reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
  return s;
}

bool should_probe_server(ServerReachability& r, bool force) {
  if (!r.outage()) return false;  // cheap answer before the snapshot's sockets
  return should_probe_server(r, force, take_reachability_snapshot());
}

bool should_probe_server(ServerReachability& r, bool force, const ReachabilitySnapshot& now) {
  std::lock_guard lock(r.mutex_);
  if (!r.outage_) return false;
  Outage& o = *r.outage_;
  bool due = force;
  if (o.last_check) {
    const ReachabilitySnapshot& before = *o.last_check;
    // The computer slept: its wall clock moved on while the monotonic clock stood still.
    if (now.wall - before.wall >= (now.monotonic - before.monotonic) + std::chrono::seconds(30)) due = true;
    if (now.ipv4 != before.ipv4 || now.ipv6 != before.ipv6) due = true;
  }
  // Stored even when no probe turns out due, so that one sleep or address change makes one
  // decision due and is not counted again by the next.
  o.last_check = now;
  if (!due) due = !o.next_probe || *o.next_probe <= now.monotonic;
  if (!due) return false;
  // With the initial backoff, due probes at 0, 10 and 30 seconds set waits of 10, 20 and 40
  // seconds, and from then on 60; a forced probe moves the schedule on too.
  o.next_probe = now.monotonic + o.backoff;
  o.backoff = std::min<std::chrono::milliseconds>(o.backoff * 2, std::chrono::seconds(60));
  return true;
}

std::optional<Outage> ServerReachability::outage() const {
  std::lock_guard lock(mutex_);
  return outage_;
}

std::optional<std::chrono::steady_clock::time_point> ServerReachability::last_started() const {
  std::lock_guard lock(mutex_);
  return last_started_;
}

bool ServerReachability::wait_reachable_again(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The counter is read and waited on under the same lock, so a wake-up without a new success
  // keeps waiting, and a success recorded before this call does not count.
  std::uint64_t seen = wakes_;
  return reachable_again_.wait_for(lock, limit, [&] { return wakes_ != seen; });
}

std::shared_ptr<ServerReachability> server_reachability(std::string_view base) {
  static std::mutex mutex;
  static std::unordered_map<std::string, std::shared_ptr<ServerReachability>> map;
  std::string key = strip_trailing_slashes(base);
  std::lock_guard lock(mutex);
  auto& slot = map[key];
  if (!slot) slot = std::make_shared<ServerReachability>();
  return slot;
}

void record_request_outcome(ServerReachability& r, std::chrono::steady_clock::time_point started,
                            const ClientError* error, bool quiet) {
  std::optional<std::string> reason = error ? unreachable_reason(*error) : std::nullopt;
  std::lock_guard lock(r.mutex_);
  // Outcomes may arrive out of order: a request started at 5 that fails after one started at 8 was
  // recorded leaves the record alone, while an equal start time is applied.
  if (r.last_started_ && *r.last_started_ > started) return;  // a newer outcome is already in
  r.last_started_ = started;
  if (reason) {
    if (!r.outage_) {
      Outage o;
      o.reason = std::move(*reason);
      o.since = std::chrono::steady_clock::now();
      o.since_wall = std::chrono::system_clock::now();
      o.noticed = !quiet;
      r.outage_ = std::move(o);
    } else {
      // A further failure replaces the reason but leaves since, backoff and next_probe, so
      // repeated failures do not restart the probe schedule.
      r.outage_->reason = std::move(*reason);
      if (!quiet) r.outage_->noticed = true;
    }
    return;
  }
  // Reached on success and also for an error without a reason, such as an API answer of 404: the
  // server did answer.
  r.outage_.reset();
  ++r.wakes_;
  r.reachable_again_.notify_all();
}

std::string connect_failure_reason(const HttpFailure& f) {
  if (f.timed_out) return "the connection timed out";
  switch (f.os_error) {
    case ECONNREFUSED: return "the connection was refused";
    case ECONNRESET:
    case ECONNABORTED: return "the connection was dropped";
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN: return "there is no network route to it";
    case ETIMEDOUT: return "the connection timed out";
    default: break;
  }
  if (f.curl_code == CURLE_COULDNT_RESOLVE_HOST || f.curl_code == CURLE_COULDNT_RESOLVE_PROXY)
    return "its address could not be looked up";
  if (!f.text.empty()) return f.text;
  return "the request did not get through";
}

static std::optional<std::string> gateway_reason(std::uint16_t status) {
  if (status < 502 || status > 504) return std::nullopt;
  std::string_view phrase = reason_phrase(status);
  return "it answered " + std::to_string(status) + (phrase.empty() ? "" : " " + std::string(phrase));
}

std::optional<std::string> unreachable_reason(const ClientError& e) {
  switch (e.kind) {
    case ClientErrorKind::Api:
      return gateway_reason(e.status);
    case ClientErrorKind::CannotConnect:
      return e.message;
    case ClientErrorKind::TimedOut:
      return "it did not answer within " + std::to_string(e.seconds) + " seconds";
    case ClientErrorKind::StreamQuiet:
      return "the connection went quiet";
    case ClientErrorKind::BodyCutOff:
      return "the connection was dropped";
    case ClientErrorKind::Http:
      // A gateway status wins over the phase, so a 503 whose body broke off is reported as the
      // 503.
      if (e.http.status) {
        if (auto g = gateway_reason(*e.http.status)) return g;
      }
      if (e.http.phase == HttpPhase::Connecting || e.http.phase == HttpPhase::Sending ||
          e.http.phase == HttpPhase::ReadingBody || e.http.timed_out)
        return connect_failure_reason(e.http);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace olva::client
