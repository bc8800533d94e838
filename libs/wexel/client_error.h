#pragma once
// The one error the terminal-session client hands its callers, shown through its text.

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "wexel/connection.h"
#include "wexel/layout.h"
#include "wexel/rpc_error.h"

namespace olva::wexel {

/// An error of the terminal-session client, shown by `to_string`. The kinds from `unreachable` to
/// `core`, and `unsupported`, are the connection's own (`CoreCallError`), kept flat so that callers
/// test one kind; `timed_out` is this client's own time limit on a request.
struct WexelClientError {
  enum class Kind {
    unreachable,  // subject: the address
    closed,
    unanswered,   // subject: the request
    unsent,       // subject: the request
    unreadable,   // subject: the request
    timed_out,    // subject: the request
    core,         // the server's own error answer; `core_kind` is its kind, `rpc` the whole record
    layout,
    format,
    start,
    no_program,
    no_record,    // subject: the terminal
    message,
    config,
    no_pane_selected,
    document,
    machine,
    unsupported,
  };
  Kind kind = Kind::message;
  std::string subject;
  std::string detail;
  std::string core_kind;
  std::uint32_t found_format = 0;
  std::optional<LayoutEditError> layout_error;
  RpcError rpc;

  static WexelClientError message(std::string text) { return {Kind::message, {}, std::move(text)}; }
  static WexelClientError from_layout(LayoutEditError e) {
    WexelClientError out{Kind::layout, {}, e.to_string()};
    out.layout_error = std::move(e);
    return out;
  }
  /// A failed request or connection, its kind and fields unchanged.
  static WexelClientError from_core(CoreCallError e);
  static WexelClientError config(std::string text) { return {Kind::config, {}, std::move(text)}; }
  static WexelClientError no_pane_selected() { return {Kind::no_pane_selected}; }
  /// The layout document could not be read or stored: the store's own text.
  static WexelClientError document(std::string text) { return {Kind::document, {}, std::move(text)}; }
  static WexelClientError format(std::uint32_t found) {
    WexelClientError out{Kind::format};
    out.found_format = found;
    return out;
  }
  static WexelClientError start(std::string why) { return {Kind::start, {}, std::move(why)}; }
  static WexelClientError no_program() { return {Kind::no_program}; }
  static WexelClientError no_record(std::string terminal) { return {Kind::no_record, std::move(terminal)}; }
  /// About another machine: "<machine>: ...".
  static WexelClientError machine(std::string text) { return {Kind::machine, {}, std::move(text)}; }

  /// The connection's error this one carries, for the kinds that are the connection's.
  [[nodiscard]] std::optional<CoreCallError> core_error() const;
  [[nodiscard]] std::string to_string() const;
  /// For logs: `Format { found: 3 }`, `Core(Unanswered { ... })`, `NoRecord { terminal: "t1" }`.
  [[nodiscard]] std::string debug() const;
};

/// The display text of a terminal-session client error.
std::string fmt_wexel_client_error(const WexelClientError& error);

/// The error as an olva::base::Error, for callers that only report it: its display text, with
/// unavailable for a server that cannot be reached or started, closed for a connection that ended,
/// io for a request that could not be sent, parse for what cannot be read, not_found for a pane
/// with nothing (yet) to show, else other.
base::Error to_base_error(const WexelClientError& error);

}  // namespace olva::wexel
