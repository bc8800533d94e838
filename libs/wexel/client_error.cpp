/*
 * Converts the connection's errors into the flat error that callers test, and renders that error
 * as display text, as a log string and as a base::Error. from_core moves the connection's fields
 * in, and core_error rebuilds a CoreCallError from them. Both renderers ask core_error first, so a
 * connection failure keeps the connection's own wording. The kinds without such a counterpart are
 * worded here by a switch on the kind.
 */
#include "wexel/client_error.h"

#include "base/text.h"

namespace olva::wexel {

namespace {

using K = WexelClientError::Kind;
using C = CoreCallError::Kind;


}  // namespace

// For the kinds other than rpc, the method goes into subject and the reason into detail:
// unanswered("doc.set", "x") becomes kind unanswered, subject "doc.set", detail "x".
WexelClientError WexelClientError::from_core(CoreCallError e) {
  WexelClientError out;
  switch (e.kind) {
    case C::rpc:
      out.kind = K::core;
      out.detail = e.rpc.message;
      // The message and the kind word must be copied before the next line moves the record they
      // live in.
      out.core_kind = e.rpc.kind.text;
      out.rpc = std::move(e.rpc);
      return out;
    case C::closed: out.kind = K::closed; break;
    case C::unanswered: out.kind = K::unanswered; break;
    case C::request: out.kind = K::unsent; break;
    case C::protocol: out.kind = K::unreadable; break;
    case C::unreachable: out.kind = K::unreachable; break;
    case C::unsupported: out.kind = K::unsupported; break;
  }
  out.subject = std::move(e.method);
  out.detail = std::move(e.why);
  return out;
}

std::optional<CoreCallError> WexelClientError::core_error() const {
  switch (kind) {
    case K::core: {
      RpcError r = rpc;
      // Covers an error of kind core whose rpc record was left at its defaults: its text is then
      // in detail alone. After from_core the two texts are equal, so nothing changes.
      if (r.message.empty() && r.kind.text == "internal" && !detail.empty()) r.message = detail;
      return CoreCallError::remote(std::move(r));
    }
    case K::closed: return CoreCallError::closed(detail);
    case K::unanswered: return CoreCallError::unanswered(subject, detail);
    case K::unsent: return CoreCallError::request(subject, detail);
    case K::unreadable: return CoreCallError::protocol(subject, detail);
    case K::unreachable: return CoreCallError::unreachable(subject, detail);
    case K::unsupported: return CoreCallError::unsupported(detail);
    default: return std::nullopt;
  }
}

std::string WexelClientError::to_string() const {
  // A server's answer is left out here because its text is already in detail, which the default
  // case returns.
  if (auto core = core_error(); core && kind != K::core) return core->to_string();
  switch (kind) {
    case K::format: return layout_format_text(found_format);
    case K::start: return "terminal support could not be started: " + detail;
    case K::timed_out: return "`" + subject + "` was not answered, so it may or may not have happened: " + detail;
    case K::no_program: return "this pane runs nothing yet";
    case K::no_record: return "this pane's program has not been heard from yet";
    case K::no_pane_selected: return "no pane is selected";
    default: return detail;
  }
}

std::string WexelClientError::debug() const {
  if (auto core = core_error()) return "Core(" + core->debug() + ")";
  switch (kind) {
    case K::config: return "Config(Invalid(" + base::debug_quoted(detail) + "))";
    case K::no_pane_selected: return "NoPaneSelected";
    // layout_error is set by from_layout; an error given this kind another way falls back to its
    // detail.
    case K::layout: return "Layout(" + (layout_error ? layout_error->debug() : base::debug_quoted(detail)) + ")";
    case K::document: return "Document(" + base::debug_quoted(detail) + ")";
    case K::format: return "Format { found: " + std::to_string(found_format) + " }";
    case K::start: return "Start(" + base::debug_quoted(detail) + ")";
    case K::no_program: return "NoProgram";
    case K::no_record: return "NoRecord { terminal: " + base::debug_quoted(subject) + " }";
    case K::machine: return "Machine(" + base::debug_quoted(detail) + ")";
    case K::timed_out: return "TimedOut { method: " + base::debug_quoted(subject) + ", why: " + base::debug_quoted(detail) + " }";
    // Of all the kinds, message alone gets this far.
    default: return "Message(" + base::debug_quoted(detail) + ")";
  }
}

std::string fmt_wexel_client_error(const WexelClientError& error) { return error.to_string(); }

namespace {

// The kinds core, layout, message, config, document and unsupported fall to other, so a server's
// "conflict" reaches the base::Error as text alone.
base::ErrorKind base_error_kind(const WexelClientError& error) {
  switch (error.kind) {
    case K::unreachable:
    case K::start: return base::ErrorKind::unavailable;
    case K::closed:
    case K::unanswered: return base::ErrorKind::closed;
    case K::unsent: return base::ErrorKind::io;
    case K::unreadable:
    case K::format: return base::ErrorKind::parse;
    case K::timed_out: return base::ErrorKind::timed_out;
    case K::no_program:
    case K::no_record:
    case K::no_pane_selected: return base::ErrorKind::not_found;
    case K::machine: return base::ErrorKind::unavailable;
    default: return base::ErrorKind::other;
  }
}

}  // namespace

base::Error to_base_error(const WexelClientError& error) {
  return base::Error(base_error_kind(error), error.to_string());
}

}  // namespace olva::wexel
