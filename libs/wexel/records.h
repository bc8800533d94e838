#pragma once
// The records the terminal-session server sends: the terminal record with its status, foreground
// process and first message, the hello reply, the reply records of the typed requests, and the
// parameters the client sends with them.
//
// Every server record is read from an already parsed JSON value by key (key order free, unknown
// keys skipped) or by position; where the text repeated a key its later value counts, at the
// earlier one's place (`read_server_record`). Words the server may add to (states, reasons,
// features) are open texts: a known word, or any other text kept as it came.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record.h"
#include "base/json/value.h"
#include "base/result.h"

namespace olva::wexel {

namespace json = olva::base::json;

/// A text-valued word of the server's records: one of the words of the name set `E` (matched
/// exactly), or any other text, kept unchanged. Never fails to read a string.
template <class E>
struct OpenText {
  std::string text;

  OpenText() = default;
  OpenText(std::string t) : text(std::move(t)) {}  // NOLINT: a word is given as its text
  OpenText(const char* t) : text(t) {}             // NOLINT
  OpenText(E known) : text(json::detail::name_of(known)) {}  // NOLINT

  /// The named value, or none for another text (the `Other` case).
  [[nodiscard]] std::optional<E> known() const {
    const auto& names = json::detail::info<E>().names;
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == text) return static_cast<E>(i);
    return std::nullopt;
  }
  [[nodiscard]] bool is(E e) const { return text == json::detail::name_of(e); }
  friend bool operator==(const OpenText& a, const OpenText& b) = default;
};

template <class E>
constexpr auto olva_json_describe(json::Tag<OpenText<E>>) {
  return json::detail::NewtypeInfo<OpenText<E>, std::string>{"OpenText", &OpenText<E>::text};
}

/// The known words of each open text, in their declaration order.
namespace word {
enum class TerminalState { live, finished };
OLVA_JSON_ENUM(TerminalState, "live", "finished")
enum class EndReason {
  exited,
  killed,
  server_stop,
  host_shutdown,
  holder_lost,
  stopped_by_restart,
  signaled,
  spawn_pending,
};
OLVA_JSON_ENUM(EndReason, "exited", "killed", "server_stop", "host_shutdown", "holder_lost", "stopped_by_restart",
               "signaled", "spawn_pending")
enum class ScreenExactness { exact, inexact };
OLVA_JSON_ENUM(ScreenExactness, "exact", "inexact")
enum class StatusState { idle, working, done, blocked, error };
OLVA_JSON_ENUM(StatusState, "idle", "working", "done", "blocked", "error")
enum class StatusKind { permission, question, auth };
OLVA_JSON_ENUM(StatusKind, "permission", "question", "auth")
enum class CoreFeature {
  framed,
  attach,
  events,
  status,
  shell,
  resize_notifications,
  automatic_input,
  restart_environment,
  put_chunks,
};
OLVA_JSON_ENUM(CoreFeature, "framed", "attach", "events", "status", "shell", "resize_notifications",
               "automatic_input", "restart_environment", "put_chunks")
enum class ReadSource { screen, history, stitched };
OLVA_JSON_ENUM(ReadSource, "screen", "history", "stitched")
}  // namespace word

using TerminalState = OpenText<word::TerminalState>;
using EndReason = OpenText<word::EndReason>;
using ScreenExactness = OpenText<word::ScreenExactness>;
using StatusState = OpenText<word::StatusState>;
using StatusKind = OpenText<word::StatusKind>;
using CoreFeature = OpenText<word::CoreFeature>;
using ReadSource = OpenText<word::ReadSource>;

/// A status report about what runs in a terminal.
struct Status {
  StatusState state;
  std::optional<StatusKind> kind;
  std::optional<std::uint8_t> progress;
  std::string app;
  std::string title;
  std::string msg;
  friend bool operator==(const Status&, const Status&) = default;
};
OLVA_JSON_RECORD_STYLED(Status, json::record_style("Status").as_document(), state, (kind, json::defaulted),
                        (progress, json::defaulted), (app, json::defaulted), (title, json::defaulted),
                        (msg, json::defaulted))

/// The process in a terminal's foreground (its pid is signed, unlike the terminal's own).
struct Foreground {
  std::int32_t pid = 0;
  std::string name;
  std::vector<std::string> argv;
  std::string cwd;
  friend bool operator==(const Foreground&, const Foreground&) = default;
};
OLVA_JSON_RECORD_STYLED(Foreground, json::record_style("Foreground").as_document(), pid, name, argv, cwd)

/// The state of a terminal's first message.
struct FirstMessage {
  bool sent = false;
  std::optional<std::string> reason;
  std::optional<bool> started;
  std::optional<std::uint64_t> turn;
  friend bool operator==(const FirstMessage&, const FirstMessage&) = default;
};
OLVA_JSON_RECORD_STYLED(FirstMessage, json::record_style("FirstMessage").as_document(), sent,
                        (reason, json::defaulted), (started, json::defaulted), (turn, json::defaulted))

/// The server's description of one terminal. The client tells terminals apart by `address`.
struct Terminal {
  std::string address;
  std::optional<std::string> name;
  std::map<std::string, std::string> labels;
  std::vector<std::string> argv;
  std::string cwd;
  bool keep = false;
  TerminalState state;
  std::optional<std::uint32_t> pid;
  std::optional<std::int32_t> exit_code;
  std::optional<std::int32_t> signal;
  std::optional<EndReason> reason;
  std::uint64_t created_ms = 0;
  std::optional<std::uint64_t> finished_ms;
  ScreenExactness screen;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::string identity;
  std::optional<Status> status;
  std::optional<std::uint64_t> status_ms;
  std::map<std::string, Status> records;
  std::uint64_t turn = 0;
  bool reported = false;
  std::string title;
  std::optional<std::string> parent;
  bool notify = false;
  bool die_with_parent = false;
  bool rm = false;
  std::optional<Foreground> foreground;
  std::optional<std::string> template_;
  std::optional<std::string> submit;
  std::optional<std::string> stop;
  std::optional<std::uint64_t> paste_gap_ms;
  std::optional<FirstMessage> first_message;
  friend bool operator==(const Terminal&, const Terminal&) = default;
};
OLVA_JSON_RECORD_STYLED(Terminal, json::record_style("Terminal").as_document(), address, (name, json::defaulted),
                        labels, argv, cwd, (keep, json::defaulted), state, (pid, json::defaulted),
                        (exit_code, json::defaulted), (signal, json::defaulted), (reason, json::defaulted),
                        created_ms, (finished_ms, json::defaulted), screen, cols, rows, (identity, json::defaulted),
                        (status, json::defaulted), (status_ms, json::defaulted), (records, json::defaulted),
                        (turn, json::defaulted), (reported, json::defaulted), (title, json::defaulted),
                        (parent, json::defaulted), (notify, json::defaulted), (die_with_parent, json::defaulted),
                        (rm, json::defaulted), (foreground, json::defaulted),
                        (template_, json::defaulted | json::rename("template")), (submit, json::defaulted),
                        (stop, json::defaulted), (paste_gap_ms, json::defaulted), (first_message, json::defaulted))

/// Which server answered the hello.
struct CoreInfo {
  std::string id;
  std::string name;
};
OLVA_JSON_RECORD_STYLED(CoreInfo, json::record_style("CoreInfo").as_document(), id, name)

/// The login session the server reports itself in.
struct LoginSession {
  std::uint32_t id = 0;
  std::uint32_t user = 0;
  std::optional<bool> gui;
};
OLVA_JSON_RECORD_STYLED(LoginSession, json::record_style("LoginSession").as_document(), id, user,
                        (gui, json::defaulted))

/// The server's answer to the hello line. The handshake requires `framed`.
struct Hello {
  std::uint32_t generation = 0;
  std::string version;
  CoreInfo core;
  bool framed = false;
  std::vector<std::string> methods;
  std::vector<CoreFeature> features;
  std::optional<LoginSession> login_session;
  std::optional<bool> keeps_running_after_logout;
  std::optional<std::string> logout_linger_user;
};
OLVA_JSON_RECORD_STYLED(Hello, json::record_style("Hello").as_document(), generation, version, core, framed, methods,
                        features, (login_session, json::defaulted), (keeps_running_after_logout, json::defaulted),
                        (logout_linger_user, json::defaulted))

/// "terminal.rm": the server's answer text.
struct Removed {
  std::string removed;
};
OLVA_JSON_RECORD_STYLED(Removed, json::record_style("Removed").as_document(), removed)

/// "terminal.list".
struct Listing {
  std::vector<Terminal> terminals;
  std::uint64_t hidden_finished = 0;
};
OLVA_JSON_RECORD_STYLED(Listing, json::record_style("Listing").as_document(), terminals,
                        (hidden_finished, json::defaulted))

/// "terminal.read".
struct ReadResult {
  std::string text;
  bool complete = false;
  ReadSource how;
  std::optional<StatusState> why;
};
OLVA_JSON_RECORD_STYLED(ReadResult, json::record_style("ReadResult").as_document(), text, complete, how,
                        (why, json::defaulted))

/// "doc.get": the stored value (null when nothing is stored) and its version.
struct DocGot {
  json::Value value;
  std::uint64_t version = 0;
};
OLVA_JSON_RECORD_STYLED(DocGot, json::record_style("DocGot").as_document(), (value, json::defaulted), version)

/// "doc.set": the version after the write.
struct DocSet {
  std::uint64_t version = 0;
};
OLVA_JSON_RECORD_STYLED(DocSet, json::record_style("DocSet").as_document(), version)

/// "events.subscribe", and a "missed" message of the event stream: the terminals at `seq`.
struct Snapshot {
  std::uint64_t seq = 0;
  std::vector<Terminal> terminals;
};
OLVA_JSON_RECORD_STYLED(Snapshot, json::record_style("Snapshot").as_document(), seq, terminals)

/// A copy of the value in which every object holds each key once: its later value, at the place
/// where the key first stood (as a parsed document holds it). The value itself when nothing repeats.
json::Value collapse_repeated_keys(const json::Value& value);
/// Whether any object in the value holds a key twice.
bool has_repeated_keys(const json::Value& value);

/// Reads a record of the server from a parsed value, a repeated key counting with its later value.
template <class T>
base::Result<T> read_server_record(const json::Value& value) {
  if (has_repeated_keys(value)) return json::read<T>(collapse_repeated_keys(value));
  return json::read<T>(value);
}

inline base::Result<Terminal> terminal_from_json(const json::Value& v) { return read_server_record<Terminal>(v); }
inline base::Result<Status> status_from_json(const json::Value& v) { return read_server_record<Status>(v); }
inline base::Result<Foreground> foreground_from_json(const json::Value& v) { return read_server_record<Foreground>(v); }
inline base::Result<FirstMessage> first_message_from_json(const json::Value& v) {
  return read_server_record<FirstMessage>(v);
}
inline base::Result<Hello> hello_from_json(const json::Value& v) { return read_server_record<Hello>(v); }

// ---- request parameters: objects with their keys in this order, empty fields left out ----

/// A terminal's size in cells.
struct Size {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  friend bool operator==(const Size&, const Size&) = default;
};
OLVA_JSON_RECORD_STYLED(Size, json::record_style("Size").as_document(), cols, rows)

/// Colours and cell size for a new terminal.
struct DisplaySettings {
  std::optional<std::string> fg;
  std::optional<std::string> bg;
  std::optional<std::string> cursor;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> cell;
};
OLVA_JSON_RECORD(DisplaySettings, (fg, json::skip_empty), (bg, json::skip_empty), (cursor, json::skip_empty),
                 (cell, json::skip_empty))

/// "terminal.run".
struct RunParams {
  std::vector<std::string> argv;
  std::optional<std::string> line;
  std::optional<Size> size;
  std::optional<DisplaySettings> display;
  std::optional<std::string> name;
  std::optional<std::string> cwd;
  std::optional<std::string> on;
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> labels;
  std::optional<std::string> parent;
  bool no_parent = false;
  bool no_notify = false;
  bool outlive_parent = false;
  bool rm = false;
  bool keep = false;
};
OLVA_JSON_RECORD(RunParams, (argv, json::skip_empty), (line, json::skip_empty), (size, json::skip_empty),
                 (display, json::skip_empty), (name, json::skip_empty), (cwd, json::skip_empty),
                 (on, json::skip_empty), (env, json::skip_empty), (labels, json::skip_empty),
                 (parent, json::skip_empty), (no_parent, json::skip_empty), (no_notify, json::skip_empty),
                 (outlive_parent, json::skip_empty), (rm, json::skip_empty), (keep, json::skip_empty))

/// "terminal.list": both keys always written.
struct ListParams {
  bool all = false;
  std::map<std::string, std::string> labels;
};
OLVA_JSON_RECORD(ListParams, all, labels)

/// "events.subscribe".
struct SubscribeParams {
  std::optional<std::string> terminal;
  std::optional<std::string> children_of;
  std::map<std::string, std::string> labels;
  std::vector<std::string> docs;
};
OLVA_JSON_RECORD(SubscribeParams, (terminal, json::skip_empty), (children_of, json::skip_empty),
                 (labels, json::skip_empty), (docs, json::skip_empty))

json::Object run_params_to_json(const RunParams& params);
json::Object list_params_to_json(const ListParams& params);
json::Object subscribe_params_to_json(const SubscribeParams& params);

}  // namespace olva::wexel
