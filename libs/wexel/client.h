#pragma once
// The session client: one framed connection to a terminal session's server (connection.h), the
// layout store on it, and what the session has said so far (its terminals from the event stream,
// the layout last read or written), under one short lock. Shared by every task that uses it; a
// client whose connection has ended is replaced, never reopened (clients.h keeps one per session).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/mpsc.h"
#include "base/async/oneshot.h"
#include "base/async/runtime.h"
#include "base/async/task_set.h"
#include "base/json/value.h"
#include "base/result.h"
#include "wexel/client_error.h"
#include "wexel/connection.h"
#include "wexel/endpoint.h"
#include "wexel/layout.h"
#include "wexel/events.h"
#include "wexel/records.h"

namespace olva::wexel {

/// How long the hello exchange and each request may wait for the server.
inline constexpr std::chrono::seconds kHelloTimeLimit{10};
inline constexpr std::chrono::seconds kRequestTimeLimit{30};

/// How long a connection may stay silent before it is taken for dead (the server's heartbeat comes
/// every 10 s).
inline constexpr std::chrono::seconds kSilenceLimit{35};

/// How many events a subscriber's feed holds before newer ones pass it by.
inline constexpr std::size_t kEventFeedCapacity = 256;

/// What the client knows of the session, as the lookups see it under the client's lock.
struct SessionView {
  const std::optional<std::pair<Document, std::uint64_t>>& layout;  // with its version
  const std::map<std::string, Terminal>& terminals;                 // by address
};

/// One session client. Shared by the tasks that use it; requests may be made from any task. It
/// follows the server's event stream from the start (opening it again when it ends), so that it
/// knows the session's terminals.
class WexelClient : public std::enable_shared_from_this<WexelClient> {
 public:
  /// Connects to a local endpoint, says hello, and opens the client on the connection.
  static base::async::Task<std::expected<std::shared_ptr<WexelClient>, WexelClientError>> connect(
      std::filesystem::path endpoint);
  /// Opens the client on a connection already past its hello: subscribes to the events (the
  /// snapshot gives the terminals) and follows them. `remote_program` is set
  /// for another machine's session; `endpoint` names where the connection goes, for texts.
  static base::async::Task<std::expected<std::shared_ptr<WexelClient>, WexelClientError>> open(
      std::shared_ptr<CoreConnection> connection, std::optional<std::string> remote_program,
      std::filesystem::path endpoint);

  ~WexelClient();
  WexelClient(const WexelClient&) = delete;
  WexelClient& operator=(const WexelClient&) = delete;

  /// One request, answered within 30 s; the reply's `result`, or its error.
  base::async::Task<std::expected<base::json::Value, WexelClientError>> call(std::string method,
                                                                            base::json::Object params);

  /// A new receiver of the event feed: one `params` object per event ("event" and "missed" lines),
  /// at most `kEventFeedCapacity` waiting. It ends when the stream ends for good; an ended stream is refused with the reason its
  /// connection ended, or "its event stream ended".
  std::expected<base::async::mpsc::Receiver<base::json::Value>, WexelClientError> subscribe_events();

  /// The terminal's record as the event stream last told it, by its `address`; none when not
  /// heard of.
  std::optional<Terminal> terminal_record(std::string_view address) const;

  /// The layout document last read or written through this client, with its version.
  std::optional<std::pair<Document, std::uint64_t>> cached_layout() const;
  /// Keeps the document unless the kept one has a newer version (an equal version replaces).
  void cache_layout(Document document, std::uint64_t version);
  /// A copy of the cached layout (the initial document when none was read yet).
  Document cached_layout_document() const;

  /// Runs `look` on the client's view of the session under its lock; `look` must not wait.
  template <class F>
  decltype(auto) inspect(F&& look) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(look)(SessionView{layout_, terminals_});
  }

  const std::filesystem::path& endpoint() const { return endpoint_; }
  /// What the server said of itself in the hello exchange.
  const std::shared_ptr<const Hello>& hello() const { return hello_; }
  /// The program path on the far machine, for another machine's session; none here.
  const std::optional<std::string>& remote_program() const { return remote_program_; }
  /// The framed connection every request of this client goes over.
  const std::shared_ptr<CoreConnection>& connection() const { return connection_; }
  /// Why the client's connection ended; none while it can be used.
  std::optional<std::string> end_reason() const { return connection_->end_reason(); }
  /// Ends the connection; pending requests fail as unanswered.
  void close();

 private:
  WexelClient(std::shared_ptr<CoreConnection> connection, std::optional<std::string> remote_program,
              std::filesystem::path endpoint);
  struct Subscribed;
  base::async::Task<std::expected<Subscribed, WexelClientError>> subscribe_stream();
  static base::async::Task<void> follow_events(WexelClient* self, CoreChannel channel);
  void on_event_data(std::string_view bytes);
  void take_snapshot(Snapshot snapshot);  // mutex_ held
  bool layout_is_older(const CoreEvent& event) const;  // mutex_ held: a newer layout was announced
  static base::async::Task<void> reread_layout(WexelClient& client);
  void apply_event(CoreEvent event);      // mutex_ held
  void stop_feeds();

  std::filesystem::path endpoint_;
  std::optional<std::string> remote_program_;
  std::shared_ptr<CoreConnection> connection_;
  std::shared_ptr<const Hello> hello_;
  mutable std::mutex mutex_;
  std::map<std::string, Terminal> terminals_;
  EventDecoder decoder_;
  std::vector<base::async::mpsc::Sender<base::json::Value>> feeds_;
  bool feeds_open_ = true;
  std::optional<std::pair<Document, std::uint64_t>> layout_;
  base::async::TaskSet tasks_;  // the event task; last, so it ends first
};

}  // namespace olva::wexel
