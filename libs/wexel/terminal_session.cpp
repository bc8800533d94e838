/*
 * Gives callers a shared client of this computer's terminal-session server, starting the server
 * when it cannot be reached, and does the layout and terminal work as requests over such a client.
 * The layout is one stored document with a version: a read in the current format fills the
 * client's cache, and a change is read, applied and written at the version read, then tried again
 * if that version has moved on. Terminals start as separate records, are tied to the layout by
 * address, and are ended by a kill followed by a removal. A new connection is prepared before it
 * is shared.
 */
#include "wexel/terminal_session.h"

#include <unistd.h>

#include <cstdlib>
#include <set>

#include "base/async/child.h"
#include "base/async/timer.h"
#include "base/log/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "wexel/box_session.h"
#include "wexel/clients.h"
#include "wexel/layout_cache.h"
#include "wexel/placement.h"
#include "wexel/store.h"

namespace olva::wexel {

namespace fs = std::filesystem;
using base::async::Task;
using base::json::Object;
using base::json::Value;
using K = WexelClientError::Kind;

namespace {

constexpr const char* kTarget = "olva_core::pane_client";

WexelClientError start_error(std::string detail) {
  WexelClientError e;
  e.kind = K::start;
  e.detail = std::move(detail);
  return e;
}

// A set, so a terminal shown by two panes counts once; panes that run nothing add nothing.
std::set<std::string> shown_terminals(const Document& document) {
  std::set<std::string> out;
  for (const LayoutPane* pane : layout_panes(document))
    if (const auto* running = std::get_if<shows::Running>(&pane->shows)) out.insert(running->terminal);
  return out;
}

// A reply's result as its record; one that does not read names the request.
template <class T>
std::expected<T, WexelClientError> read_reply(std::string_view method, std::expected<Value, WexelClientError> reply) {
  // A failed request keeps its own error, core kind included; only a reply that arrived but does
  // not fit the record becomes `unreadable`.
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto record = read_server_record<T>(*reply);
  if (!record) return std::unexpected(WexelClientError{K::unreadable, std::string(method), record.error().message});
  return std::move(*record);
}

// Every terminal a stored value of any shape names: the string of each "terminal" member.
void named_terminals(const Value& v, std::set<std::string>& out) {
  // Works on raw JSON because an older layout need not fit today's Document.
  if (v.is_array()) {
    for (const Value& e : v.as_array()) named_terminals(e, out);
  } else if (v.is_object()) {
    for (const auto& m : v.as_object()) {
      if (m.key == "terminal" && m.value.is_string()) out.insert(m.value.as_string());
      // Goes into every member, "terminal" ones too: {"terminal":{"terminal":"t2"}} adds t2,
      // although the outer value is no string.
      named_terminals(m.value, out);
    }
  }
}

// Only the name's prefix counts, not the value. The `olva_program` label from start_pane_terminal
// is enough to make a terminal ours, even after its unplaced label is cleared.
bool has_own_label(const Terminal& t) {
  for (const auto& [name, value] : t.labels)
    if (name.starts_with("olva_")) return true;
  return false;
}

// A kill or removal that found the terminal already as wanted counts as done.
bool settled(const std::expected<Value, WexelClientError>& r) {
  if (r) return true;
  const auto& k = r.error().core_kind;
  // The same three answers are accepted for a kill and a removal. Errors of another kind, such as
  // a lost connection, are never settled.
  return r.error().kind == K::core && (k == "finished" || k == "live" || k == "not_found");
}

}  // namespace

// The terminals are ended before the document is cleared. If a step fails, the old document is
// still stored, so the next connect finds it and starts over; terminals already removed then no
// longer stand in the way.
Task<std::expected<void, WexelClientError>> discard_old_layout(WexelClient& client) {
  Object get;
  get.insert("name", Value(kLayoutDocumentName));
  Value reply = OLVA_CO_TRY(co_await client.call("doc.get", std::move(get)));
  auto got = read_reply<DocGot>("doc.get", std::move(reply));
  if (!got) co_return std::unexpected(got.error());
  const Value* format = got->value.find("format");
  std::uint64_t number = 0;
  // Leaves every other value alone: no "format", one that is not an unsigned integer, or one that
  // is current or newer. With a current format of 2, a stored 1 goes on to be discarded while 2
  // and 3 return here as success.
  if (!format || !format->is_u64() || !format->get_u64(number) || number >= kLayoutFormat) co_return std::expected<void, WexelClientError>{};

  std::set<std::string> named;
  named_terminals(got->value, named);
  auto listing = read_reply<Listing>("terminal.list",
                                     co_await client.call("terminal.list", list_params_to_json(ListParams{true, {}})));
  if (!listing) co_return std::unexpected(listing.error());
  for (const Terminal& t : listing->terminals) {
    // Either sign is enough: named in the old layout, or carrying one of our labels. The rest of
    // the session is not touched.
    if (!named.contains(t.address) && !has_own_label(t)) continue;
    Object kill, rm;
    kill.insert("terminal", Value(t.address));
    rm.insert("terminal", Value(t.address));
    // Both requests are sent before either answer is judged, so a failed kill does not keep the
    // removal from being tried.
    auto killed = co_await client.call("terminal.kill", std::move(kill));
    auto removed = co_await client.call("terminal.rm", std::move(rm));
    if (!settled(killed)) co_return std::unexpected(killed.error());
    if (!settled(removed)) co_return std::unexpected(removed.error());
  }
  // Null makes the next read give the initial layout. The write names the version read above, so
  // if somebody else wrote in between it is refused, and that error goes to the caller without
  // another attempt.
  OLVA_CO_TRY(co_await set_wexel_doc(client, kLayoutDocumentName, Value(), got->version));
  co_return std::expected<void, WexelClientError>{};
}

std::string wexel_binary() {
  // The given path is used as it is, with no check that it exists or can be run.
  if (auto given = base::env_var("OLVA_WEXEL_BINARY")) return *given;
  std::error_code ec;
  // On Linux this link leads to the running program. The error_code form does not throw when the
  // link cannot be read; the bare name is then used.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    fs::path beside = self.parent_path() / "wexel-core";
    if (::access(beside.c_str(), X_OK) == 0) return beside.string();
  }
  return "wexel-core";
}

namespace {

// The connect sequence's own part once the client follows the events: a layout of an older
// format set aside, the layout loaded into the cache, and a session whose layout and terminals
// disagree put back in order.
Task<std::expected<void, WexelClientError>> prepare_client_layout(WexelClient& client) {
  // Must come before the read: an older format would end the connect at the format check below,
  // while a cleared document reads as the initial layout.
  OLVA_CO_TRY(co_await discard_old_layout(client));
  LayoutRead read = OLVA_CO_TRY(co_await read_layout_document(client));
  // Older formats are gone by now, so this stops a connect to a layout such as format 3 when the
  // current one is 2. It comes before settling, so nothing is changed in a session whose layout
  // this build does not handle.
  if (read.document.format != kLayoutFormat) {
    WexelClientError e{K::format};
    e.found_format = read.document.format;
    co_return std::unexpected(std::move(e));
  }
  // Comes after the read, which has put the layout into the client's cache.
  if (layout_needs_settling(client)) OLVA_CO_TRY(co_await settle_unplaced_terminals(client));
  co_return std::expected<void, WexelClientError>{};
}

// The flag travels with the client because the work that follows a server start is done by the
// caller, outside the slot's lock.
struct LocalClient {
  std::shared_ptr<WexelClient> client;
  bool started = false;  // this call started the server
};

// A client of this computer's server at `endpoint`, the server started when nothing answers.
Task<std::expected<LocalClient, WexelClientError>> connect_or_start(fs::path endpoint) {
  auto first = co_await WexelClient::connect(endpoint);
  if (first) {
    // If preparing fails, the client is dropped and the error returned; no server is started,
    // since one has answered.
    OLVA_CO_TRY(co_await prepare_client_layout(**first));
    co_return LocalClient{std::move(*first), false};
  }
  // Only `unreachable` leads to starting a server; any other failure goes to the caller.
  if (first.error().kind != K::unreachable) co_return std::unexpected(std::move(first.error()));
  auto child = base::async::Command(wexel_binary())
                   .arg("server")
                   .arg("start")
                   .set_stdin(base::async::Stdio::null)
                   .set_stdout(base::async::Stdio::null)
                   .set_stderr(base::async::Stdio::pipe)
                   .spawn();
  if (!child) co_return std::unexpected(start_error(child.error().to_string()));
  // Waits for the start command to end, not merely to be spawned, for at most 15 seconds. The
  // connect below is tried just once, so the command has to return only when the server can be
  // reached.
  auto ended = co_await base::async::with_timeout(std::chrono::seconds(15), child->wait_with_output(64 * 1024));
  // Covers both a timeout and a failed wait. The kill's own result is ignored because the first
  // error is the one to report.
  if (!ended) {
    (void)child->kill();
    co_return std::unexpected(start_error(ended.error().to_string()));
  }
  if (!ended->status.success()) {
    // What the command wrote to its error output becomes the message, without trailing line ends:
    // "no socket\r\n" gives "no socket". If nothing remains, the exit status is used.
    std::string said = ended->stderr_text;
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
    co_return std::unexpected(start_error(said.empty() ? ended->status.to_string() : said));
  }
  auto started = OLVA_CO_TRY(co_await WexelClient::connect(endpoint));
  OLVA_CO_TRY(co_await prepare_client_layout(*started));
  co_return LocalClient{std::move(started), true};
}

// A server this process just started: what earlier runs left half placed is settled, and a
// session without a space gets its first one, a new chat in the home folder.
Task<std::expected<void, WexelClientError>> after_server_start(WexelClient& client) {
  // Runs without asking layout_needs_settling, unlike the connect itself.
  OLVA_CO_TRY(co_await settle_unplaced_terminals(client));
  // Reads the cached layout, which prepare_client_layout has filled before this is called.
  if (!client.cached_layout_document().spaces.empty()) co_return std::expected<void, WexelClientError>{};
  std::optional<std::string> home;
  // Without a home folder the value stays unset, and the space is still opened. The path is made
  // valid UTF-8 because it travels as JSON text.
  if (fs::path found = base::user_home(); !found.empty()) home = base::valid_utf8(found.string());
  OLVA_CO_TRY(co_await open_new_space(client, std::nullopt, std::move(home), false));
  co_return std::expected<void, WexelClientError>{};
}

}  // namespace

Task<std::expected<std::shared_ptr<WexelClient>, WexelClientError>> start_local_session_server() {
  auto where = wexel_endpoint_path();
  if (!where) co_return std::unexpected(WexelClientError{K::unreachable, "the session's socket", where.error().message});
  fs::path endpoint = std::move(*where);
  // One client per session: the kept one while its connection lasts, else a new one.
  auto slot = co_await session_slot("local:" + endpoint.string());
  // Declared outside the block so that the lock is released before the work after a server start,
  // which uses the client but not the slot.
  LocalClient made;
  {
    // Held through the whole connect. Of two callers arriving together, the second waits here,
    // then finds the client the first one kept, so the server is not started twice.
    auto held = co_await slot->attempt.lock();
    if (slot->client && !slot->client->end_reason()) co_return slot->client;
    // The ended client is dropped first, so a failed connect leaves the slot empty and the next
    // caller tries again.
    slot->client.reset();
    made = OLVA_CO_TRY(co_await connect_or_start(std::move(endpoint)));
    slot->client = made.client;
  }
  // Kept even when this fails: a later caller takes the client as it is.
  if (made.started) OLVA_CO_TRY(co_await after_server_start(*made.client));
  co_return made.client;
}

std::string machine_unreachable_text(const std::string& machine) {
  return machine + ": panes on another machine cannot be reached from this build of Olva";
}

Task<base::Result<std::shared_ptr<WexelClient>>> open_wexel_connection(std::string machine) {
  std::shared_ptr<WexelClient> client = OLVA_CO_TRY_MAP(co_await ensure_box_wexel_client(std::move(machine)), to_base_error);
  co_return client;
}

Task<base::Result<std::shared_ptr<WexelClient>>> terminal_client_for_machine(std::optional<std::string> machine) {
  if (machine) co_return co_await open_wexel_connection(*machine);
  std::shared_ptr<WexelClient> client = OLVA_CO_TRY_MAP(co_await start_local_session_server(), to_base_error);
  co_return client;
}

Task<std::expected<LayoutRead, WexelClientError>> read_layout_document(WexelClient& client) {
  // The store only borrows the client, which must stay alive until this read is done.
  auto read = co_await read_layout_document(DocStore{kLayoutDocumentName, &client});
  if (!read) co_return std::unexpected(client_error_from_store_error(std::move(read.error())));
  // Another format is returned as a success but not cached, so callers must check the format
  // themselves before they rely on the cache.
  if (read->document.format == kLayoutFormat) {
    // What lookups see: the newest layout read or written, repaired as every update repairs it.
    Document repaired = read->document;
    // Only the cached copy is repaired. The caller gets the document as stored, which
    // update_versioned_document needs to see whether a repair changed anything.
    normalize_layout_document(repaired);
    client.cache_layout(std::move(repaired), read->version);
  }
  co_return std::move(*read);
}

Task<std::expected<std::uint64_t, WexelClientError>> set_wexel_doc(WexelClient& client, std::string name, Value value,
                                                                   std::uint64_t version) {
  Object params;
  params.insert("name", Value(name));
  params.insert("value", std::move(value));
  params.insert("version", Value(version));
  auto set = OLVA_CO_TRY(read_reply<DocSet>("doc.set", co_await client.call("doc.set", std::move(params))));
  co_return set.version;
}

Task<std::expected<Document, WexelClientError>> update_versioned_document(WexelClient& client, LayoutChange change) {
  // Every attempt reads afresh and calls the change on the new document. The change may therefore
  // run up to 8 times and must not use up what it captured.
  for (int attempt = 0; attempt < kLayoutWriteAttempts; ++attempt) {
    auto read = OLVA_CO_TRY(co_await read_layout_document(client));
    if (read.document.format != kLayoutFormat) co_return std::unexpected(WexelClientError::format(read.document.format));
    // Taken before the repair, so a layout that needed repair differs from it and is written even
    // when the change itself did nothing.
    Value before = write_layout_document(read.document);
    Document changed = read.document;
    normalize_layout_document(changed);
    // A refusal by the change ends the update at once; it is not tried again and nothing is
    // written.
    OLVA_CO_TRY(change(changed));
    Value after = write_layout_document(changed);
    if (after == before) {
      // Nothing was written, so the version read is still the right one for the cache.
      client.cache_layout(changed, read.version);
      co_return changed;
    }
    auto written = co_await set_wexel_doc(client, kLayoutDocumentName, std::move(after), read.version);
    if (written) {
      client.cache_layout(changed, *written);
      co_return changed;
    }
    // Only a conflict goes round again. Read at version 5 while somebody writes 6: the write at 5
    // is refused, the next attempt reads 6 and applies the change to that. Any other error ends
    // the update, as another read would not help.
    if (written.error().kind != K::core || written.error().core_kind != "conflict")
      co_return std::unexpected(written.error());
  }
  co_return std::unexpected(
      WexelClientError::document(document_contended_text(kLayoutDocumentName, kLayoutWriteAttempts)));
}

Task<std::expected<void, WexelClientError>> update_layout_document(WexelClient& client, LayoutChange change) {
  std::set<std::string> before;
  // Notes the terminals just before the change runs. Each attempt overwrites the set, so it ends
  // up matching the document that was finally replaced, not one lost to a conflict. It is captured
  // by reference and must outlive the update awaited below.
  auto wrapped = [&before, change = std::move(change)](Document& document) -> std::expected<void, WexelClientError> {
    before = shown_terminals(document);
    return change(document);
  };
  auto written = OLVA_CO_TRY(co_await update_versioned_document(client, std::move(wrapped)));
  std::set<std::string> after = shown_terminals(written);
  // Reached only after the update succeeded, so a failed write ends no terminal. With a and b
  // before and b and c after, only a is ended; one that moved to another pane is in both sets and
  // keeps running.
  for (const auto& terminal : before)
    if (!after.contains(terminal)) co_await end_wexel_terminal(client, terminal);
  co_return std::expected<void, WexelClientError>{};
}

Task<std::expected<Terminal, WexelClientError>> start_pane_terminal(WexelClient& client, TerminalSpec spec) {
  // A client without a remote program is this computer's. PATH, the home folder and the unplaced
  // label are given only then, as this program's paths mean nothing on another machine.
  const bool local = !client.remote_program().has_value();
  RunParams params;
  params.argv = std::move(spec.command);
  // What every pane terminal is told: a pane is coming for it; a local one also searches programs
  // where this program does.
  params.env.insert_or_assign("OLVA_PANE_COMING", "1");
  if (local)
    if (const char* path = std::getenv("PATH"); path && *path) {
      params.env.insert_or_assign("PATH", path);
      // On NixOS the shell's start files set up the environment, PATH included, unless this
      // variable is present; without it a shell in the pane could replace the PATH given above.
      params.env.insert_or_assign("__NIXOS_SET_ENVIRONMENT_DONE", "1");
    }
  // Applied last, so the caller's values win over the ones above, PATH included; a name given
  // twice keeps its last value.
  for (auto& [name, value] : spec.env) params.env.insert_or_assign(std::move(name), std::move(value));
  // This assignment replaces the whole label map, so the unplaced label has to be added after it.
  params.labels = {{"olva_program", spec.program}};
  if (local) params.labels.insert_or_assign(kUnplacedLabel, "1");
  params.cwd = std::move(spec.folder);
  // With no folder given, a local terminal starts in the home folder; for another machine the
  // folder stays unset.
  if (!params.cwd && local)
    if (auto home = base::user_home(); !home.empty()) params.cwd = base::valid_utf8(home.string());
  co_return read_reply<Terminal>("terminal.run", co_await client.call("terminal.run", run_params_to_json(params)));
}

Task<std::expected<void, WexelClientError>> label_wexel_terminal(WexelClient& client, std::string terminal,
                                                                  std::vector<LabelChange> labels) {
  // Sorted by name; a name given twice keeps its last value; no value clears the label (null).
  std::map<std::string, std::optional<std::string>> sorted;
  for (auto& [name, value] : labels) sorted.insert_or_assign(std::move(name), std::move(value));
  Object given;
  // Clearing is sent as an explicit null, since a label left out would not be mentioned at all.
  // Given b=1, a without a value and b=2, the request holds {"a":null,"b":"2"}.
  for (auto& [name, value] : sorted) given.insert(name, value ? Value(std::move(*value)) : Value());
  Object params;
  params.insert("terminal", Value(std::move(terminal)));
  params.insert("labels", Value(std::move(given)));
  OLVA_CO_TRY(read_reply<Terminal>("terminal.label", co_await client.call("terminal.label", std::move(params))));
  co_return std::expected<void, WexelClientError>{};
}

Task<void> mark_terminal_placed(WexelClient& client, std::string terminal) {
  // No value means clear. Until this succeeds the terminal still carries the mark
  // start_pane_terminal gave it.
  auto r = co_await label_wexel_terminal(client, terminal, {{kUnplacedLabel, std::nullopt}});
  if (!r) OLVA_WARN(kTarget, "A placed terminal kept its unplaced label", {"terminal", terminal}, {"error", r.error().to_string()});
}

Task<void> end_wexel_terminal(WexelClient& client, std::string terminal) {
  // The removal goes out even after a failed kill: a record left behind would outlive the pane.
  Object kill;
  kill.insert("terminal", Value(terminal));
  auto killed = co_await client.call("terminal.kill", std::move(kill));
  Object rm;
  rm.insert("terminal", Value(terminal));
  auto removed = co_await client.call("terminal.rm", std::move(rm));
  // Each answer is judged on its own after both requests, so two failures give two warnings.
  for (const auto* outcome : {&killed, &removed})
    if (!settled(*outcome))
      OLVA_WARN(kTarget, "A terminal could not be ended", {"terminal", terminal}, {"error", outcome->error().to_string()});
}

Task<std::expected<std::string, WexelClientError>> read_terminal(WexelClient& client, std::string terminal,
                                                                 std::optional<std::uint64_t> lines) {
  Object params;
  params.insert("terminal", Value(terminal));
  // Left out of the request when not given, rather than sent as null or 0.
  if (lines) params.insert("lines", Value(*lines));
  auto read = OLVA_CO_TRY(read_reply<ReadResult>("terminal.read", co_await client.call("terminal.read", std::move(params))));
  co_return std::move(read.text);
}

Task<std::expected<SessionPane, WexelClientError>> read_session_pane(WexelClient& client, std::string pane_id) {
  // A fresh read puts the newest layout in the client's cache, where the lookups find the pane.
  auto layout = OLVA_CO_TRY(co_await read_layout_document(client));
  // A layout of another format was not cached, so without this check the lookup below could answer
  // from an older layout.
  if (layout.document.format != kLayoutFormat) co_return std::unexpected(WexelClientError::format(layout.document.format));
  auto record = OLVA_CO_TRY(pane_terminal_record(client, pane_id));
  SessionPane out;
  out.terminal = record.address;
  // An empty working folder counts as not reported and leaves the folder unset.
  if (!record.cwd.empty()) out.folder = record.cwd;
  out.ended = record.state.is(word::TerminalState::finished);
  out.exit_code = record.exit_code;
  out.signal = record.signal;
  co_return out;
}

Task<std::optional<PaneActivity>> agent_activity_for(WexelClient& client, std::string pane_id) {
  auto layout = co_await read_layout_document(client);
  // A failed read and a layout of another format give none, just like a missing pane, so the
  // caller cannot tell these apart.
  if (!layout || layout->document.format != kLayoutFormat) co_return std::nullopt;
  // The model is built from the client alone, so it has to follow the read that refreshed the
  // cache.
  auto model = build_agent_activity(client);
  for (PaneActivity& pane : model.panes)
    if (pane.pane_id == pane_id) co_return std::move(pane);
  co_return std::nullopt;
}

// The shared pointer is taken by value, so the client lives until both steps are done, even if the
// caller lets go of it.
Task<RetiredPane> retire_pane_terminal(std::shared_ptr<WexelClient> client, std::string pane_id, std::string terminal,
                                       std::optional<std::string> folder, std::uint64_t lines) {
  // The text first: the layout change may end the terminal.
  auto text = co_await read_terminal(*client, terminal, lines);
  // Captures copies and copies the folder again when it is used, because the update may call this
  // once per attempt.
  auto change = [pane_id, terminal, folder](Document& document) -> std::expected<void, WexelClientError> {
    for (auto& space : document.spaces)
      for (auto& tab : space.tabs) {
        // Tabs without the pane are passed over first, so the leaf looked up next is there to be
        // dereferenced.
        if (!find_pane_in_tree(tab.root, pane_id)) continue;
        LayoutPane* leaf = find_pane_leaf(tab.root, pane_id);
        const auto* running = std::get_if<shows::Running>(&leaf->shows);
        // If the pane shows something else by now, it is left as it is and the change still
        // succeeds, so a newer program in the pane is not replaced.
        if (running && running->terminal == terminal) leaf->shows = shows::NewChat{folder};
        return {};
      }
    return std::unexpected(WexelClientError::from_layout(LayoutEditError::no_pane(pane_id)));
  };
  // The plain versioned update, unlike update_layout_document, sends no kill or removal for a
  // terminal that leaves the layout.
  auto layout = co_await update_versioned_document(*client, std::move(change));
  // The two outcomes are independent: a failed read of the text does not stop the layout change,
  // and a failed change still returns the text.
  RetiredPane out{std::expected<void, WexelClientError>{}, std::move(text)};
  if (!layout) out.layout = std::unexpected(layout.error());
  co_return out;
}

}  // namespace olva::wexel
