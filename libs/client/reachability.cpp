#include "client/reachability.h"

#include <curl/curl.h>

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
}  // namespace

InProbe::InProbe() : previous_(t_in_probe) { t_in_probe = true; }
InProbe::~InProbe() { t_in_probe = previous_; }
bool InProbe::active() { return t_in_probe; }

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
                            const ClientError* error) {
  std::optional<std::string> reason = error ? unreachable_reason(*error) : std::nullopt;
  std::lock_guard lock(r.mutex_);
  if (r.last_started_ && *r.last_started_ > started) return;  // a newer outcome is already in
  r.last_started_ = started;
  if (reason) {
    bool in_probe = InProbe::active();
    if (!r.outage_) {
      Outage o;
      o.reason = std::move(*reason);
      o.since = std::chrono::steady_clock::now();
      o.began = std::chrono::system_clock::now();
      o.noticed = !in_probe;
      r.outage_ = std::move(o);
    } else {
      r.outage_->reason = std::move(*reason);
      if (!in_probe) r.outage_->noticed = true;
    }
    return;
  }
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
