#pragma once
// The process-wide register of which services answer, one record per base address.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "client/client_error.h"

namespace olva::client {

/// What a probe decision saw: both clocks and the local addresses this computer would use to reach
/// the IPv4 and the IPv6 internet (each absent when no route was found).
struct ReachabilitySnapshot {
  std::chrono::steady_clock::time_point monotonic;
  std::chrono::system_clock::time_point wall;
  std::optional<std::string> ipv4;
  std::optional<std::string> ipv6;
};

/// The state of a service that stopped answering.
struct Outage {
  std::string reason;
  std::chrono::steady_clock::time_point since;
  /// The wait before the next due probe: 10 seconds at first, doubled at each due probe, at most 60.
  std::chrono::milliseconds backoff{10'000};
  /// No probe is due before this.
  std::optional<std::chrono::steady_clock::time_point> next_probe;
  /// The last probe decision's snapshot.
  std::optional<ReachabilitySnapshot> last_check;
  std::chrono::system_clock::time_point since_wall;
  /// Set once a request made outside the probe scope failed during this outage.
  bool noticed = false;
};

/// At most one health probe of a server at a time; taken without waiting.
class ProbeGate {
 public:
  /// The one permit while held; empty when another probe holds it.
  class Permit {
   public:
    Permit() = default;
    explicit Permit(ProbeGate* gate) : gate_(gate) {}
    Permit(Permit&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        gate_ = std::exchange(o.gate_, nullptr);
      }
      return *this;
    }
    ~Permit() { release(); }
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    void release() {
      if (gate_) gate_->taken_.store(false, std::memory_order_release);
      gate_ = nullptr;
    }
    ProbeGate* gate_ = nullptr;
  };
  Permit try_acquire() {
    return taken_.exchange(true, std::memory_order_acq_rel) ? Permit() : Permit(this);
  }

 private:
  std::atomic<bool> taken_{false};
};

/// Whether one service answers, as the requests to it found.
class ServerReachability {
 public:
  /// A copy of the current outage, if any.
  std::optional<Outage> outage() const;
  std::optional<std::chrono::steady_clock::time_point> last_started() const;

  /// Waits until an outcome says the service answered again, at most `limit`; true when woken.
  bool wait_reachable_again(std::chrono::milliseconds limit);

  /// Lets one health probe of this server run at a time.
  ProbeGate probe_gate;

 private:
  friend void record_request_outcome(ServerReachability&, std::chrono::steady_clock::time_point,
                                     const ClientError*, bool);
  friend bool should_probe_server(ServerReachability&, bool, const ReachabilitySnapshot&);
  mutable std::mutex mutex_;
  std::condition_variable reachable_again_;
  std::uint64_t wakes_ = 0;
  std::optional<Outage> outage_;
  std::optional<std::chrono::steady_clock::time_point> last_started_;
};

/// The shared record of a base address (trailing '/' removed), created on first use.
std::shared_ptr<ServerReachability> server_reachability(std::string_view base);

/// Applies a request's outcome (nullptr: success) unless a newer request's outcome is already recorded.
/// A `quiet` failure (one made inside the probe scope) does not by itself make the outage noticed.
void record_request_outcome(ServerReachability& r, std::chrono::steady_clock::time_point started,
                            const ClientError* error, bool quiet);

/// Why an error shows the service unreachable, or nothing when it says nothing about reachability.
std::optional<std::string> unreachable_reason(const ClientError& error);

/// The short reason of a connection that could not be made (`connect_failure_reason`).
std::string connect_failure_reason(const HttpFailure& failure);

/// Both clocks now and the local source addresses toward 192.0.2.1:9 and [2001:db8::1]:9 (UDP
/// sockets connected without sending).
ReachabilitySnapshot take_reachability_snapshot();

/// Whether a health probe of the server is due now: never without an outage; at once when forced,
/// after the computer slept (the wall clock gained 30 seconds or more on the monotonic one since the
/// last decision) or when a local address changed; else once `next_probe` has passed. A due probe
/// moves `next_probe` on by the backoff and doubles the backoff, at most 60 seconds.
bool should_probe_server(ServerReachability& r, bool force);
/// The same with the snapshot given (the first form takes it itself).
bool should_probe_server(ServerReachability& r, bool force, const ReachabilitySnapshot& now);

/// Whether the calling code runs inside `as_probe`.
bool in_probe_scope();

namespace detail {
/// Holds the probe marker for the calling thread while alive.
class ProbeScope {
 public:
  ProbeScope();
  ~ProbeScope();
  ProbeScope(const ProbeScope&) = delete;
  ProbeScope& operator=(const ProbeScope&) = delete;

 private:
  bool previous_;
};
}  // namespace detail

/// Runs `f` (blocking client calls) as a probe: a failure it meets records an outage without making
/// it noticed. Client requests are blocking calls on the thread that makes them, so the marker is
/// held by that thread for the call and belongs to no other work.
template <class F>
auto as_probe(F&& f) -> decltype(f()) {
  detail::ProbeScope scope;
  return f();
}

}  // namespace olva::client
