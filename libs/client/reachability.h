#pragma once
// The process-wide register of which services answer, one record per base address.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "client/client_error.h"

namespace olva::client {

/// The state of a service that stopped answering.
struct Outage {
  std::string reason;
  std::chrono::steady_clock::time_point since;
  std::chrono::milliseconds retry_in{10'000};
  /// The connectivity probe's own instants.
  std::optional<std::chrono::steady_clock::time_point> probe_due;
  std::optional<std::chrono::steady_clock::time_point> probe_last;
  std::chrono::system_clock::time_point began;
  /// Set once a request other than the connectivity probe failed during this outage.
  bool noticed = false;
};

/// Whether one service answers, as the requests to it found.
class ServerReachability {
 public:
  /// A copy of the current outage, if any.
  std::optional<Outage> outage() const;
  std::optional<std::chrono::steady_clock::time_point> last_started() const;

  /// Waits until an outcome says the service answered again, at most `limit`; true when woken.
  bool wait_reachable_again(std::chrono::milliseconds limit);

  /// Runs `f` on the outage under the record's lock (for the connectivity probe's fields).
  template <class F>
  void with_outage(F&& f) {
    std::lock_guard lock(mutex_);
    f(outage_);
  }

 private:
  friend void record_request_outcome(ServerReachability&, std::chrono::steady_clock::time_point,
                                     const ClientError*);
  mutable std::mutex mutex_;
  std::condition_variable reachable_again_;
  std::uint64_t wakes_ = 0;
  std::optional<Outage> outage_;
  std::optional<std::chrono::steady_clock::time_point> last_started_;
};

/// The shared record of a base address (trailing '/' removed), created on first use.
std::shared_ptr<ServerReachability> server_reachability(std::string_view base);

/// Applies a request's outcome (nullptr: success) unless a newer request's outcome is already recorded.
void record_request_outcome(ServerReachability& r, std::chrono::steady_clock::time_point started,
                            const ClientError* error);

/// Why an error shows the service unreachable, or nothing when it says nothing about reachability.
std::optional<std::string> unreachable_reason(const ClientError& error);

/// The short reason of a connection that could not be made (`connect_failure_reason`).
std::string connect_failure_reason(const HttpFailure& failure);

/// Marks the current thread's requests as the connectivity probe's while alive.
class InProbe {
 public:
  InProbe();
  ~InProbe();
  InProbe(const InProbe&) = delete;
  InProbe& operator=(const InProbe&) = delete;
  static bool active();

 private:
  bool previous_;
};

}  // namespace olva::client
