/*
 * Keeps the panes of the stored layout document and the terminals they show in step: it opens,
 * splits, changes and closes panes, and settles what an interrupted change left behind. Each
 * layout change is a callback handed to `update_versioned_document`, which may run it again on a
 * newer document, so callbacks copy their inputs and overwrite their captured results. A new
 * terminal is started first, then placed, then loses its unplaced label; that label is how
 * `settle_unplaced_terminals` later recognises one whose placing never finished. Panes are
 * reported back from the client's cached layout.
 */
#include "wexel/placement.h"

#include <chrono>
#include <map>

#include "base/async/task_set.h"
#include "base/log/log.h"

namespace olva::wexel {

using base::async::Task;
using base::json::Object;
using base::json::Value;
using K = WexelClientError::Kind;

namespace {

constexpr const char* kTarget = "olva_core::wexel::client";

WexelClientError no_pane(std::string_view pane_id) {
  return WexelClientError::from_layout(LayoutEditError::no_pane(pane_id));
}

// Turns a miss in the cached layout into a no-pane error. Callers use it after their update has
// gone through, so this error does not mean that the document was left unchanged.
std::expected<SessionPane, WexelClientError> placed_pane(const WexelClient& client, std::string_view pane_id) {
  auto pane = find_session_pane(client, pane_id);
  if (!pane) return std::unexpected(no_pane(pane_id));
  return std::move(*pane);
}

// A new pane's id from an addition; when another writer already placed the same terminal, the
// pane that shows it, with the document left as read.
std::expected<std::string, WexelClientError> pane_or_shown(std::expected<std::string, LayoutEditError> added,
                                                           const std::string& terminal) {
  if (added) return std::move(*added);
  // Only a clash over this very terminal counts as success; a clash over another one is passed on
  // as the error it is.
  if (const auto* shown = std::get_if<LayoutEditError::TerminalShown>(&added.error().what);
      shown && shown->terminal == terminal)
    return shown->pane.text;
  return std::unexpected(WexelClientError::from_layout(std::move(added.error())));
}

// Starts the terminal, places it with `add` (given the document and the pane's content), ends it
// again when the layout cannot be written, and clears its unplaced label when it can.
template <class Add>
Task<std::expected<SessionPane, WexelClientError>> place_new_terminal(WexelClient& client, TerminalSpec spec, Add add) {
  // The label and the program name are copied out before `spec` is moved into the start call. The
  // new-chat view is a placeholder, since the address to show is known only once the terminal
  // runs.
  PaneContent content{spec.pane_label, shows::NewChat{}};
  const std::string program = spec.program;
  Terminal started = OLVA_CO_TRY(co_await start_pane_terminal(client, std::move(spec)));
  content.shows = shows::Running{PaneProgram(program), started.address};
  std::string pane_id;
  auto change = [&](Document& document) -> std::expected<void, WexelClientError> {
    pane_id = OLVA_TRY(pane_or_shown(add(document, content), started.address));
    return {};
  };
  auto written = co_await update_versioned_document(client, change);
  if (!written) {
    // With no layout written, no pane would show the terminal, so it is ended here; the caller
    // gets the write's error, whatever the ending gives.
    co_await end_wexel_terminal(client, started.address);
    co_return std::unexpected(std::move(written.error()));
  }
  // Comes after the write on purpose. If the process stops in between, the label is still there
  // and a settling pass clears it; cleared earlier, an unplaced terminal would be passed over by
  // that pass.
  co_await mark_terminal_placed(client, started.address);
  co_return placed_pane(client, pane_id);
}

// A clock set before 1970 gives 0; cast to unsigned, a negative count would become a huge time and
// make terminals look stale.
std::uint64_t wall_clock_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : std::uint64_t(ms);
}

// True only for a failed call whose error came from the core with this kind; a success or another
// sort of failure gives false.
bool reply_kind(const std::expected<Value, WexelClientError>& reply, std::string_view kind) {
  return !reply && reply.error().kind == K::core && reply.error().core_kind == kind;
}

// The layout as a loader takes it: of this build's format, normalized.
Task<std::expected<LayoutRead, WexelClientError>> load_layout_document(WexelClient& client) {
  LayoutRead read = OLVA_CO_TRY(co_await read_layout_document(client));
  // Checked before normalizing, so a document of another format is refused untouched, with the
  // format it had in the error.
  if (read.document.format != kLayoutFormat) {
    WexelClientError e{K::format};
    e.found_format = read.document.format;
    co_return std::unexpected(std::move(e));
  }
  normalize_layout_document(read.document);
  co_return read;
}

// A remote session's client leaves labels and unplaced terminals to its own machine.
bool is_remote_session(const WexelClient& client) { return client.remote_program().has_value(); }

}  // namespace

// Answers from the client's cache alone, without a call. None means either that no layout is
// cached or that the cached one lacks the pane.
std::optional<SessionPane> find_session_pane(const WexelClient& client, std::string_view pane_id) {
  auto cached = client.cached_layout();
  if (!cached) return std::nullopt;
  for (const LayoutPane* leaf : layout_panes(cached->first)) {
    if (leaf->id != pane_id) continue;
    SessionPane pane;
    pane.pane_id = leaf->id;
    // A new chat has no terminal, so `terminal` stays empty; `close_pane` relies on that to know
    // there is nothing to end.
    if (const auto* fresh = std::get_if<shows::NewChat>(&leaf->shows)) {
      pane.folder = fresh->folder;
      return pane;
    }
    // `std::get` throws for any other alternative, so a further kind of view needs its own branch
    // above this line.
    pane.terminal = std::get<shows::Running>(leaf->shows).terminal;
    // Without a record the pane is still returned, just without folder, exit code or signal.
    if (auto record = client.terminal_record(pane.terminal)) {
      if (!record->cwd.empty()) pane.folder = record->cwd;
      if (record->foreground) pane.foreground_cwd = record->foreground->cwd;
      pane.ended = record->state.is(word::TerminalState::finished);
      pane.exit_code = record->exit_code;
      pane.signal = record->signal;
    }
    return pane;
  }
  return std::nullopt;
}

Task<std::expected<SessionPane, WexelClientError>> open_new_space(WexelClient& client, std::optional<std::string> label,
                                                                 std::optional<std::string> folder, bool keep_focus) {
  std::string pane_id;
  auto change = [&](Document& document) -> std::expected<void, WexelClientError> {
    // `label` and `folder` are copied, not moved, because a second run of the callback needs them
    // again. The third of the returned ids is the pane's.
    auto ids = OLVA_TRY_MAP(add_space(document, label, PaneContent{std::nullopt, shows::NewChat{folder}}, keep_focus),
                            WexelClientError::from_layout);
    pane_id = std::get<2>(ids);
    return {};
  };
  OLVA_CO_TRY(co_await update_versioned_document(client, change));
  co_return placed_pane(client, pane_id);
}

Task<std::expected<SessionPane, WexelClientError>> open_pane_beside(WexelClient& client, TerminalSpec spec,
                                                                   std::string beside, Placement side, float ratio,
                                                                   bool keep_focus) {
  // Awaited here rather than handed back as a task: the lambda refers to this coroutine's
  // parameters, which must outlive the whole placing.
  co_return co_await place_new_terminal(client, std::move(spec), [&](Document& document, const PaneContent& content) {
    return add_pane_beside(document, beside, side, ratio, content, keep_focus);
  });
}

Task<std::expected<SessionPane, WexelClientError>> open_content_pane(WexelClient& client, TerminalSpec spec,
                                                                    std::optional<std::string> tab_label,
                                                                    std::string space, bool keep_focus) {
  co_return co_await place_new_terminal(
      client, std::move(spec),
      [&](Document& document, const PaneContent& content) -> std::expected<std::string, LayoutEditError> {
        // The tab takes `tab_label`, while the pane's own label comes from `spec` inside
        // `content`. Only the pane id is passed on, as `place_new_terminal` expects.
        auto ids = OLVA_TRY(add_tab(document, space, tab_label, content, keep_focus));
        return std::get<2>(ids);
      });
}

Task<std::expected<SessionPane, WexelClientError>> split_pane_with_chat(WexelClient& client, std::string pane,
                                                                       bool below) {
  // The folder is read once; a retried update splits with the same one.
  std::optional<std::string> folder;
  // The foreground program's folder is preferred to the pane's own, and an empty path becomes
  // none. A pane missing from the cache leaves the folder unset, and the update itself then
  // decides whether the split is possible.
  if (auto known = find_session_pane(client, pane)) {
    folder = known->foreground_cwd ? known->foreground_cwd : known->folder;
    if (folder && folder->empty()) folder.reset();
  }
  std::string pane_id;
  auto change = [&](Document& document) -> std::expected<void, WexelClientError> {
    pane_id = OLVA_TRY_MAP(add_pane_beside(document, pane, below ? Placement::Below : Placement::Right, 0.5f,
                                           PaneContent{std::nullopt, shows::NewChat{folder}}, false),
                           WexelClientError::from_layout);
    return {};
  };
  OLVA_CO_TRY(co_await update_versioned_document(client, change));
  co_return placed_pane(client, pane_id);
}

Task<std::expected<void, WexelClientError>> close_pane(WexelClient& client, std::string pane_id) {
  // The pane's terminal is found in the stored layout, not a cached one: a cache can be older than a
  // layout this build cannot change, and the terminal must not end when its pane would stay.
  LayoutRead read = OLVA_CO_TRY(co_await load_layout_document(client));
  // Puts the document just read into the cache, because `find_session_pane` looks only there.
  client.cache_layout(std::move(read.document), read.version);
  auto pane = find_session_pane(client, pane_id);
  if (!pane) co_return std::unexpected(no_pane(pane_id));
  if (!pane->terminal.empty()) co_await end_wexel_terminal(client, pane->terminal);
  auto change = [&](Document& document) -> std::expected<void, WexelClientError> {
    auto removed = close_pane_in_layout(document, pane_id);
    // A pane that is already gone from the document is what was asked for, so it counts as closed;
    // other layout errors are returned.
    if (!removed && !std::holds_alternative<LayoutEditError::NoPane>(removed.error().what))
      return std::unexpected(WexelClientError::from_layout(std::move(removed.error())));
    return {};
  };
  OLVA_CO_TRY(co_await update_versioned_document(client, change));
  co_return std::expected<void, WexelClientError>{};
}

Task<std::expected<void, WexelClientError>> replace_pane_view(WexelClient& client, std::string pane_id,
                                                              std::string terminal, Shows view) {
  auto change = [&](Document& document) -> std::expected<void, WexelClientError> {
    for (auto& space : document.spaces)
      for (auto& tab : space.tabs) {
        LayoutPane* leaf = find_pane_leaf(tab.root, pane_id);
        if (!leaf) continue;
        const auto* running = std::get_if<shows::Running>(&leaf->shows);
        // The change applies only while the pane still runs the terminal the caller named. If it
        // has moved on to something else, the document is left as it is and the call succeeds.
        if (!running || running->terminal != terminal) return {};
        const auto* next = std::get_if<shows::Running>(&view);
        if (next && next->terminal == terminal) {
          // The pane keeps its terminal and only changes how it names the program.
          leaf->shows = view;
          return {};
        }
        // The pane's former view, which this returns, is dropped: the old terminal is not ended
        // here, unlike in `record_pane_folder`.
        OLVA_TRY_MAP(set_pane_shows(document, pane_id, view), WexelClientError::from_layout);
        return {};
      }
    // Reached only when no tab of any space holds the pane.
    return std::unexpected(no_pane(pane_id));
  };
  OLVA_CO_TRY(co_await update_versioned_document(client, change));
  co_return std::expected<void, WexelClientError>{};
}

// Runs the update as a child task while this coroutine awaits the read, and returns both results;
// an error value from one does not cancel the other.
Task<RetiredPane> update_layout_and_read_terminal(Task<std::expected<void, WexelClientError>> update,
                                                  Task<std::expected<std::string, WexelClientError>> read) {
  std::optional<std::expected<void, WexelClientError>> updated;
  std::optional<std::expected<std::string, WexelClientError>> text;
  co_await base::async::with_task_scope([&](base::async::TaskScope& scope) -> Task<void> {
    // The task and the slot are passed as parameters, not captured: the lambda object is gone once
    // this statement ends, while parameters live on in the coroutine's own frame.
    scope.spawn([](Task<std::expected<void, WexelClientError>> task,
                   std::optional<std::expected<void, WexelClientError>>& slot) -> Task<void> {
      slot.emplace(co_await std::move(task));
    }(std::move(update), updated));
    text.emplace(co_await std::move(read));
    // The join must come before `updated` is dereferenced, since the child task is what fills it.
    co_await scope.join();
  });
  co_return RetiredPane{std::move(*updated), std::move(*text)};
}

Task<std::expected<void, WexelClientError>> record_pane_folder(WexelClient& client, std::string pane_id,
                                                               std::string folder) {
  std::optional<std::string> previous;
  auto change = [&](Document& document) -> std::expected<void, WexelClientError> {
    // Cleared on each run, so that a retry which finds no terminal in the pane does not end the
    // one seen by an earlier attempt.
    previous.reset();
    auto before = OLVA_TRY_MAP(set_pane_shows(document, pane_id, shows::NewChat{folder}), WexelClientError::from_layout);
    if (const auto* running = std::get_if<shows::Running>(&before)) previous = running->terminal;
    return {};
  };
  OLVA_CO_TRY(co_await update_versioned_document(client, change));
  // Ended only after the layout is written, so a failed update leaves the pane with its terminal
  // running.
  if (previous) co_await end_wexel_terminal(client, *previous);
  OLVA_CO_TRY(placed_pane(client, pane_id));
  co_return std::expected<void, WexelClientError>{};
}

// Stale means labelled unplaced, not labelled ahead, and older than `kUnplacedStaleMs`; an age
// equal to the limit is not yet stale. A creation time in the future counts as age 0: created at
// 500 with now at 300, the unsigned difference would otherwise wrap to a huge age.
bool is_stale_unplaced(const Terminal& terminal, std::uint64_t now_ms) {
  if (!terminal.labels.contains(kUnplacedLabel) || terminal.labels.contains(kAheadLabel)) return false;
  const std::uint64_t age = terminal.created_ms > now_ms ? 0 : now_ms - terminal.created_ms;
  return age > kUnplacedStaleMs;
}

// A check on cached state, without calls, for whether a settling pass may have work. A shown
// terminal the cache does not know is no reason here, though the pass itself, which fetches a
// listing, treats an unlisted one as gone.
bool layout_needs_settling(const WexelClient& client) {
  return client.inspect([](const SessionView& view) {
    const std::set<std::string> shown =
        view.layout ? layout_terminal_addresses(view.layout->first) : std::set<std::string>{};
    for (const auto& address : shown) {
      auto known = view.terminals.find(address);
      if (known != view.terminals.end() && !known->second.state.is(word::TerminalState::live)) return true;
    }
    // Neither age nor the ahead label is looked at, so true does not mean that the pass will end
    // anything.
    for (const auto& [address, terminal] : view.terminals)
      if (terminal.labels.contains(kUnplacedLabel) && !shown.contains(address)) return true;
    return false;
  });
}

Task<std::expected<void, WexelClientError>> settle_unplaced_terminals(WexelClient& client,
                                                                      std::optional<std::uint64_t> now_ms) {
  auto reply = co_await client.call("terminal.list", list_params_to_json(ListParams{true, {}}));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto listing = read_server_record<Listing>(*reply);
  if (!listing) co_return std::unexpected(WexelClientError{K::unreadable, "terminal.list", listing.error().message});
  // Ascending by address, so that the requests of one pass go out in a fixed order.
  std::map<std::string, Terminal> index;
  for (Terminal& t : listing->terminals) index.insert_or_assign(t.address, std::move(t));

  LayoutRead loaded = OLVA_CO_TRY(co_await load_layout_document(client));
  client.cache_layout(std::move(loaded.document), loaded.version);
  const std::set<std::string> placed = layout_terminal_addresses(client.cached_layout()->first);
  const std::uint64_t now = now_ms ? *now_ms : wall_clock_ms();
  const bool local = !is_remote_session(client);

  // A labelled terminal that the layout shows only missed its last step, so its label is cleared.
  // One that is not shown is ended once stale; a younger one is left, as its pane may still be on
  // the way.
  for (const auto& [address, terminal] : index) {
    if (!terminal.labels.contains(kUnplacedLabel)) continue;
    if (placed.contains(address)) {
      if (local) co_await mark_terminal_placed(client, address);
    } else if (local && is_stale_unplaced(terminal, now)) {
      OLVA_INFO(kTarget, "Ending a terminal started for a pane the layout never named", {"terminal", address});
      co_await end_wexel_terminal(client, address);
    }
  }

  std::set<std::string> gone;
  for (const auto& address : placed) {
    auto listed = index.find(address);
    if (listed == index.end() || !listed->second.state.is(word::TerminalState::live)) gone.insert(address);
  }
  // Leaves before the update, so a pass that finds no dead panes does not touch the document.
  if (gone.empty()) co_return std::expected<void, WexelClientError>{};
  for (const auto& address : gone) {
    if (!index.contains(address)) continue;
    Object params;
    params.insert("terminal", Value(address));
    auto removed = co_await client.call("terminal.rm", std::move(params));
    // `not_found` means the terminal was already removed. Any other failure stops before the
    // layout changes, so the panes stay and a later pass can find them again.
    if (!removed && !reply_kind(removed, "not_found")) co_return std::unexpected(std::move(removed.error()));
  }
  auto change = [&gone](Document& document) -> std::expected<void, WexelClientError> {
    // Panes placed since the pass began keep their terminals.
    std::set<std::string> kept;
    // Worked out from the document at hand, not from `placed`: with `gone` holding t2 and the
    // document now showing t1, t2 and t3, `kept` is t1 and t3, even if t3 was placed after the
    // listing.
    for (const auto& address : layout_terminal_addresses(document))
      if (!gone.contains(address)) kept.insert(address);
    remove_orphaned_panes(document, kept);
    return {};
  };
  OLVA_CO_TRY(co_await update_versioned_document(client, change));
  co_return std::expected<void, WexelClientError>{};
}

}  // namespace olva::wexel
