/*
 * Keeps a pane's shared state up to date over a link that may break and be made again.
 * start_pane_link publishes an initial state and spawns run_reconnecting_link, which connects,
 * runs serve_link_session, and decides from the outcome whether to stop, retry or wait for the
 * endpoint to change. Within a session, link lines, user commands and upkeep ticks become events
 * in one queue, and a LinkSession handles them one at a time, so its fields need no locking. Each
 * published state is a fresh copy that watchers can hold. Commands a session took but did not
 * handle go to the next one through LinkCarry.
 */
#include "core/pane/channel/reconnect.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <limits>

#include "base/async/task_set.h"
#include "base/async/timer.h"
#include "base/log/log.h"
#include "base/text.h"
#include "core/files/kept_selection.h"
#include "core/pane/channel/files_hold.h"

namespace olva::core::pane {

namespace asio = boost::asio;
namespace proto = protocol;
namespace mpsc = base::async::mpsc;
namespace watch = base::async::watch;
using base::async::Task;
using SessionResult = std::expected<void, PaneSessionError>;

namespace {

constexpr std::string_view kLinkTarget = "olva_core::pane_client";
constexpr std::string_view kDisconnected = "The pane disconnected. Reconnecting…";

// ---- note link keys ----


std::vector<std::string> split_segments(std::string_view text) {
  // Empty text still gives one empty segment, and a trailing slash gives an empty last one. For
  // "a/b", start goes 0, 2, 4 and the loop ends as 4 passes the size of 3.
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    out.emplace_back(text.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

/// `text` resolved against the folder of `from`; none when a ".." climbs above the root.
std::optional<std::string> resolve_against(const std::string& from, const std::string& text) {
  // From "a/b/n.md", the text "../c.md" starts with the parts a and b, drops b at the "..", and
  // gives "a/c.md". Text with a leading slash ignores the folder of `from` and starts at the root.
  std::vector<std::string> parts;
  if (!text.starts_with('/')) {
    auto folder = split_segments(from);
    // There is a segment to pop even when `from` is empty, since split_segments returns at least
    // one.
    folder.pop_back();  // the note's own file name
    for (auto& s : folder)
      if (!s.empty() && s != ".") parts.push_back(std::move(s));
  }
  for (auto& s : split_segments(text)) {
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(std::move(s));
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back('/');
    out += parts[i];
  }
  return out;
}

}  // namespace

// The bytes are decoded for the whole text before UTF-8 is checked, because one character may be
// spread over several escapes, as in "%C3%A9".
std::string percent_decode(std::string_view text) { return base::valid_utf8(percent_decode_bytes(text)); }

// Turns "a%2Fb" into "a/b". An escape that is cut short or has a digit that is not hex is kept as
// written, so "100%" and "%zz" come out unchanged.
std::string percent_decode_bytes(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = base::hex_digit(text[i + 1]);
      int lo = base::hex_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Turns a link in the note `from` into the key of the file it points at. From "a/n.md", the plain
// link "plan" gives "a/plan"; the wiki link "plan" gives "plan.md", with no folder, and the wiki
// link "./plan" gives "a/plan.md". A relative link that climbs above the root is returned
// unresolved.
std::string note_link_key(const std::string& from, const std::string& target, bool wiki) {
  // The fragment is cut off before decoding, so an encoded "%23" stays part of the file name
  // instead of starting a heading.
  std::string text = percent_decode(std::string_view(target).substr(0, target.find('#')));
  if (text.empty()) return from;  // a heading of the same note
  if (!wiki) return resolve_against(from, text).value_or(text);
  // A wiki target made only of slashes becomes empty here and ends up as ".md".
  text.erase(0, text.find_first_not_of('/') == std::string::npos ? text.size() : text.find_first_not_of('/'));
  std::string_view name = std::string_view(text).substr(text.rfind('/') == std::string::npos ? 0 : text.rfind('/') + 1);
  // The search for a dot starts at index 1, so a leading dot does not count as an extension:
  // ".plan" becomes ".plan.md", while "v1.2" is left alone.
  if (name.empty() || name.find('.', 1) == std::string_view::npos) text += ".md";
  if (text.starts_with("./") || text.starts_with("../")) return resolve_against(from, text).value_or(text);
  return text;
}

// `takes_place`, and not the returned key, tells whether the request joins the line of waiting
// previews. The key itself serves as the busy label.
std::optional<std::string> preview_key(const proto::Request& request, bool& takes_place) {
  takes_place = true;
  if (const auto* p = std::get_if<proto::request::PreviewFile>(&request)) return p->path;
  if (const auto* p = std::get_if<proto::request::LoadFilePreview>(&request)) return p->path;
  // The link is resolved to a path under its root, so the busy label names the target file rather
  // than the link text.
  if (const auto* p = std::get_if<proto::request::PreviewNoteLink>(&request))
    return base::valid_utf8((std::filesystem::path(p->root) / note_link_key(p->from, p->target, p->wiki)).string());
  takes_place = false;
  return std::nullopt;
}

namespace {

// ---- the session ----

struct ReadEvent {
  // Holds an error, an empty value for the end of the stream, or one response.
  std::expected<std::optional<proto::Response>, PaneSessionError> outcome;
};
struct CommandEvent {
  LinkCommand command;
};
struct QueueClosed {};
struct TickEvent {};
using SessionEvent = std::variant<ReadEvent, CommandEvent, QueueClosed, TickEvent>;
using EventSender = mpsc::Sender<SessionEvent>;

// The session's sources feed one queue that it alone reads, so no two consuming waits are ever
// raced against each other (the loser of such a race could drop a command or a line). Each
// source races only against the stop signal, which consumes nothing. They run in the session's
// task scope, which ends them before the frame whose link and command queue they use goes on; a
// cancel ends them at their wait, and any other failure reaches the scope's report.

Task<void> read_lines(LinkConnection& link, EventSender out, watch::Receiver<bool> stop) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    auto r = co_await (read_link_response(link) || stop.changed());
    if (r.index() == 1) co_return;
    auto outcome = std::move(std::get<0>(r));
    // An error or the end of the stream is still passed on before the loop ends, because the
    // session takes its result from that event.
    bool last = !outcome || !*outcome;
    if (!out.try_send(SessionEvent{ReadEvent{std::move(outcome)}})) co_return;
    if (last) co_return;
  }
}

Task<void> forward_commands(mpsc::Receiver<LinkCommand>& commands, EventSender out, watch::Receiver<bool> stop) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    auto r = co_await (commands.recv() || stop.changed());
    if (r.index() == 1) co_return;
    auto& command = std::get<0>(r);
    if (!command) {
      (void)out.try_send(SessionEvent{QueueClosed{}});
      co_return;
    }
    (void)out.try_send(SessionEvent{CommandEvent{std::move(*command)}});
  }
}

Task<void> tick_upkeep(std::chrono::milliseconds period, EventSender out, watch::Receiver<bool> stop,
                       std::shared_ptr<std::atomic<bool>> pending) {
  using namespace asio::experimental::awaitable_operators;
  base::async::Interval interval(co_await asio::this_coro::executor, period);
  for (;;) {
    auto r = co_await (interval.tick() || stop.changed());
    if (r.index() == 1) co_return;
    // A tick that finds the last one still waiting is skipped, never bunched.
    if (pending->exchange(true)) continue;
    if (!out.try_send(SessionEvent{TickEvent{}})) co_return;
  }
}

// Looks through one FilesAt wrapper at the request inside. The result refers into `request` and is
// valid only as long as that is.
const proto::Request& looked_at(const proto::Request& request) {
  if (const auto* at = std::get_if<proto::request::FilesAt>(&request); at && at->request) return *at->request;
  return request;
}

/// One link session; see serve_link_session.
class LinkSession {
 public:
  // Keeps references to all four arguments, so they must outlive the session. The state belongs to
  // the caller and carries over from one session to the next; the hold and the waiting places
  // start afresh.
  LinkSession(LinkConnection& link, const LinkSessionInputs& inputs, PaneState& state, PanePublisher& publisher)
      : link_(link), in_(inputs), state_(state), publisher_(publisher) {}

  /// None: go on.
  using Step = std::optional<SessionResult>;

  // Brings a new connection back to what the state already shows: first the subscription, then the
  // expanded folders, then the open preview. A result here means that a write failed and the
  // session is over.
  Task<Step> start() {
    // The kept selection is read before any listing arrives, because general saves over it once
    // the first one does.
    if (!state_.files) kept_ = files::find_kept_selection(in_.machine, in_.pane);
    std::optional<proto::Request> preview;
    if (state_.files) {
      proto::request::PreviewFile p;
      if (state_.files->selected)
        p.path = base::valid_utf8((std::filesystem::path(state_.files->root) / state_.files->selected->path).string());
      preview = proto::Request{std::move(p)};
    }
    if (in_.side) {
      proto::Request btw = proto::request::Btw{};
      if (auto s = co_await write(btw)) co_return s;
    } else {
      // Asks for at least as many frames as are loaded, so a reconnect does not shorten the
      // history: 200 loaded frames ask for 200, and 10 ask for 80. The upper bound keeps the cast
      // to 32 bits from wrapping.
      std::uint64_t count = std::clamp<std::uint64_t>(state_.frames.size(), 80, std::numeric_limits<std::uint32_t>::max());
      proto::request::Watch w;
      w.window = proto::window::Newest{static_cast<std::uint32_t>(count)};
      proto::Request watch_request = std::move(w);
      if (auto s = co_await write(watch_request)) co_return s;
    }
    if (state_.files) {
      auto expanded = expanded_directory_paths(state_.files->entries);
      if (!expanded.empty()) {
        ++hold_.pending;
        proto::request::FilesAt at;
        at.root = state_.files->root;
        at.request = std::make_unique<proto::Request>(proto::request::BrowseFiles{std::move(expanded)});
        proto::Request browse = std::move(at);
        if (auto s = co_await write(browse)) co_return s;
      }
    }
    if (preview) {
      // Nobody waits for this reply, yet it needs a place in line. Without one, its answer would
      // use up the place of the next preview a user asks for.
      register_waiter(*preview, std::nullopt);
      state_.busy = last_key_;
      if (auto s = co_await write(*preview)) co_return s;
    }
    co_return std::nullopt;
  }

  Task<Step> on_command(LinkCommand& command) {
    if (auto* send = std::get_if<LinkCommand::Send>(&command.what)) co_return co_await on_send(*send);
    if (auto* show = std::get_if<LinkCommand::ShowBusy>(&command.what)) {
      // A marker for a location that is no longer shown is ignored, since its operation has
      // nothing to do with the current listing.
      if (!state_.files || state_.files->location != show->location) co_return std::nullopt;
      busy_marker_ = std::pair{show->operation, show->location};
      // The label of a waiting preview wins. The marker is still remembered, so that the matching
      // ClearBusy is recognised.
      if (waiters_.empty()) state_.busy = show->label;
      co_return publish();
    }
    auto& clear = std::get<LinkCommand::ClearBusy>(command.what);
    // Only the operation that set the marker last may clear it. If operation 4 and then 5 show
    // busy, a late clear from 4 changes nothing and 5 stays visible.
    if (!busy_marker_ || busy_marker_->first != clear.operation) co_return std::nullopt;
    busy_marker_.reset();
    if (waiters_.empty()) state_.busy.reset();
    co_return publish();
  }

  Task<Step> on_read(std::expected<std::optional<proto::Response>, PaneSessionError>& outcome) {
    if (!outcome) co_return SessionResult(std::unexpected(std::move(outcome.error())));
    if (!*outcome) co_return end_of_stream();
    co_return co_await on_response(**outcome);
  }

  // Sends a health request when the pane's greeting offers it, the warnings are on, this machine
  // is the current one for actions, and a reading is due. resource_health_due is asked last, so it
  // is not called when an earlier condition fails. The reading comes back through general.
  Task<Step> on_tick() {
    if (!in_.keep_health || !link_.greeting || !link_.greeting->resource_health) co_return std::nullopt;
    const auto& u = in_.upkeep;
    if (!u.machine_warnings_on || !u.resource_health_due) co_return std::nullopt;
    if (!u.machine_warnings_on()) co_return std::nullopt;
    std::optional<std::string> actions_machine = u.current_actions_machine ? u.current_actions_machine() : std::nullopt;
    if (actions_machine != in_.machine) co_return std::nullopt;
    if (!u.resource_health_due(in_.machine)) co_return std::nullopt;
    proto::Request health = proto::request::ResourceHealth{};
    co_return co_await write(health);
  }

  /// Waiting requesters lose their places when the session ends: their channels close.
  void end() { waiters_.clear(); }

 private:
  Task<Step> write(const proto::Request& request) {
    if (auto w = co_await write_pane_line(link_, request); !w) co_return SessionResult(std::unexpected(w.error()));
    co_return std::nullopt;
  }

  Step publish() {
    // Watchers get a copy, so later changes to state_ do not show in a snapshot they already hold.
    publisher_.send(std::make_shared<const PaneState>(state_));
    if (publisher_.receiver_count() == 0) return SessionResult{};  // nobody watches any more
    return std::nullopt;
  }

  // Puts a preview request at the back of the line and makes its key the busy label. It has to run
  // before the request is written, as replies are matched to places by order alone.
  bool register_waiter(const proto::Request& request, std::optional<PreviewReply> answer) {
    bool takes = false;
    auto key = preview_key(request, takes);
    if (!takes) return false;  // the answer channel closes with `answer`
    waiters_.push_back(std::move(answer));
    last_key_ = std::move(key);
    return true;
  }

  Task<Step> on_send(LinkCommand::Send& send) {
    bool older = false;
    if (const auto* o = std::get_if<proto::request::Older>(&send.request)) {
      // Only the slice just before the loaded window, and one at a time.
      if (o->before != state_.first_frame || state_.loading_older) co_return std::nullopt;
      state_.loading_older = true;
      state_.problem.reset();
      older = true;
    }
    bool took = register_waiter(send.request, std::move(send.answer));
    if (took) {
      state_.busy = last_key_;
      state_.problem.reset();
    }
    const proto::Request& inner = looked_at(send.request);
    bool toggled = false;
    if (const auto* t = std::get_if<proto::request::ToggleDirectory>(&inner); t && state_.files) {
      // The folder opens or closes in the shown listing at once, without waiting for the pane's
      // answer. The hold is told as well, as later listings are passed through it.
      toggle_directory_locally(hold_, *state_.files, t->path);
      toggled = true;
    }
    // These requests, bare or wrapped in FilesAt, count as pending in the hold until the pane's
    // answers settle them.
    if (std::holds_alternative<proto::request::BrowseFiles>(inner) ||
        std::holds_alternative<proto::request::ToggleDirectory>(inner) ||
        std::holds_alternative<proto::request::SetAllDirectoriesExpanded>(inner) ||
        std::holds_alternative<proto::request::RevealFile>(inner))
      ++hold_.pending;
    // The change is published before the write, so watchers see the busy label or the toggled
    // folder while the request is still on its way.
    if (took || older || toggled) {
      if (auto s = publish()) co_return s;
    }
    // The request goes out whole, with its FilesAt wrapper if it has one; the unwrapped form
    // served only to tell its kind.
    co_return co_await write(send.request);
  }

  // Takes the oldest place. The result is empty both when nobody is in line and when the place has
  // no reply channel, as with the preview sent by start.
  std::optional<PreviewReply> take_place() {
    if (waiters_.empty()) return std::nullopt;
    auto place = std::move(waiters_.front());
    waiters_.pop_front();
    return place;
  }

  void clear_preview_busy() {
    last_key_.reset();
    state_.busy.reset();
  }

  Task<Step> on_response(proto::Response& answer) {
    // The link counts as connected from the first response, not from the moment the connection is
    // made. run_reconnecting_link relies on this to tell a lost session from a pane that never
    // answered.
    if (!state_.connected) {
      state_.connected = true;
      state_.incompatible = false;
      state_.unreachable = false;
      state_.problem.reset();
    }
    const proto::PaneGreeting* greeting = link_.greeting ? &*link_.greeting : nullptr;
    if (greeting && state_.server_machine != greeting->olva_machine) state_.server_machine = greeting->olva_machine;
    bool folder_replies = greeting && greeting->folder_replies;

    // A closed listing is not caught here and goes on to general even while previews wait.
    if (auto* files = std::get_if<proto::response::Files>(&answer); files && !waiters_.empty() && !files->state.closed) {
      // A preview is on its way: a pushed listing only brings new entries for the same root.
      if (!state_.files || state_.files->root != files->state.root) co_return std::nullopt;
      hold_files_listing(hold_, &*state_.files, files->state, folder_replies);
      state_.files->entries = std::move(files->state.entries);
      co_return publish();
    }
    // If previews A and B are both waiting, the answer to A tells A's requester and is then
    // discarded, since B is still in line. Only the answer that empties the line changes what is
    // shown.
    if (auto* preview = std::get_if<proto::response::FilePreview>(&answer)) {
      auto place = take_place();
      bool reached = false;
      if (auto* ok = std::get_if<proto::preview_result::Ok>(&preview->result)) {
        if (place) (void)place->send(PreviewAnswer{std::nullopt});
        if (!waiters_.empty()) co_return std::nullopt;  // a newer preview is on its way
        clear_preview_busy();
        // A successful preview carries a full files state, so it is passed on as a listing and
        // gets the same hold, saving and publishing.
        proto::Response listing = proto::response::Files{std::move(ok->state)};
        co_return co_await general(listing, folder_replies);
      }
      auto& err = std::get<proto::preview_result::Err>(preview->result);
      if (place) reached = place->send(PreviewAnswer{base::fail(base::ErrorKind::other, err.reason)}).has_value();
      if (!waiters_.empty()) co_return std::nullopt;
      clear_preview_busy();
      // An error that reached its requester is not reported a second time in the state; general
      // then gets a plain Ok, which still publishes the cleared busy label. Going straight to
      // general also keeps this Ok from being counted as the answer to a folder request.
      proto::Response instead = proto::response::Ok{};
      if (!reached) instead = proto::response::Error{std::move(err.reason)};
      co_return co_await general(instead, folder_replies);
    }
    if (auto* link = std::get_if<proto::response::FileLink>(&answer); link && !waiters_.empty()) {
      auto place = take_place();
      if (place) (void)place->send(PreviewAnswer{std::move(link->path)});
      if (!waiters_.empty()) co_return std::nullopt;
      clear_preview_busy();
      co_return publish();
    }
    // Without folder_replies in the greeting, an Ok cannot be tied to a folder request and takes
    // the general path.
    if (std::holds_alternative<proto::response::Ok>(answer) && folder_replies && state_.files) {
      if (files_request_answered(hold_, *state_.files)) co_return publish();
      co_return std::nullopt;
    }
    co_return co_await general(answer, folder_replies);
  }

  // Applies a response to the state and publishes it. The order matters: the hold corrects a
  // listing first, then the listing is compared with the kept selection and saved, and only then
  // is the answer moved into the state.
  Task<Step> general(proto::Response& answer, bool folder_replies) {
    if (link_.greeting && state_.server_version != link_.greeting->olva_version)
      state_.server_version = link_.greeting->olva_version;
    if (in_.side) {
      if (const auto* u = std::get_if<proto::response::Update>(&answer)) {
        // A side conversation that restarts closes and opens again; that is no pane closing.
        if (std::holds_alternative<proto::update::Closing>(u->update)) {
          closing_seen_ = true;
          co_return std::nullopt;
        }
        // A Closed is skipped only right after a Closing that was skipped, and the flag is then
        // cleared; a Closed on its own is applied as usual.
        if (std::holds_alternative<proto::update::Closed>(u->update) && closing_seen_) {
          closing_seen_ = false;
          co_return std::nullopt;
        }
      }
    }
    if (auto* files = std::get_if<proto::response::Files>(&answer)) {
      hold_files_listing(hold_, state_.files ? &*state_.files : nullptr, files->state, folder_replies);
      if (auto s = co_await reopen_kept(files->state)) co_return s;
      files::save_kept_selection(in_.machine, in_.pane, files->state);
    }
    // A health reading goes to the upkeep callback alone, so it neither changes the pane state nor
    // wakes its watchers.
    if (const auto* health = std::get_if<proto::response::ResourceHealth>(&answer)) {
      if (in_.upkeep.record_resource_health) in_.upkeep.record_resource_health(in_.machine, health->reading);
      co_return std::nullopt;
    }
    if (auto applied = apply_pane_response(state_, std::move(answer)); !applied)
      co_return SessionResult(std::unexpected(PaneSessionError::said(std::move(applied.error().message))));
    // The listing moved to another location, so the marked operation no longer concerns what is
    // shown. Its later ClearBusy finds no marker and does nothing.
    if (busy_marker_ && state_.files && state_.files->location != busy_marker_->second) {
      busy_marker_.reset();
      if (waiters_.empty()) state_.busy.reset();
    }
    if (auto s = publish()) co_return s;
    // Ends the session without an error. The closing state has been published by then, and the
    // reconnect loop stops when it sees the flag.
    if (state_.closing) co_return SessionResult{};
    co_return std::nullopt;
  }

  /// The first listing of a session that started without one reopens the folders the kept
  /// selection names, and tells when the file it had open is gone; a later listing that selects a
  /// file takes that notice back.
  Task<Step> reopen_kept(const proto::FilesState& incoming) {
    if (std::exchange(first_files_seen_, true)) {
      // The notice is removed only if it is still the one placed here; one that has since replaced
      // it stays.
      if (incoming.selected && kept_notice_ && state_.notice == kept_notice_) {
        kept_notice_.reset();
        state_.notice.reset();
      }
      co_return std::nullopt;
    }
    auto kept = std::exchange(kept_, std::nullopt);
    if (!kept) co_return std::nullopt;
    if (kept->path && !incoming.selected) {
      std::filesystem::path file(*kept->path);
      std::string name = file.has_filename() ? file.filename().string() : *kept->path;
      kept_notice_ = name + " is no longer in this folder";
      state_.notice = kept_notice_;
    }
    // The kept folders belong to their root, so they are reopened only if the pane shows that same
    // root.
    if (kept->root == incoming.root && !incoming.closed && !kept->expanded.empty()) {
      ++hold_.pending;
      proto::request::FilesAt at;
      at.root = kept->root;
      at.request = std::make_unique<proto::Request>(proto::request::BrowseFiles{std::move(kept->expanded)});
      proto::Request browse = std::move(at);
      co_return co_await write(browse);
    }
    co_return std::nullopt;
  }

  // A stream that ends with nothing on its error channel is an ordinary end. Any error text is
  // classified as a connection failure, which gives the reconnect loop a reason to show.
  Step end_of_stream() {
    if (!link_.diagnostics || !link_.diagnostics->errors) return SessionResult{};
    auto text = read_error_text(*link_.diagnostics->errors);
    if (!text) return SessionResult{};
    return SessionResult(std::unexpected(classify_connect_failure(link_.diagnostics->context, std::move(*text))));
  }

  LinkConnection& link_;
  const LinkSessionInputs& in_;
  PaneState& state_;
  PanePublisher& publisher_;
  // One entry for each preview request that has not been answered, oldest first; an entry is empty
  // if nobody waits for the reply.
  std::deque<std::optional<PreviewReply>> waiters_;
  // Key of the newest waiting preview, shown as the busy label.
  std::optional<std::string> last_key_;
  FilesHold hold_;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> busy_marker_;  // operation, location
  bool closing_seen_ = false;
  std::optional<files::KeptSelection> kept_;  // loaded at the start, used by the first listing
  bool first_files_seen_ = false;
  std::optional<std::string> kept_notice_;  // the notice put in the state for the kept selection
};

}  // namespace

// Runs one session over `link` until a handler gives a result. On return the sources have ended,
// so the caller may drop the link, and unhandled commands are back in `carry`.
Task<SessionResult> serve_link_session(LinkConnection& link, const LinkSessionInputs& inputs, PaneState& state,
                                       PanePublisher& publisher, mpsc::Receiver<LinkCommand>& commands,
                                       LinkCarry& carry) {
  auto [events_tx, events] = mpsc::unbounded_channel<SessionEvent>();
  auto [stop_tx, stop_rx] = watch::channel<bool>(false);
  // Commands an earlier session took but did not carry out come first, in their order.
  while (!carry.commands.empty()) {
    (void)events_tx.try_send(SessionEvent{CommandEvent{std::move(carry.commands.front())}});
    carry.commands.pop_front();
  }
  LinkSession session(link, inputs, state, publisher);
  // Runs before any source does, so the opening requests are written ahead of every command,
  // carried ones included.
  std::optional<SessionResult> result = co_await session.start();

  auto tick_pending = std::make_shared<std::atomic<bool>>(false);
  co_return co_await base::async::with_task_scope([&](base::async::TaskScope& sources) -> Task<SessionResult> {
    // If start already ended the session, no source runs; the queue closes once this sender is
    // dropped, and the drain below returns the carried commands to `carry`.
    if (!result) {
      sources.spawn(read_lines(link, events_tx, stop_rx));
      sources.spawn(forward_commands(commands, events_tx, stop_rx));
      sources.spawn(tick_upkeep(inputs.upkeep_period, events_tx, stop_rx, tick_pending));
    }
    { auto drop = std::move(events_tx); }  // the sources alone keep the queue open

    while (!result) {
      auto event = co_await events.recv();
      if (!event) break;
      if (auto* r = std::get_if<ReadEvent>(&*event)) {
        result = co_await session.on_read(r->outcome);
      } else if (auto* c = std::get_if<CommandEvent>(&*event)) {
        result = co_await session.on_command(c->command);
      } else if (std::holds_alternative<QueueClosed>(*event)) {
        carry.queue_closed = true;
        result = SessionResult{};
      } else {
        // Cleared before on_tick, so a tick that falls due while the health request is being
        // written can still be queued.
        tick_pending->store(false);
        result = co_await session.on_tick();
      }
    }
    session.end();
    // Stop the sources and wait for them to end; commands they had already taken stay for the next
    // session, in their order.
    stop_tx.send(true);
    // The queue reports its end only when the last source has dropped its sender, so this loop
    // also waits for all of them.
    while (auto event = co_await events.recv()) {
      if (auto* c = std::get_if<CommandEvent>(&*event)) carry.commands.push_back(std::move(c->command));
      if (std::holds_alternative<QueueClosed>(*event)) carry.queue_closed = true;
    }
    co_return result.value_or(SessionResult{});
  });
}

// ---- the link ----

namespace {

/// Connects; with a watch, a pane that is not there yet is waited for at its endpoint (a pane
/// that is restarting or starting) instead of failing the attempt.
Task<std::expected<LinkConnection, PaneSessionError>> connect_attempt(const PaneLinkOptions& options,
                                                                      base::async::PathWatch* watch) {
  for (;;) {
    auto connection = co_await connect_local_pane(options.endpoint);
    // Only not_running is worth waiting for; other errors go back to the caller, which decides
    // about them.
    if (!watch || connection || connection.error().kind != PaneSessionError::Kind::not_running) co_return connection;
    co_await watch->changed();
  }
}

void publish_copy(PanePublisher& publisher, const PaneState& state) {
  publisher.send(std::make_shared<const PaneState>(state));
}

}  // namespace

base::Result<base::async::PathWatch> watch_pane_endpoint(base::async::Executor ex, const std::filesystem::path& endpoint) {
  if (endpoint.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(endpoint.parent_path(), ec);
    if (ec) return std::unexpected(base::Error(base::ErrorKind::io, ec.message(), ec.value()));
  }
  auto watch = base::async::make_path_watch(std::move(ex), endpoint);
  if (!watch) return std::unexpected(base::Error(base::ErrorKind::other, watch.error().message));
  return watch;
}

// The first failure for a reason gives no delay, the next kFirst, and each further one twice the
// last, up to kLongest. A new reason, or a session that lasted kSteady or longer, starts again
// from zero.
std::chrono::milliseconds LinkBackoff::after(const std::string& reason, std::chrono::steady_clock::duration lasted) {
  if (last_reason_ != reason || lasted >= kSteady) {
    last_reason_ = reason;
    delay_ = std::chrono::milliseconds(0);
    return delay_;
  }
  delay_ = std::min(delay_ == std::chrono::milliseconds(0) ? kFirst : delay_ * 2, kLongest);
  return delay_;
}

void LinkBackoff::reset() {
  last_reason_.reset();
  delay_ = std::chrono::milliseconds(0);
}

Task<void> run_reconnecting_link(PaneLinkOptions options, PanePublisher publisher,
                                 mpsc::Receiver<LinkCommand> commands) {
  PaneState state = **publisher.borrow();
  std::optional<std::string> pending_reason;
  std::optional<base::async::PathWatch> watch;  // made after the first failed attempt
  LinkBackoff backoff;
  LinkCarry carry;
  LinkSessionInputs inputs;
  inputs.machine = options.machine;
  inputs.pane = options.pane_id;
  inputs.keep_health = true;
  inputs.side = options.side;
  inputs.upkeep = options.upkeep;

  for (;;) {
    SessionResult outcome;
    auto began = std::chrono::steady_clock::now();
    {
      auto connection = co_await connect_attempt(options, watch ? &*watch : nullptr);
      // Taken again after connecting, so that time spent waiting for the endpoint does not count
      // towards the length of the session.
      began = std::chrono::steady_clock::now();
      if (connection) {
        outcome = co_await serve_link_session(*connection, inputs, state, publisher, commands, carry);
      } else {
        outcome = std::unexpected(std::move(connection.error()));
      }
    }  // the connection is dropped here
    if (state.closing || carry.queue_closed || publisher.receiver_count() == 0) break;

    bool reached = std::exchange(state.connected, false);
    state.busy.reset();
    state.loading_older = false;
    bool cut = false;
    std::string reason(kDisconnected);
    if (!outcome) {
      reason = outcome.error().to_string();
      state.incompatible = outcome.error().kind == PaneSessionError::Kind::incompatible;
      cut = outcome.error().kind == PaneSessionError::Kind::cut;
    }
    if (state.incompatible) {
      OLVA_WARN(kLinkTarget, "incompatible pane protocol; reconnect stopped", {"pane", options.pane_id},
                {"error", reason});
      state.problem = reason;
      publish_copy(publisher, state);
      break;
    }
    if (reached) {
      // Straight back: a pane that was there a moment ago is most likely restarting. A pane that
      // keeps ending its sessions the same way is tried again more and more slowly instead.
      auto delay = backoff.after(reason, std::chrono::steady_clock::now() - began);
      // Nothing is published yet. The reason is kept and shown only if the next attempt fails, so
      // a quick restart raises no problem.
      pending_reason = std::move(reason);
      // Without the watch, the next attempt returns at once if the pane is not running, instead of
      // waiting inside connect_attempt.
      watch.reset();
      if (delay.count() > 0) co_await base::async::sleep(delay);
      continue;
    }
    backoff.reset();
    // The reason the session was lost says more than the failure of the attempt after it, so it is
    // shown once in its place.
    if (pending_reason) reason = *std::exchange(pending_reason, std::nullopt);

    bool gone = false;
    if (options.pane_terminal_exists) {
      auto exists = co_await options.pane_terminal_exists(options.pane_id);
      // A lookup that fails does not count as gone; the link gives up only on a definite no.
      gone = exists && !*exists;
    }
    if (gone) {
      state.unreachable = cut;
      state.problem.reset();
      publish_copy(publisher, state);
      break;
    }
    if (state.problem != reason) {
      // The same reason twice in a row is told once.
      OLVA_WARN(kLinkTarget, "pane disconnected; reconnecting", {"pane", options.pane_id}, {"error", reason});
    }
    state.unreachable = cut;
    state.problem = reason;
    publish_copy(publisher, state);
    if (publisher.receiver_count() == 0) break;

    if (!watch) {
      auto made = watch_pane_endpoint(co_await asio::this_coro::executor, options.endpoint);
      if (!made) {
        state.problem = made.error().to_string();
        publish_copy(publisher, state);
        break;
      }
      watch.emplace(std::move(*made));
      continue;  // one more attempt at once: the watch sees every change from now on
    }
    // Nothing changes at the endpoint by itself: wait for it to, without polling.
    co_await watch->changed();
  }
  // Commands still queued are dropped: their requesters see their answer channels close.
  commands.close();
  while (commands.try_recv()) {
  }
  carry.commands.clear();
}

std::shared_ptr<PaneLinkHandle> start_pane_link(PaneLinkOptions options, PaneState initial) {
  auto [publisher, watcher] = watch::channel<PaneSnapshot>(std::make_shared<const PaneState>(std::move(initial)));
  auto [tx, rx] = mpsc::unbounded_channel<LinkCommand>();
  // Copies what the handle needs from the options before they are moved into the task. The handle
  // holds the first watcher; once no watcher is left, the link ends at its next check.
  auto handle = std::make_shared<PaneLinkHandle>(options.pane_id, options.machine, std::move(watcher), std::move(tx),
                                                 options.side);
  handle->task.spawn(run_reconnecting_link(std::move(options), std::move(publisher), std::move(rx)));
  return handle;
}

}  // namespace olva::core::pane
