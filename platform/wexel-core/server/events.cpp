// Streams opened by replies: the event stream and attached terminals, with credit-based flow.
#include <boost/json.hpp>

#include "server/server.h"

namespace olva::wexel_core {

namespace json = boost::json;

namespace {
// How much a stream may have in flight before the client credits it, and how much waits beyond
// that before the server gives up on the reader (events: resend a snapshot; attach: detach).
constexpr std::uint64_t kWindow = 4u * 1024u * 1024u;
// Checked after a flush has sent what the window allows, so only bytes that could not go out count
// towards it.
constexpr std::size_t kMaxPending = 8u * 1024u * 1024u;
// Largest piece put in one frame: 600 KiB of pending output leaves as frames of 256, 256 and 88
// KiB.
constexpr std::size_t kChunk = 256u * 1024u;
}  // namespace

// Queues bytes behind whatever already waits, so order is kept, then tries to send. An event
// stream marked missed discards them, because the coming snapshot covers them. An attach channel
// may be freed inside the flush, so callers must not touch `ch` afterwards.
void Server::channel_send(Channel& ch, std::string_view bytes) {
  if (ch.type == Channel::Type::events && static_cast<EventChannel&>(ch).missed) return;
  ch.pending.append(bytes);
  channel_flush(ch);
}

void Server::channel_flush(Channel& ch) {
  Connection& c = *ch.conn;
  std::size_t sent = 0;
  // The window is tested before each chunk, not after, so `inflight` may pass 4 MiB by less than
  // one chunk. send_frame can close the connection, which is why `closed` is tested on every
  // round.
  while (!c.closed && sent < ch.pending.size() && ch.inflight < kWindow) {
    std::size_t n = std::min(ch.pending.size() - sent, kChunk);
    send_frame(c, ch.id, kMessage, std::string_view(ch.pending).substr(sent, n));
    sent += n;
    ch.inflight += n;
  }
  if (c.closed) return;
  ch.pending.erase(0, sent);
  if (ch.pending.size() > kMaxPending) {
    if (ch.type == Channel::Type::attach) {
      // Frees `ch`, so the function must return without reading it again.
      drop_channel(ch, true);
      return;
    }
    auto& ev = static_cast<EventChannel&>(ch);
    // Drop whole lines only: the line the client has begun to receive is finished first, so
    // the stream stays one JSON message per line and "missed" starts on a line of its own.
    auto nl = ev.pending.find('\n');
    ev.pending.resize(nl == std::string::npos ? 0 : nl + 1);
    ev.missed = true;
  }
  if (ch.type == Channel::Type::events) {
    auto& ev = static_cast<EventChannel&>(ch);
    // The snapshot waits until the kept line has gone out and the window has room. Taken this
    // late, it reflects every change whose event was discarded. Clearing `missed` first lets later
    // events queue behind it.
    if (ev.missed && ev.pending.empty() && ev.inflight < kWindow && !c.closed) {
      ev.missed = false;
      json::object line;
      line["method"] = "missed";
      line["params"] = snapshot(ev);
      ev.pending = json_text(line) + "\n";
      channel_flush(ev);
    }
  }
}

// Ends a stream from either side; `send_close` is false when the client closed it. The terminal's
// raw pointer must go before the erase, or `attached` would keep a pointer to freed memory.
void Server::drop_channel(Channel& ch, bool send_close, std::string_view close_payload) {
  Connection& c = *ch.conn;
  if (send_close) send_frame(c, ch.id, kClose, close_payload);
  if (ch.type == Channel::Type::attach) {
    auto& a = static_cast<AttachChannel&>(ch);
    if (a.term) a.term->attached.erase(&a);
  }
  c.channels.erase(ch.id);  // frees ch
}

void Server::on_channel_frame(Connection& c, Frame&& f) {
  auto it = c.channels.find(f.channel);
  if (it == c.channels.end()) return;  // a stream that ended already
  Channel& ch = *it->second;
  switch (f.kind) {
    case kCredit:
      if (f.payload.size() == 4) {
        std::uint64_t credit = read_u32_le(f.payload.data());
        // Clamped so the unsigned counter cannot wrap: with 100 bytes in flight, a credit of 300
        // leaves 0.
        ch.inflight -= std::min(ch.inflight, credit);
        // May free `ch`, hence the return straight after.
        channel_flush(ch);
      }
      return;
    case kClose:
      drop_channel(ch, false);
      return;
    default:
      break;
  }
  // Event streams take only credit and close frames; the kinds below act on a terminal.
  if (ch.type != Channel::Type::attach) return;
  auto& a = static_cast<AttachChannel&>(ch);
  Terminal* t = a.term;
  if (!t || !t->live) return;
  switch (f.kind) {
    case kMessage:
    case kAutomatic:
      if (!a.observe) write_input(*t, f.payload);
      break;
    case kWord:
      if (f.payload.size() == 4 && !a.observe) {
        // Columns come first, then rows, both little-endian: bytes 50 00 18 00 mean 80 by 24. A
        // zero in either is ignored.
        auto cols = read_u16_le(f.payload.data());
        auto rows = read_u16_le(f.payload.data() + 2);
        if (cols > 0 && rows > 0) resize(*t, cols, rows);
      }
      break;
    case kFocus:
      if (f.payload.size() == 1 && t->screen) {
        t->screen->focus(f.payload[0] != 0);
        // Whatever the screen answers to the focus change goes to the program as if typed.
        write_input(*t, t->screen->take_answers());
      }
      break;
    case kDisplay: {
      json::error_code ec;
      auto v = json::parse(f.payload, ec);
      if (!ec && v.is_object()) t->display = std::move(v);
      break;
    }
    default:
      break;
  }
}

// Every filter that is set must hold, and an unset one lets all terminals through. `terminal` may
// be given as address or name; a label the terminal lacks counts as a mismatch. `docs` plays no
// part here.
bool Server::matches(const EventChannel& ch, const Terminal& t) const {
  if (ch.terminal && *ch.terminal != t.address && (!t.name || *ch.terminal != *t.name)) return false;
  if (ch.children_of && (!t.parent || *t.parent != *ch.children_of)) return false;
  for (auto& [k, v] : ch.labels) {
    auto it = t.labels.find(k);
    if (it == t.labels.end() || it->second != v) return false;
  }
  return true;
}

json::value Server::snapshot(const EventChannel& ch) const {
  json::array terms;
  for (auto& t : terminals_)
    if (matches(ch, *t)) terms.push_back(terminal_record(*t));
  json::object o;
  // Places the snapshot among the events: those numbered above `seq` happened after it.
  o["seq"] = seq_;
  o["terminals"] = std::move(terms);
  return o;
}

void Server::broadcast_event(std::string_view type, const Terminal* t, json::value data,
                             const std::function<bool(const EventChannel&)>& wants) {
  // Counts every event, wanted or not, so a filtered subscriber sees gaps in the numbers that do
  // not mean loss.
  ++seq_;
  json::object params;
  params["seq"] = seq_;
  params["type"] = type;
  params["terminal"] = t ? json::value(t->address) : json::value(nullptr);
  params["machine"] = nullptr;
  params["data"] = std::move(data);
  json::object line;
  line["method"] = "event";
  line["params"] = std::move(params);
  std::string text = json_text(line) + "\n";
  // Gather first: sending may close a stalled reader's connection.
  std::vector<Channel*> targets;
  for (auto& [_, c] : connections_) {
    if (c->closed) continue;
    for (auto& [id, ch] : c->channels) {
      if (ch->type != Channel::Type::events) continue;
      if (wants(static_cast<EventChannel&>(*ch))) targets.push_back(ch.get());
    }
  }
  for (auto* ch : targets) channel_send(*ch, text);
}

void Server::emit(std::string_view type, const Terminal* t, json::value data) {
  broadcast_event(type, t, std::move(data), [&](const EventChannel& ev) { return !t || matches(ev, *t); });
}

void Server::emit_doc(const std::string& name, std::uint64_t version) {
  json::object data;
  data["name"] = name;
  data["version"] = version;
  broadcast_event("doc", nullptr, std::move(data), [&](const EventChannel& ev) {
    // A subscriber that filters by terminal, parent or label hears of documents only if it also
    // lists them in `docs`.
    bool unfiltered = !ev.terminal && !ev.children_of && ev.labels.empty() && ev.docs.empty();
    return unfiltered || std::find(ev.docs.begin(), ev.docs.end(), name) != ev.docs.end();
  });
}

}  // namespace olva::wexel_core
