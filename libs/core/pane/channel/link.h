#pragma once
// The client side of one pane connection: the failures a person reads, the connection itself,
// writing a request line and reading answer lines (each line: the greeting keys plus one answer).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/async/runtime.h"
#include "base/result.h"
#include "core/pane/channel/ipc.h"
#include "core/pane/channel/line_reader.h"
#include "core/pane/protocol/request.h"
#include "core/pane/protocol/response.h"
#include "core/pane/protocol/response_lines.h"

namespace olva::core::pane {

/// Why a pane exchange or link session failed, shown by `to_string`.
struct PaneSessionError {
  enum class Kind { not_running, failure, closed, cut, said, incompatible, io };
  Kind kind = Kind::closed;
  std::string context;  // cut: the machine name
  std::string detail;   // failure, cut, said, incompatible: the text; io: the error's text
  std::optional<base::Error> io;

  static PaneSessionError not_running() { return {Kind::not_running}; }
  static PaneSessionError closed() { return {Kind::closed}; }
  static PaneSessionError failure(std::string text) { return {Kind::failure, {}, std::move(text)}; }
  static PaneSessionError said(std::string text) { return {Kind::said, {}, std::move(text)}; }
  static PaneSessionError incompatible(std::string detail) { return {Kind::incompatible, {}, std::move(detail)}; }
  static PaneSessionError from_io(base::Error e) {
    PaneSessionError out{Kind::io, {}, e.to_string()};
    out.io = std::move(e);
    return out;
  }
  static PaneSessionError cut(std::string context, std::string detail) {
    return {Kind::cut, std::move(context), std::move(detail)};
  }
  std::string to_string() const;
};

/// The kind a caller that only reports sees: unavailable when no session runs, closed when the
/// connection closed or was cut, parse for a build that cannot read the pane, the I/O error's own
/// kind, else other.
base::ErrorKind base_error_kind(const PaneSessionError& error);

/// The error as an olva::base::Error, for callers that only report it: its kind and `to_string()`.
base::Error to_base_error(const PaneSessionError& error);

/// How a connection through a relay process ended, from that process's collected error output:
/// `not_running` when a line (after any leading "olva: ") says the socket is not running, else `cut`.
PaneSessionError classify_connect_failure(std::string context, std::string failure);

/// The error a line that does not read ends the connection with: input that ended inside a
/// record is the connection ending early (`io`), anything else a build that cannot read the pane.
PaneSessionError link_read_error(const base::Error& reader_error);

/// The error output a relay process writes for one connection, collected under its own lock.
struct RelayErrors {
  std::mutex mutex;
  std::string text;
};

/// What explains a relayed connection's end: its context (the machine) and the relay's errors.
struct RelayDiagnostics {
  std::string context;
  std::shared_ptr<RelayErrors> errors;
};

/// The collected error text, trimmed; none when empty.
std::optional<std::string> read_error_text(const RelayErrors& errors);

/// One open client connection to a pane server, made ready for the protocol's lines: bytes read
/// but not yet taken as a line stay in `lines`, so an abandoned read loses nothing.
struct LinkConnection {
  explicit LinkConnection(IpcStream s) : stream(std::move(s)) {}
  IpcStream stream;
  LineBuffer lines;                                // read past the last line; whether the pane closed
  std::optional<protocol::PaneGreeting> greeting;  // from the first line read
  std::optional<RelayDiagnostics> diagnostics;     // only for relayed connections
};

/// Connects to a local pane endpoint; nobody listening is `not_running`.
base::async::Task<std::expected<LinkConnection, PaneSessionError>> connect_local_pane(std::filesystem::path endpoint);

/// Writes one request as one line.
base::async::Task<std::expected<void, PaneSessionError>> write_pane_line(LinkConnection& connection,
                                                                         const protocol::Request& request);

/// Reads the next raw line (without its line feed, a "\r" before it dropped); none at end of stream.
base::async::Task<std::expected<std::optional<std::string>, PaneSessionError>> read_pane_line(
    LinkConnection& connection);

/// Reads the next answer; none when the pane closed the connection. Blank lines are skipped; the
/// greeting of the first line is kept on the connection; an `update` this build cannot read is
/// passed over with a warning; any other line that does not read ends with `link_read_error`.
base::async::Task<std::expected<std::optional<protocol::Response>, PaneSessionError>> read_link_response(
    LinkConnection& connection);

/// Reads a first line's greeting keys: the whole line must be one greeting record.
base::Result<protocol::PaneGreeting> parse_link_greeting(std::string_view line);

/// One request over an open connection: the first answer, with `error` turned into `said`.
base::async::Task<std::expected<protocol::Response, PaneSessionError>> exchange_on_link(
    LinkConnection& connection, const protocol::Request& request);

/// A connection that follows a pane's presence, with the first answer read from it (none when
/// the pane ended the stream before answering).
struct PresenceConnection {
  LinkConnection connection;
  std::optional<protocol::Response> first;
};

/// How long opening a presence connection may take, from connecting to the first answer.
inline constexpr std::chrono::seconds kPresenceConnectLimit{2};

/// Connects to a local pane endpoint, asks `watch_presence` and reads the first answer, all within
/// kPresenceConnectLimit. The outer failure is the time-out (whatever was open is closed); the
/// inner one the connection's own.
base::async::Task<base::Result<std::expected<PresenceConnection, PaneSessionError>>> open_presence_connection(
    std::filesystem::path endpoint);

/// One request over a fresh connection to a local endpoint.
base::async::Task<std::expected<protocol::Response, PaneSessionError>> ask_local_pane(protocol::Request request,
                                                                                      std::filesystem::path endpoint);

}  // namespace olva::core::pane
