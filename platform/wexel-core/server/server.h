#pragma once
// The session server: accepts connections on the session socket, speaks the hello and the framed
// JSON-RPC protocol, runs terminals, keeps named documents and streams events.
//
// Choices of this server that clients may rely on:
// - terminals are addressed "t1", "t2", ... (never reused while the server runs); a terminal
//   without a requested name is named by its address;
// - a heartbeat, {"jsonrpc":"2.0","method":"heartbeat"} on channel 0, goes to every framed
//   connection every 10 s (`WX_HEARTBEAT_MS` changes the period, for tests);
// - streams (events, attach) may have 4 MiB uncredited in flight; a reader that falls 8 MiB
//   further behind gets, on the event stream, "missed" with a fresh snapshot once it credits
//   again, and on an attach stream a close frame without a record;
// - documents start at version 0 with value null; each accepted doc.set adds one;
// - terminal.kill answers once the process has ended (SIGHUP and SIGTERM to its process group,
//   SIGKILL after 2 s), or with the record as it stands after 5 s;
// - terminal.rm refuses a live terminal ("live"); kill or attach of a finished one is "finished".

#include <cstdint>
#include <expected>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "server/loop.h"
#include "server/terminal.h"
#include "wire/frame.h"
#include "wire/hello.h"

namespace olva::wexel_core {

struct Connection;

/// A stream that a reply opened on a connection; output waits for the client's credits.
struct Channel {
  enum class Type { events, attach };
  Type type;
  Connection* conn = nullptr;
  std::uint32_t id = 0;
  std::uint64_t inflight = 0;  // bytes sent and not yet credited
  std::string pending;         // bytes waiting for credit
  explicit Channel(Type t) : type(t) {}
  virtual ~Channel() = default;
};

/// An `events.subscribe` stream and its filter.
struct EventChannel : Channel {
  std::optional<std::string> terminal;
  std::optional<std::string> children_of;
  std::map<std::string, std::string> labels;
  std::vector<std::string> docs;
  bool missed = false;  // fell too far behind: owes the client a fresh snapshot
  EventChannel() : Channel(Type::events) {}
};

/// A `terminal.attach` stream.
struct AttachChannel : Channel {
  Terminal* term = nullptr;
  bool observe = false;
  bool resize_notifications = false;
  AttachChannel() : Channel(Type::attach) {}
};

/// One client connection.
struct Connection {
  std::uint64_t serial = 0;
  int fd = -1;
  bool framed = false;
  bool closed = false;
  bool close_after_flush = false;
  HelloLineReader hello;
  FrameDecoder decoder;
  std::string out;
  std::map<std::uint32_t, std::unique_ptr<Channel>> channels;
  std::uint32_t next_channel = 1;
};

/// Settings of one server run.
struct ServerOptions {
  std::string session;
  std::filesystem::path endpoint;   // what terminals get as WX_TERMINAL_SOCKET
  std::filesystem::path bound;      // the socket file actually bound (removed on stop)
  std::chrono::milliseconds heartbeat{10000};
  int guard_fd = -1;                // where each new terminal's session is announced (-1: none)
};

using Reply = std::expected<boost::json::value, RpcFailure>;

/// The server; runs on one EventLoop.
class Server {
 public:
  Server(EventLoop& loop, int listen_fd, ServerOptions options);
  ~Server();

  /// Begins accepting; the loop's run() then serves until `server.stop` or a termination signal.
  void start();

 private:
  // connections (server.cpp)
  void accept_ready();
  void readable(Connection& c);
  void on_bytes(Connection& c, std::string_view bytes);
  void on_frame(Connection& c, Frame&& f);
  void send_raw(Connection& c, std::string_view bytes);
  void flush(Connection& c);
  void send_frame(Connection& c, std::uint32_t channel, std::uint8_t kind, std::string_view payload);
  void close_connection(Connection& c);
  void heartbeat();
  Connection* find_connection(std::uint64_t serial);

  // channels and events (events.cpp)
  void channel_send(Channel& ch, std::string_view bytes);
  void channel_flush(Channel& ch);
  void drop_channel(Channel& ch, bool send_close, std::string_view close_payload = {});
  void on_channel_frame(Connection& c, Frame&& f);
  bool matches(const EventChannel& ch, const Terminal& t) const;
  boost::json::value snapshot(const EventChannel& ch) const;
  void emit(std::string_view type, const Terminal* t, boost::json::value data);
  void emit_doc(const std::string& name, std::uint64_t version);
  /// Sends one event line to every event stream that wants it; each event takes the next seq.
  void broadcast_event(std::string_view type, const Terminal* t, boost::json::value data,
                       const std::function<bool(const EventChannel&)>& wants);

  // requests (requests.cpp)
  void on_request(Connection& c, std::string_view payload);
  void reply(Connection& c, const boost::json::value& id, const Reply& r);
  /// nullopt: the reply comes later (terminal.kill waits for the end of the process).
  std::optional<Reply> dispatch(Connection& c, const boost::json::value& id, std::string_view method,
                                const boost::json::object& params);
  Reply hello_result() const;
  Reply run(const boost::json::object& p);
  Reply list(const boost::json::object& p);
  std::optional<Reply> kill(Connection& c, const boost::json::value& id, const boost::json::object& p);
  Reply remove(const boost::json::object& p);
  Reply label(const boost::json::object& p);
  Reply read(const boost::json::object& p);
  Reply attach(Connection& c, const boost::json::object& p);
  Reply subscribe(Connection& c, const boost::json::object& p);
  Reply doc_get(const boost::json::object& p);
  Reply doc_set(const boost::json::object& p);
  Reply status() const;
  std::expected<Terminal*, RpcFailure> find_terminal(const boost::json::object& p);

  // terminals (terminals.cpp)
  void watch_terminal(Terminal& t);
  /// Reads at most `budget` bytes of output now; the rest waits for the next turn of the loop.
  void terminal_readable(Terminal& t, std::size_t budget);
  void terminal_output(Terminal& t, std::string_view bytes);
  void write_input(Terminal& t, std::string_view bytes);
  void flush_input(Terminal& t);
  void resize(Terminal& t, std::uint16_t cols, std::uint16_t rows);
  void reap_children();
  void settle_exit(Terminal& t, int wait_status, int checks);
  void finish(Terminal& t, int wait_status);
  void remove_terminal(Terminal& t);
  void signal_terminal(Terminal& t, int sig);
  void poll_foreground();
  void begin_stop();
  void end_stop();
  Terminal* terminal_by_address(std::string_view address) const;
  Terminal* terminal_by_pid(pid_t pid) const;

  struct KillWaiter {
    std::uint64_t connection;
    boost::json::value id;
    std::string terminal;
  };
  struct Doc {
    boost::json::value value;
    std::uint64_t version = 0;
  };

  EventLoop& loop_;
  int listen_fd_;
  ServerOptions options_;
  std::string core_id_;
  std::uint64_t started_ms_;
  std::map<std::uint64_t, std::unique_ptr<Connection>> connections_;
  std::uint64_t next_connection_ = 1;
  std::vector<std::unique_ptr<Terminal>> terminals_;  // in creation order
  std::uint64_t next_terminal_ = 1;
  std::vector<KillWaiter> kill_waiters_;
  std::map<std::string, Doc> docs_;
  std::uint64_t seq_ = 0;
  bool stopping_ = false;
};

}  // namespace olva::wexel_core
