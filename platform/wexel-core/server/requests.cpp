// The JSON-RPC methods of the session server.
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "server/guard.h"
#include "server/params.h"
#include "server/server.h"

namespace olva::wexel_core {

namespace json = boost::json;

namespace {
// Only what the hello announces. dispatch compares names on its own, so a new method must be added
// in both places.
const char* const kMethods[] = {"hello",         "terminal.run",  "terminal.list",    "terminal.kill",
                                "terminal.rm",   "terminal.label", "terminal.read",   "terminal.attach",
                                "events.subscribe", "doc.get",    "doc.set",          "server.status",
                                "server.stop"};
const char* const kFeatures[] = {"framed", "attach", "events", "status", "resize_notifications"};

json::value labels_value(const std::map<std::string, std::string>& labels) {
  json::object o;
  for (auto& [k, v] : labels) o[k] = v;
  return o;
}
}  // namespace

// Only builds the answer; a `hello` that arrives as an ordinary request is refused in dispatch.
Reply Server::hello_result() const {
  json::array methods, features;
  for (auto* m : kMethods) methods.emplace_back(m);
  for (auto* f : kFeatures) features.emplace_back(f);
  json::object core;
  core["id"] = core_id_;
  core["name"] = "wexel-core";
  json::object o;
  o["generation"] = kGeneration;
  o["version"] = kCoreVersion;
  o["core"] = std::move(core);
  o["framed"] = true;
  o["methods"] = std::move(methods);
  o["features"] = std::move(features);
  return o;
}

// Checks JSON, id, method and params in that order, and answers the first failure. The error
// carries the request's id where one was found, else null, so the client can match it.
void Server::on_request(Connection& c, std::string_view payload) {
  json::error_code ec;
  json::value msg = json::parse(payload, ec);
  if (ec) {
    reply(c, nullptr, std::unexpected(rpc_failure("parse_error", "the request is not JSON: " + ec.message())));
    return;
  }
  auto* o = msg.if_object();
  const json::value* id = o ? o->if_contains("id") : nullptr;
  if (!o || !id || !(id->is_number() || id->is_string())) {
    reply(c, id ? *id : json::value(nullptr),
          std::unexpected(rpc_failure("invalid_request", "a request needs an id and a method")));
    return;
  }
  auto* method = o->if_contains("method");
  if (!method || !method->is_string()) {
    reply(c, *id, std::unexpected(rpc_failure("invalid_request", "a request needs a method")));
    return;
  }
  // Missing or null params read as an empty object, so methods need no null check and report a
  // missing member themselves.
  static const json::object empty;
  const json::object* params = &empty;
  if (auto* p = o->if_contains("params"); p && !p->is_null()) {
    params = p->if_object();
    if (!params) {
      reply(c, *id, std::unexpected(rpc_failure("invalid_params", "params must be an object")));
      return;
    }
  }
  json::value id_copy = *id;
  // An empty result means the method has answered already, as server.stop does, or will answer
  // later, as terminal.kill does.
  if (auto r = dispatch(c, id_copy, method->get_string(), *params)) reply(c, id_copy, *r);
}

// Replies travel on channel 0, apart from the streams. An answer too large for a frame is replaced
// by an error with the same id, so the caller is not left waiting.
void Server::reply(Connection& c, const json::value& id, const Reply& r) {
  if (c.closed) return;
  std::string text = r ? rpc_reply_text(id, *r) : rpc_error_text(id, r.error());
  if (text.size() > kMaxPayload)
    text = rpc_error_text(id, rpc_failure("internal", "the answer is larger than a frame can carry"));
  send_frame(c, 0, kMessage, text);
}

std::optional<Reply> Server::dispatch(Connection& c, const json::value& id, std::string_view m,
                                      const json::object& p) {
  // While stopping, only status is served; even a second server.stop gets `unavailable`.
  if (stopping_ && m != "server.status")
    return std::unexpected(rpc_failure("unavailable", "the core is stopping"));
  if (m == "terminal.run") return run(p);
  if (m == "terminal.list") return list(p);
  if (m == "terminal.kill") return kill(c, id, p);
  if (m == "terminal.rm") return remove(p);
  if (m == "terminal.label") return label(p);
  if (m == "terminal.read") return read(p);
  if (m == "terminal.attach") return attach(c, p);
  if (m == "events.subscribe") return subscribe(c, p);
  if (m == "doc.get") return doc_get(p);
  if (m == "doc.set") return doc_set(p);
  if (m == "server.status") return status();
  if (m == "server.stop") {
    json::object o;
    o["stopped"] = true;
    // Answered here, before stopping begins, so the reply is sent ahead of whatever the stop does
    // to connections.
    reply(c, id, json::value(std::move(o)));
    begin_stop();
    return std::nullopt;
  }
  if (m == "hello") return std::unexpected(rpc_failure("invalid_request", "this connection already said hello"));
  return std::unexpected(rpc_failure("unknown_method", "this core has no method `" + std::string(m) + "`"));
}

// The pointer belongs to `terminals_` and is good only until that terminal is removed; callbacks
// that run later keep the address and look it up again.
std::expected<Terminal*, RpcFailure> Server::find_terminal(const json::object& p) {
  std::string address = OLVA_TRY(req_string(p, "terminal"));
  Terminal* t = terminal_by_address(address);
  if (!t) return std::unexpected(rpc_failure("not_found", "there is no terminal " + address));
  return t;
}

// Reads and checks every param before spawning, so a refused request leaves no process behind. The
// terminal joins `terminals_` only once its process runs.
Reply Server::run(const json::object& p) {
  RunRequest req;
  req.argv = OLVA_TRY(string_list(p, "argv"));
  req.line = OLVA_TRY(opt_string(p, "line"));
  req.name = OLVA_TRY(opt_string(p, "name"));
  req.cwd = OLVA_TRY(opt_string(p, "cwd"));
  auto on = OLVA_TRY(opt_string(p, "on"));
  req.env = OLVA_TRY(string_map(p, "env"));
  req.labels = OLVA_TRY(string_map(p, "labels"));
  req.parent = OLVA_TRY(opt_string(p, "parent"));
  bool no_parent = OLVA_TRY(opt_bool(p, "no_parent"));
  req.no_notify = OLVA_TRY(opt_bool(p, "no_notify"));
  req.outlive_parent = OLVA_TRY(opt_bool(p, "outlive_parent"));
  req.rm = OLVA_TRY(opt_bool(p, "rm"));
  req.keep = OLVA_TRY(opt_bool(p, "keep"));
  if (auto* size = p.if_contains("size"); size && !size->is_null()) {
    if (!size->is_object()) return std::unexpected(bad_param("size", "an object {cols, rows}"));
    auto cols = OLVA_TRY(opt_u64(size->get_object(), "cols", 65535));
    auto rows = OLVA_TRY(opt_u64(size->get_object(), "rows", 65535));
    // A missing or zero size leaves the default of the request in place; each dimension is judged
    // separately.
    if (cols && *cols > 0) req.cols = std::uint16_t(*cols);
    if (rows && *rows > 0) req.rows = std::uint16_t(*rows);
  }
  if (auto* d = p.if_contains("display"); d && d->is_object()) req.display = *d;
  // Refused whatever machine is named, but only after the other params have been read, so their
  // type errors are reported first.
  if (on) return std::unexpected(rpc_failure("machine_unknown", "this core runs terminals on its own machine only"));
  // Comes before the lookup, so with `no_parent` set an unknown parent is not an error.
  if (no_parent) req.parent.reset();
  if (req.parent && !terminal_by_address(*req.parent))
    return std::unexpected(rpc_failure("not_found", "there is no terminal " + *req.parent));
  // Names are unique among running terminals only; a finished one does not block its name from
  // being used again.
  if (req.name)
    for (auto& t : terminals_)
      if (t->live && t->name && *t->name == *req.name)
        return std::unexpected(rpc_failure("name_taken", "a terminal named " + *req.name + " runs already"));

  auto t = std::make_unique<Terminal>();
  // The number is used up even if the spawn fails: when t5 cannot start, the next terminal is t6.
  // An address is thus not handed out twice by this counter.
  t->address = "t" + std::to_string(next_terminal_++);
  // What programs in the terminal read to find their terminal and this server.
  std::map<std::string, std::string> wx = {{"WX_TERMINAL_ID", t->address},
                                           {"WX_TERMINAL_SOCKET", options_.endpoint.string()},
                                           {"WX_SOCKET", options_.endpoint.string()},
                                           {"WX_SESSION", options_.session}};
  if (auto r = spawn_terminal(*t, req, wx); !r)
    return std::unexpected(rpc_failure("spawn_failed", r.error().to_string()));
  // Sent as soon as the process exists, so the guard can end it should the server die. The pid
  // doubles as the session id.
  announce_session(options_.guard_fd, t->pid);
  // Without a name the terminal goes by its address.
  t->name = req.name ? req.name : std::optional<std::string>(t->address);
  t->labels = req.labels;
  t->keep = req.keep;
  t->rm = req.rm;
  t->notify = !req.no_notify;
  t->parent = req.parent;
  t->die_with_parent = req.parent && !req.outlive_parent;
  t->display = req.display;
  t->foreground = read_foreground(*t);
  // The reference stays good after the move below, since the object itself stays where it is on
  // the heap.
  Terminal& ref = *t;
  terminals_.push_back(std::move(t));
  watch_terminal(ref);
  // Emitted once all fields are set, because the label, parent and name filters of subscribers are
  // matched against them.
  emit("created", &ref, terminal_record(ref));
  return terminal_record(ref);
}

// A terminal must carry all given labels. Finished ones are left out unless `all` is set, and
// counted instead: three running and two finished matches give three records and `hidden_finished`
// 2.
Reply Server::list(const json::object& p) {
  bool all = OLVA_TRY(opt_bool(p, "all"));
  auto labels = OLVA_TRY(string_map(p, "labels"));
  json::array terms;
  std::uint64_t hidden = 0;
  for (auto& t : terminals_) {
    bool labelled = true;
    for (auto& [k, v] : labels)
      if (auto it = t->labels.find(k); it == t->labels.end() || it->second != v) labelled = false;
    if (!labelled) continue;
    if (!all && !t->live) {
      ++hidden;
      continue;
    }
    terms.push_back(terminal_record(*t));
  }
  json::object o;
  o["terminals"] = std::move(terms);
  o["hidden_finished"] = hidden;
  return o;
}

// Gives no answer at once: the caller is put on `kill_waiters_`. A running terminal gets SIGHUP
// and SIGTERM now and SIGKILL after two seconds; a caller still waiting after five is answered by
// the timer.
std::optional<Reply> Server::kill(Connection& c, const json::value& id, const json::object& p) {
  auto found = OLVA_TRY(find_terminal(p));
  Terminal& t = *found;
  if (!t.live) return std::unexpected(rpc_failure("finished", "terminal " + t.address + " has finished"));
  // Holds the connection's serial rather than a pointer, since the client may hang up before the
  // answer is due.
  kill_waiters_.push_back({c.serial, id, t.address});
  // A process that outlasts even SIGKILL (stuck in the kernel) must not hold the caller forever:
  // after five seconds it gets the record as it stands.
  loop_.after(std::chrono::milliseconds(5000), [this, serial = c.serial, id, address = t.address] {
    // If the waiter is no longer listed, nothing matches and no second reply is sent.
    for (auto it = kill_waiters_.begin(); it != kill_waiters_.end(); ++it)
      if (it->connection == serial && it->id == id && it->terminal == address) {
        kill_waiters_.erase(it);
        Terminal* x = terminal_by_address(address);
        if (Connection* conn = find_connection(serial); conn && x) reply(*conn, id, terminal_record(*x));
        return;
      }
  });
  // A further kill of the same terminal only adds a waiter; it neither repeats the signals nor
  // delays the SIGKILL.
  if (!t.killing) {
    t.killing = true;
    signal_terminal(t, SIGHUP);
    signal_terminal(t, SIGTERM);
    // A program that ignores both gets no choice after two seconds.
    std::string address = t.address;
    // Captures the address, not the pointer, because the terminal may have been removed when the
    // timer fires.
    t.kill_timer = loop_.after(std::chrono::milliseconds(2000), [this, address] {
      if (Terminal* x = terminal_by_address(address); x && x->live) signal_terminal(*x, SIGKILL);
    });
  }
  return std::nullopt;
}

Reply Server::remove(const json::object& p) {
  auto found = OLVA_TRY(find_terminal(p));
  Terminal& t = *found;
  if (t.live) return std::unexpected(rpc_failure("live", "terminal " + t.address + " still runs; kill it first"));
  // Copied because remove_terminal ends the terminal that `t` refers to.
  std::string address = t.address;
  remove_terminal(t);
  json::object o;
  o["removed"] = address;
  return o;
}

Reply Server::label(const json::object& p) {
  auto found = OLVA_TRY(find_terminal(p));
  Terminal& t = *found;
  auto* labels = p.if_contains("labels");
  if (!labels || !labels->is_object())
    return std::unexpected(bad_param("labels", "an object of strings and nulls"));
  // All values are checked before any is applied, so a bad one leaves the labels as they were.
  for (auto& [k, v] : labels->get_object())
    if (!v.is_string() && !v.is_null()) return std::unexpected(bad_param("labels", "an object of strings and nulls"));
  for (auto& [k, v] : labels->get_object()) {
    // Null deletes a label, a string sets it, and labels not named stay: {"a":"1","b":null} sets
    // a, drops b and keeps c.
    if (v.is_null())
      t.labels.erase(std::string(k));
    else
      t.labels[std::string(k)] = std::string(v.get_string());
  }
  json::object data;
  data["labels"] = labels_value(t.labels);
  data["record"] = terminal_record(t);
  emit("labels", &t, std::move(data));
  return terminal_record(t);
}

// Joins history and screen, drops blank lines at the end, then returns the last `lines` lines, or
// everything when no count is given.
Reply Server::read(const json::object& p) {
  auto found = OLVA_TRY(find_terminal(p));
  Terminal& t = *found;
  auto lines = OLVA_TRY(opt_u64(p, "lines"));
  std::vector<std::string> all(t.screen->history().begin(), t.screen->history().end());
  std::size_t screen_start = all.size();
  for (auto& r : t.screen->rows()) all.push_back(r);
  while (!all.empty() && all.back().empty()) all.pop_back();
  std::size_t want = lines ? std::size_t(std::min<std::uint64_t>(*lines, all.size())) : all.size();
  // With 100 history lines and 20 used screen rows, `lines` 10 gives 110, all from the screen;
  // `lines` 50 gives 70, which spans both and is reported as "stitched".
  std::size_t first = all.size() - want;
  std::string text;
  for (std::size_t i = first; i < all.size(); ++i) {
    text += all[i];
    if (i + 1 < all.size()) text += "\n";
  }
  json::object o;
  o["text"] = text;
  // True when no line that is still held was left out at the top.
  o["complete"] = first == 0;
  o["how"] = first >= screen_start ? "screen" : (screen_start == all.size() ? "history" : "stitched");
  if (t.status.is_object()) o["why"] = t.status.get_object().at("state");
  return o;
}

// Opens a stream for the terminal's output. The terminal must be running, and all params are read
// before anything changes.
Reply Server::attach(Connection& c, const json::object& p) {
  auto found = OLVA_TRY(find_terminal(p));
  Terminal& t = *found;
  bool observe = OLVA_TRY(opt_bool(p, "observe"));
  bool notices = OLVA_TRY(opt_bool(p, "resize_notifications"));
  auto history = OLVA_TRY(opt_u64(p, "history"));
  auto cols = OLVA_TRY(opt_u64(p, "cols", 65535));
  auto rows = OLVA_TRY(opt_u64(p, "rows", 65535));
  if (!t.live) return std::unexpected(rpc_failure("finished", "terminal " + t.address + " has finished"));
  if (auto* d = p.if_contains("display"); d && d->is_object()) t.display = *d;
  // Done before the screen is rendered, so the replay has the client's size. Observers never
  // resize, and both dimensions are needed.
  if (!observe && cols && rows && *cols > 0 && *rows > 0) resize(t, std::uint16_t(*cols), std::uint16_t(*rows));

  auto ch = std::make_unique<AttachChannel>();
  ch->conn = &c;
  ch->id = c.next_channel++;
  ch->term = &t;
  ch->observe = observe;
  ch->resize_notifications = notices;
  AttachChannel* raw = ch.get();
  // The connection owns the channel, while the terminal keeps a raw pointer for sending output;
  // drop_channel undoes both.
  c.channels[raw->id] = std::move(ch);
  t.attached.insert(raw);

  json::object o;
  o["channel"] = raw->id;
  o["terminal"] = terminal_record(t);
  o["resize_notifications"] = notices;
  o["automatic_input"] = false;
  // The reply goes out first, so the client knows the channel before its first data.
  std::string replay = t.screen->render(history ? std::size_t(*history) : 0);
  std::uint32_t channel = raw->id;
  // Looks up connection and channel again by number, as either may be gone when the timer runs.
  loop_.after(std::chrono::milliseconds(0), [this, serial = c.serial, channel, replay] {
    Connection* conn = find_connection(serial);
    if (!conn) return;
    auto it = conn->channels.find(channel);
    if (it != conn->channels.end()) channel_send(*it->second, replay);
  });
  return o;
}

// Takes the snapshot and registers the channel in one call on the loop's thread, so no event can
// fall between them. Filters are read first, so a refused request uses up no channel number.
Reply Server::subscribe(Connection& c, const json::object& p) {
  auto ch = std::make_unique<EventChannel>();
  ch->terminal = OLVA_TRY(opt_string(p, "terminal"));
  ch->children_of = OLVA_TRY(opt_string(p, "children_of"));
  ch->labels = OLVA_TRY(string_map(p, "labels"));
  ch->docs = OLVA_TRY(string_list(p, "docs"));
  ch->conn = &c;
  ch->id = c.next_channel++;
  json::value snap = snapshot(*ch);
  json::object o;
  o["channel"] = ch->id;
  o["seq"] = snap.get_object().at("seq");
  o["terminals"] = snap.get_object().at("terminals");
  c.channels[ch->id] = std::move(ch);
  return o;
}

// An unknown document is not an error: it reads as null at version 0.
Reply Server::doc_get(const json::object& p) {
  std::string name = OLVA_TRY(req_string(p, "name"));
  json::object o;
  auto it = docs_.find(name);
  o["value"] = it == docs_.end() ? json::value(nullptr) : it->second.value;
  o["version"] = it == docs_.end() ? 0 : it->second.version;
  return o;
}

// Stores a value only if the caller names the current version, so two writers cannot overwrite
// each other unseen. If both read version 3, the first write makes it 4 and the second, still
// sending 3, gets `conflict`.
Reply Server::doc_set(const json::object& p) {
  std::string name = OLVA_TRY(req_string(p, "name"));
  auto version = OLVA_TRY(opt_u64(p, "version"));
  if (!version) return std::unexpected(rpc_failure("invalid_params", "`version` is missing"));
  auto* value = p.if_contains("value");
  Doc& d = docs_[name];
  if (*version != d.version)
    return std::unexpected(rpc_failure("conflict", "document " + name + " is at version " +
                                                       std::to_string(d.version) + ", not " +
                                                       std::to_string(*version),
                                       "read it again and repeat the change"));
  // A missing `value` is stored as null; the document keeps its entry and its version goes on
  // rising.
  d.value = value ? *value : json::value(nullptr);
  ++d.version;
  // Follows the increment, so subscribers are told the version the next write must name.
  emit_doc(name, d.version);
  json::object o;
  o["version"] = d.version;
  return o;
}

Reply Server::status() const {
  std::uint64_t live = 0, finished = 0;
  // The conditional picks which of the two counters to increment.
  for (auto& t : terminals_) (t->live ? live : finished)++;
  json::object core;
  core["id"] = core_id_;
  core["name"] = "wexel-core";
  json::object o;
  o["core"] = std::move(core);
  o["version"] = kCoreVersion;
  o["pid"] = std::uint32_t(getpid());
  o["uptime_ms"] = now_ms() - started_ms_;
  o["holder"] = nullptr;
  o["holders"] = json::array();
  o["live"] = live;
  o["finished"] = finished;
  o["installed_by"] = nullptr;
  o["keeps_running_after_logout"] = nullptr;
  o["logout_linger_user"] = nullptr;
  return o;
}

}  // namespace olva::wexel_core
