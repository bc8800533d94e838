#pragma once
// One framed connection to the terminal-session server, shared by every task that uses it.
//
// After the hello line the stream carries frames both ways: a 9-byte little-endian header
// {u32 channel, u8 kind, u32 length} and at most 16 MiB of payload. Channel 0 carries JSON-RPC
// requests and their replies, matched by id; a reply may open a channel, whose frames then become
// that channel's messages. One reader task and one writer task own the stream's two halves; a
// short mutex guards the reply table, the channel table and the end reason, and is never held
// across a wait. The first recorded end reason is final: every waiting request then fails, every
// channel ends, and an ended connection is never reopened.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/mpsc.h"
#include "base/async/runtime.h"
#include "base/async/task_set.h"
#include "base/json/value.h"
#include "wexel/records.h"
#include "wexel/rpc_error.h"

namespace olva::wexel {

/// The largest payload a frame may carry.
inline constexpr std::uint32_t kMaxFramePayload = 16u * 1024u * 1024u;

/// The frame kinds this client reads or writes; any other byte is carried as it is.
namespace frame_kind {
inline constexpr std::uint8_t message = 0;  // channel 0: one JSON message; other channels: data
inline constexpr std::uint8_t credit = 1;   // sent by a stream's reader: 4 bytes, how much it took
inline constexpr std::uint8_t close = 2;    // the end of a channel; its payload is the last data
inline constexpr std::uint8_t word = 3;     // a 4-byte value for a channel
}  // namespace frame_kind

/// One frame as read.
struct Frame {
  std::uint32_t channel = 0;
  std::uint8_t kind = 0;
  std::string payload;
};

/// Appends the frame's header and payload.
void encode_frame(std::string& out, std::uint32_t channel, std::uint8_t kind, std::string_view payload);
std::string encode_frame(std::uint32_t channel, std::uint8_t kind, std::string_view payload);
/// The 9 bytes that close a channel: its id, kind 2, length 0.
std::string close_frame(std::uint32_t channel);
/// "a frame of <length> bytes is over the 16777216 byte limit".
std::string oversized_frame_text(std::uint64_t length);

/// The error of the connection layer and of every request on it.
struct CoreCallError {
  enum class Kind {
    rpc,          // the server refused: `rpc`
    closed,       // the connection had ended: `why`
    unanswered,   // it ended while `method` waited, so it may have happened: `why`
    request,      // `method` could not be sent: `why`
    protocol,     // the server said something unreadable in `method` (the context): `why`
    unreachable,  // nothing answers at `method` (the endpoint): `why`
    unsupported,  // a sentence of our own refusal: `why`
  };
  Kind kind = Kind::closed;
  std::string method;
  std::string why;
  RpcError rpc;

  static CoreCallError remote(RpcError e) { return {Kind::rpc, {}, {}, std::move(e)}; }
  static CoreCallError closed(std::string why) { return {Kind::closed, {}, std::move(why), {}}; }
  static CoreCallError unanswered(std::string method, std::string why) {
    return {Kind::unanswered, std::move(method), std::move(why), {}};
  }
  static CoreCallError request(std::string method, std::string why) {
    return {Kind::request, std::move(method), std::move(why), {}};
  }
  static CoreCallError protocol(std::string context, std::string why) {
    return {Kind::protocol, std::move(context), std::move(why), {}};
  }
  static CoreCallError unreachable(std::string path, std::string why) {
    return {Kind::unreachable, std::move(path), std::move(why), {}};
  }
  static CoreCallError unsupported(std::string text) { return {Kind::unsupported, {}, std::move(text), {}}; }

  /// "the connection to the core is closed: ...", "`doc.set` could not be sent: ...", ...; a
  /// refusal shows the server's message alone.
  [[nodiscard]] std::string to_string() const;
  /// For logs: `Unanswered { method: "doc.get", why: "..." }`.
  [[nodiscard]] std::string debug() const;
};

/// What a channel's queue carries, in arrival order; `end` is the last.
struct ChannelMessage {
  enum class Kind { data, value, end };
  Kind kind = Kind::data;
  std::string bytes;        // data, end
  std::uint32_t value = 0;  // value: the 4 bytes read little-endian
};

/// A successful reply: its "result" (null when it had none) and, for a request that asked for a
/// stream and whose result named one, the receiving end of that channel.
struct Reply {
  base::json::Value result;
  std::optional<base::async::mpsc::Receiver<ChannelMessage>> channel;
};

struct ConnectionShared;
class CoreConnection;

/// A caller's hold on an open channel. Letting go of the last copy of its link removes the
/// channel and tells the server, once, with a close frame (unless the server closed it first).
class CoreChannel {
 public:
  /// The next message; none once the channel has ended.
  base::async::Task<std::optional<ChannelMessage>> recv();
  [[nodiscard]] std::uint32_t id() const;
  /// Sends a frame on this channel (a credit, for one); fails once the connection has ended.
  std::expected<void, CoreCallError> send(std::uint8_t kind, std::string_view payload);

  struct Link;

 private:
  friend class CoreConnection;
  CoreChannel(std::shared_ptr<Link> link, base::async::mpsc::Receiver<ChannelMessage> receiver)
      : link_(std::move(link)), receiver_(std::move(receiver)) {}
  std::shared_ptr<Link> link_;
  base::async::mpsc::Receiver<ChannelMessage> receiver_;
};

/// The two ends of a byte stream to the server; the connection owns them once given.
struct CoreStream {
  int read_fd = -1;
  int write_fd = -1;
};

/// The shared handle of one framed connection. The last handle to go closes it with "the last
/// handle to this connection was dropped".
class CoreConnection {
 public:
  /// The hello exchange over `stream`, then the reader and writer tasks. Failures: `closed` ("it
  /// ended during the handshake", with ": " and the error when there is one), `protocol` in
  /// "hello" (unreadable, too long, not framed), `rpc` (the server's error answer).
  static base::async::Task<std::expected<std::shared_ptr<CoreConnection>, CoreCallError>> handshake(
      CoreStream stream);
  /// Connects to a local endpoint (the long-path rule of base::pipe_name_for_path applies), checks
  /// that the server runs as this user, and says hello.
  static base::async::Task<std::expected<std::shared_ptr<CoreConnection>, CoreCallError>> connect(
      const std::filesystem::path& endpoint);

  ~CoreConnection();
  CoreConnection(const CoreConnection&) = delete;
  CoreConnection& operator=(const CoreConnection&) = delete;

  /// One request: numbered, queued and registered under one hold of the lock, then its one reply.
  /// No time limit and no retry here; a caller that stops waiting leaves the reply to be dropped
  /// (and a channel it opens to be closed).
  base::async::Task<std::expected<Reply, CoreCallError>> request(std::string method, base::json::Value params,
                                                                 bool wants_stream);
  /// The channel a stream-opening reply named; `protocol` "the reply names no channel" otherwise.
  std::expected<CoreChannel, CoreCallError> open_reply_channel(std::string_view method, Reply reply);
  /// Queues an encoded frame, unless the connection has ended.
  std::expected<void, CoreCallError> queue_frame(std::string bytes);

  /// Why the connection ended; none while it is open.
  [[nodiscard]] std::optional<std::string> end_reason() const;
  /// Ends the connection with `reason`; only the first reason counts.
  void close(std::string reason);
  /// Closes the connection once nothing has arrived for `period` ("nothing arrived for <s> s, not
  /// even the core's heartbeat"); any bytes count.
  void watch_silence(std::chrono::steady_clock::duration period);

  /// What the server said of itself.
  [[nodiscard]] const std::shared_ptr<const Hello>& hello() const { return hello_; }

 private:
  CoreConnection() = default;
  std::shared_ptr<ConnectionShared> shared_;
  std::shared_ptr<const Hello> hello_;
  std::shared_ptr<base::async::TaskSet> tasks_;  // last: its tasks end before the rest goes
};

}  // namespace olva::wexel
