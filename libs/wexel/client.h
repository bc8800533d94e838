#pragma once
// The least client of the terminal-session server that the pane client needs: the connection
// (hello line, then 9-byte little-endian framed JSON-RPC on channel 0), requests by method, the
// session's event stream with the client's view of its terminals, and the texts of its errors.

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
#include "wexel/endpoint.h"
#include "wexel/layout.h"
#include "wexel/events.h"
#include "wexel/records.h"

namespace olva::wexel {

/// An error of the terminal-session client, shown by `to_string`.
struct WexelClientError {
  enum class Kind {
    unreachable,  // subject: the address
    closed,
    unanswered,   // subject: the request
    unsent,       // subject: the request
    unreadable,   // subject: the request
    timed_out,    // subject: the request
    core,         // the server's own error answer; `core_kind` is its kind
    layout,
    format,
    start,
    no_program,
    no_record,
    message,
  };
  Kind kind = Kind::message;
  std::string subject;
  std::string detail;
  std::string core_kind;
  std::uint32_t found_format = 0;
  std::optional<LayoutEditError> layout_error;

  static WexelClientError message(std::string text) { return {Kind::message, {}, std::move(text)}; }
  static WexelClientError from_layout(LayoutEditError e) {
    WexelClientError out{Kind::layout, {}, e.to_string()};
    out.layout_error = std::move(e);
    return out;
  }
  std::string to_string() const;
};

/// The display text of a terminal-session client error.
std::string fmt_wexel_client_error(const WexelClientError& error);

/// The error as an olva::base::Error, for callers that only report it: its display text, with
/// unavailable for a server that cannot be reached or started, closed for a connection that ended,
/// io for a request that could not be sent, parse for what cannot be read, not_found for a pane
/// with nothing (yet) to show, else other.
base::Error to_base_error(const WexelClientError& error);


/// How long the hello exchange and each request may wait for the server.
inline constexpr std::chrono::seconds kHelloTimeLimit{10};
inline constexpr std::chrono::seconds kRequestTimeLimit{30};

/// One connection to the terminal-session server. Shared by the tasks that use it; requests may be
/// made from any task. It follows the server's event stream from the start, so that it knows the
/// session's terminals.
class WexelClient : public std::enable_shared_from_this<WexelClient> {
 public:
  /// Connects, says hello and subscribes to the event stream.
  static base::async::Task<std::expected<std::shared_ptr<WexelClient>, WexelClientError>> connect(
      std::filesystem::path endpoint);

  ~WexelClient();
  WexelClient(const WexelClient&) = delete;
  WexelClient& operator=(const WexelClient&) = delete;

  /// One request; the reply's `result`, or its error.
  base::async::Task<std::expected<base::json::Value, WexelClientError>> call(std::string method,
                                                                            base::json::Object params);

  /// A new receiver of the event feed: one `params` object per event ("event" and "missed" lines).
  /// It ends when the stream ends; an ended stream is refused with the reason it ended.
  std::expected<base::async::mpsc::Receiver<base::json::Value>, WexelClientError> subscribe_events();

  /// The terminal's record as the event stream last told it, by its `address`; none when not
  /// heard of.
  std::optional<Terminal> terminal_record(std::string_view address) const;

  /// The layout document last read or written through this client, with its version.
  std::optional<std::pair<Document, std::uint64_t>> cached_layout() const;
  /// Keeps the document unless the kept one has a newer version.
  void cache_layout(Document document, std::uint64_t version);

  const std::filesystem::path& endpoint() const { return endpoint_; }
  /// What the server said of itself in the hello exchange.
  const std::shared_ptr<const Hello>& hello() const { return hello_; }
  /// Ends the connection; pending requests fail as unanswered.
  void close();

  struct Io;

 private:
  explicit WexelClient(std::filesystem::path endpoint);
  void on_message(const base::json::Value& message);
  void on_event_line(const base::json::Value& line);
  void on_stream_end(std::string reason);

  std::filesystem::path endpoint_;
  std::shared_ptr<const Hello> hello_;
  std::shared_ptr<Io> io_;
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::pair<std::string, base::async::oneshot::Sender<base::json::Value>>> pending_;
  void apply_event(CoreEvent event);  // mutex_ held
  void take_snapshot(Snapshot snapshot);  // mutex_ held

  std::map<std::string, Terminal> terminals_;
  std::uint64_t last_seq_ = 0;  // the highest event taken; a snapshot sets it
  std::vector<base::async::mpsc::Sender<base::json::Value>> feeds_;
  std::optional<std::string> ended_;  // why the connection ended
  std::uint32_t event_channel_ = 0;
  std::string event_partial_;
  std::optional<std::pair<Document, std::uint64_t>> layout_;
  base::async::TaskSet tasks_;  // the connection's writer and reader; last, so they end first
};

}  // namespace olva::wexel
