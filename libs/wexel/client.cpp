/*
 * Keeps a live picture of one session on top of a framed connection. Opening subscribes to the
 * events, loads the terminals from the snapshot and starts a background task that applies each
 * later event, rereads the layout when a newer one is announced, and passes the raw lines on to
 * subscribers. When the stream ends but the connection lasts, the task subscribes again from a
 * fresh snapshot. Terminals, decoder, feeds and layout share one mutex, which is released before
 * anything is awaited.
 */
#include "wexel/client.h"

#include <boost/asio/this_coro.hpp>

#include "base/async/timer.h"
#include "base/log/log.h"
#include "wexel/terminal_session.h"

namespace olva::wexel {

namespace fs = std::filesystem;
using base::async::Task;
using base::json::Object;
using base::json::Value;
using K = WexelClientError::Kind;

namespace {

constexpr const char* kTarget = "olva_core::wexel::client";

WexelClientError timed_out(std::string method, std::chrono::seconds limit) {
  WexelClientError e{K::timed_out, std::move(method), "no answer came within " + std::to_string(limit.count()) + " s"};
  return e;
}

// Lowest byte first: 300 is 0x12c and becomes 2c 01 00 00.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
}

}  // namespace

// The two halves of one subscription: the snapshot is the state from which the channel's events
// carry on, so they are handed over together.
struct WexelClient::Subscribed {
  CoreChannel channel;
  Snapshot snapshot;
};

// The hello is read through the member, not the moved-from argument, so connection_ must stay
// declared before hello_.
WexelClient::WexelClient(std::shared_ptr<CoreConnection> connection, std::optional<std::string> remote_program,
                         fs::path endpoint)
    : endpoint_(std::move(endpoint)),
      remote_program_(std::move(remote_program)),
      connection_(std::move(connection)),
      hello_(connection_->hello()) {}

WexelClient::~WexelClient() = default;

// The connection closes first, so its end reason is set before the feeds end. The cancelled task
// may not reach its own stop_feeds, hence the call here.
void WexelClient::close() {
  connection_->close("the client closed it");
  tasks_.cancel();
  stop_feeds();
}

Task<std::expected<std::shared_ptr<WexelClient>, WexelClientError>> WexelClient::connect(fs::path endpoint) {
  auto said = co_await base::async::with_timeout(kHelloTimeLimit, CoreConnection::connect(endpoint));
  // Two layers: the outer one is empty on a timeout, the inner one holds the handshake's error.
  if (!said) co_return std::unexpected(timed_out("hello", kHelloTimeLimit));
  if (!*said) co_return std::unexpected(WexelClientError::from_core(std::move(said->error())));
  std::shared_ptr<CoreConnection> connection = std::move(**said);
  // A server that falls silent is as good as gone: its heartbeat keeps a live one open.
  connection->watch_silence(kSilenceLimit);
  co_return co_await open(std::move(connection), std::nullopt, std::move(endpoint));
}

Task<std::expected<std::shared_ptr<WexelClient>, WexelClientError>> WexelClient::open(
    std::shared_ptr<CoreConnection> connection, std::optional<std::string> remote_program, fs::path endpoint) {
  // The constructor is private, so make_shared could not reach it.
  std::shared_ptr<WexelClient> client(new WexelClient(std::move(connection), std::move(remote_program), std::move(endpoint)));
  Subscribed first = OLVA_CO_TRY(co_await client->subscribe_stream());
  {
    // Loaded before the follower starts, so a client that is handed out already knows its
    // terminals.
    std::lock_guard lock(client->mutex_);
    client->take_snapshot(std::move(first.snapshot));
  }
  // The task gets a plain pointer, since a shared one would keep the client alive through its own
  // task. That relies on tasks_ being the last member, destroyed before the state the task uses.
  client->tasks_.spawn(follow_events(client.get(), std::move(first.channel)));
  co_return client;
}

Task<std::expected<WexelClient::Subscribed, WexelClientError>> WexelClient::subscribe_stream() {
  auto asked = co_await base::async::with_timeout(
      kRequestTimeLimit, connection_->request("events.subscribe", Value(subscribe_params_to_json({})), true));
  if (!asked) co_return std::unexpected(timed_out("events.subscribe", kRequestTimeLimit));
  if (!*asked) co_return std::unexpected(WexelClientError::from_core(std::move(asked->error())));
  // Parsed before the next line moves the reply away. The channel is opened even when parsing
  // failed, and is dropped again on the error return.
  auto snapshot = read_server_record<Snapshot>((*asked)->result);
  auto channel = connection_->open_reply_channel("events.subscribe", std::move(**asked));
  if (!channel) co_return std::unexpected(WexelClientError::from_core(std::move(channel.error())));
  if (!snapshot)
    co_return std::unexpected(
        WexelClientError::from_core(CoreCallError::protocol("events.subscribe", snapshot.error().message)));
  co_return Subscribed{std::move(*channel), std::move(*snapshot)};
}

// The outer loop runs once per subscription, the inner one once per message. It stops for good
// when the connection has ended or a new subscription fails.
Task<void> WexelClient::follow_events(WexelClient* self, CoreChannel first) {
  std::optional<CoreChannel> channel(std::move(first));
  for (;;) {
    bool ended_cleanly = true;
    while (auto message = co_await channel->recv()) {
      if (message->kind == ChannelMessage::Kind::value) continue;
      // The server sends a stream's data only as far as it is credited.
      if (message->kind == ChannelMessage::Kind::data && !message->bytes.empty()) {
        // Gives back exactly the bytes received: a 4096-byte message sends 00 10 00 00.
        std::string credit;
        put_u32(credit, std::uint32_t(message->bytes.size()));
        (void)channel->send(frame_kind::credit, credit);
      }
      // Lines and feeds are gathered under the lock and used after it, because rereading the
      // layout takes the same mutex and would otherwise deadlock.
      std::vector<Value> lines;
      std::vector<base::async::mpsc::Sender<Value>> feeds;
      bool layout_moved = false;
      {
        std::lock_guard lock(self->mutex_);
        auto decoded = decode_event_message(self->decoder_, message->bytes);
        // Items decoded ahead of an unreadable part are still applied and passed on.
        while (!self->decoder_.items.empty()) {
          EventStreamItem item = std::move(self->decoder_.items.front());
          self->decoder_.items.pop_front();
          if (auto* snapshot = std::get_if<Snapshot>(&item.item)) {
            self->take_snapshot(std::move(*snapshot));
            layout_moved = true;
          } else {
            // Must come before apply_event, which moves the event away. One newer layout in the
            // batch is enough for a single reread.
            layout_moved |= self->layout_is_older(std::get<CoreEvent>(item.item));
            self->apply_event(std::move(std::get<CoreEvent>(item.item)));
          }
          lines.push_back(std::move(item.params));
        }
        feeds = self->feeds_;
        if (!decoded) {
          OLVA_WARN(kTarget, "The event stream said something unreadable", {"error", decoded.error().to_string()});
          self->decoder_.buffer.clear();
          ended_cleanly = false;
        }
      }
      // Subscribers hear of a layout change once the cache holds it, so a look-up woken by the
      // event finds what it announced.
      if (layout_moved) co_await reread_layout(*self);
      // A feed that is full or whose reader is gone loses the line; the others still get it.
      for (auto& feed : feeds)
        for (const auto& line : lines) (void)feed.try_send(line);
      if (!ended_cleanly || message->kind == ChannelMessage::Kind::end) break;
    }
    // The stream ended (or read wrong): follow it again from a fresh snapshot while the
    // connection lasts.
    channel.reset();  // released: the server hears the close
    if (self->connection_->end_reason()) break;
    // Keeps a server that ends every stream at once from being asked again without pause.
    co_await base::async::sleep(std::chrono::milliseconds(200));
    auto again = co_await self->subscribe_stream();
    if (!again) break;
    {
      std::lock_guard lock(self->mutex_);
      // Bytes left from the old stream must not be joined to the new one. The reset comes first
      // because take_snapshot then sets the decoder's last sequence number.
      self->decoder_ = EventDecoder{};
      self->take_snapshot(std::move(again->snapshot));
    }
    // Whatever changed while the stream was down.
    co_await reread_layout(*self);
    channel.emplace(std::move(again->channel));
  }
  self->stop_feeds();
}

void WexelClient::stop_feeds() {
  std::vector<base::async::mpsc::Sender<Value>> feeds;
  // Declared after the local list, so the lock is released before the senders are destroyed.
  std::lock_guard lock(mutex_);
  feeds_open_ = false;
  feeds.swap(feeds_);  // dropping them ends every feed
}

Task<std::expected<Value, WexelClientError>> WexelClient::call(std::string method, Object params) {
  // No request waits on the server for ever; a late answer is dropped.
  auto reply = co_await base::async::with_timeout(kRequestTimeLimit,
                                                  connection_->request(method, Value(std::move(params)), false));
  if (!reply) co_return std::unexpected(timed_out(std::move(method), kRequestTimeLimit));
  if (!*reply) co_return std::unexpected(WexelClientError::from_core(std::move(reply->error())));
  co_return std::move((*reply)->result);
}

// Tells whether a reread is due. With version 7 cached, an announcement of 7 is ignored and 8
// counts; with nothing cached, any version does. Events that name a machine are left out.
bool WexelClient::layout_is_older(const CoreEvent& event) const {
  const auto* doc = std::get_if<CoreEvent::DocChanged>(&event.kind);
  if (!doc || doc->doc.name != kLayoutDocumentName || event.machine) return false;
  return !layout_ || doc->doc.version > layout_->second;
}

Task<void> WexelClient::reread_layout(WexelClient& client) {
  auto read = co_await read_layout_document(client);  // caches what it read
  // A failed read is logged and the cached copy stays as it was.
  if (!read) OLVA_WARN(kTarget, "The layout document could not be read again", {"error", read.error().to_string()});
}

// Replaces the whole map, so terminals missing from the snapshot are gone afterwards.
void WexelClient::take_snapshot(Snapshot snapshot) {
  terminals_.clear();
  for (Terminal& t : snapshot.terminals) {
    // Copied out first, since the record that holds the address is moved in the same call.
    std::string address = t.address;
    terminals_.insert_or_assign(std::move(address), std::move(t));
  }
  decoder_.last_seq = snapshot.seq;
}

// Created and restarted events bring a full record and may add an address. The others change a
// known terminal and are ignored for an unknown one.
void WexelClient::apply_event(CoreEvent event) {
  if (auto* created = std::get_if<CoreEvent::Created>(&event.kind)) {
    terminals_.insert_or_assign(created->terminal->address, std::move(*created->terminal));
    return;
  }
  if (auto* restarted = std::get_if<CoreEvent::Restarted>(&event.kind)) {
    terminals_.insert_or_assign(restarted->terminal->address, std::move(*restarted->terminal));
    return;
  }
  if (!event.terminal) return;
  auto it = terminals_.find(*event.terminal);
  if (it == terminals_.end()) return;
  Terminal& t = it->second;
  // Overwrites just the details the event carries, so an exit code already known survives an event
  // without one.
  auto ended = [&t](const Ended& e) {
    t.state = word::TerminalState::finished;
    if (e.reason) t.reason = e.reason;
    if (e.exit_code) t.exit_code = e.exit_code;
    if (e.signal) t.signal = e.signal;
    if (e.finished_ms) t.finished_ms = e.finished_ms;
  };
  // Kinds with no branch here, such as DocChanged, leave the record alone. Removal ends the life
  // of both t and it, so nothing after the visit may touch them.
  std::visit(
      [&](auto& k) {
        using E = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<E, CoreEvent::Lost> || std::is_same_v<E, CoreEvent::Finished>) ended(k.ended);
        else if constexpr (std::is_same_v<E, CoreEvent::Removed>) terminals_.erase(it);
        else if constexpr (std::is_same_v<E, CoreEvent::KeepChanged>) t.keep = k.keep;
        else if constexpr (std::is_same_v<E, CoreEvent::TitleChanged>) t.title = std::move(k.title);
        else if constexpr (std::is_same_v<E, CoreEvent::TurnChanged>) t.turn = k.turn.turn;
        else if constexpr (std::is_same_v<E, CoreEvent::Resized>) t.cols = k.size.cols, t.rows = k.size.rows;
        else if constexpr (std::is_same_v<E, CoreEvent::ForegroundChanged>) t.foreground = std::move(k.foreground);
        else if constexpr (std::is_same_v<E, CoreEvent::StatusChanged>) {
          t.status = std::move(k.status.status);
          t.records = std::move(k.status.records);
          t.reported = k.status.reported;
        } else if constexpr (std::is_same_v<E, CoreEvent::LabelsChanged>) {
          // A full record replaces everything, labels included; without one, just the labels
          // change.
          if (k.record) t = std::move(*k.record);
          else t.labels = std::move(k.labels);
        }
      },
      event.kind);
}

std::expected<base::async::mpsc::Receiver<Value>, WexelClientError> WexelClient::subscribe_events() {
  std::lock_guard lock(mutex_);
  // Checked under the lock that stop_feeds takes, so no feed can be added after the others were
  // ended and then wait for ever.
  if (!feeds_open_)
    return std::unexpected(WexelClientError::message(connection_->end_reason().value_or("its event stream ended")));
  // A subscriber that falls 256 events behind misses the newer ones rather than growing the queue.
  auto [tx, rx] = base::async::mpsc::channel<Value>(kEventFeedCapacity);
  feeds_.push_back(std::move(tx));
  return std::move(rx);
}

// Returns a copy, since the event task may change or erase the entry once the lock is gone.
std::optional<Terminal> WexelClient::terminal_record(std::string_view address) const {
  std::lock_guard lock(mutex_);
  auto it = terminals_.find(std::string(address));
  if (it == terminals_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::pair<Document, std::uint64_t>> WexelClient::cached_layout() const {
  std::lock_guard lock(mutex_);
  return layout_;
}

Document WexelClient::cached_layout_document() const {
  std::lock_guard lock(mutex_);
  return layout_ ? layout_->first : initial_layout_document();
}

void WexelClient::cache_layout(Document document, std::uint64_t version) {
  std::lock_guard lock(mutex_);
  // Reads and writes can finish out of order: with 8 kept, a late 7 is dropped.
  if (layout_ && layout_->second > version) return;
  layout_ = std::make_pair(std::move(document), version);
}

}  // namespace olva::wexel
