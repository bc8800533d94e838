#pragma once
// Reading and writing pane response lines: with the connection header, without it, and
// re-encoded by the share relay for a share's reader.
//
//   std::string line = write_connection_line(response::Ok{}, greeting);
//   // {"olva_version":"0.1.124","resource_health":true,"folder_replies":true,"type":"ok"}\n
//   Result<Response> r = read_pane_response(line);

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.h"
#include "base/result.h"
#include "core/pane/protocol/response.h"

namespace olva::core::pane::protocol {

/// The header a pane server writes at the start of every line on a client connection.
struct PaneGreeting {
  std::string olva_version;
  bool resource_health = false;
  bool folder_replies = false;
  std::optional<std::string> olva_machine;  // left out when the server has no machine name
};

/// The header of this program's pane server: its version, both flags true.
PaneGreeting server_greeting(std::optional<std::string> machine);

/// Reads one line (without its line feed) as a response; keys the union does not know, the header
/// among them, are passed over.
base::Result<Response> read_pane_response(std::string_view line);
/// Reads a response from a parsed value.
base::Result<Response> read_response_value(const json::Value& value);
/// Reads a response from the value that parse(text) gave; errors end with their position in text
/// (one parse serves the greeting's reader too).
base::Result<Response> read_response_value(const json::Value& value, std::string_view text);
/// Reads the header fields of a line (absent ones stay empty/false).
PaneGreeting read_greeting(const json::Value& line);

/// The compact object of a response without the header (no line feed).
std::string write_response(const Response& response);
/// A server connection line: the header, then the tag and fields, then "\n".
std::string write_connection_line(const Response& response, const PaneGreeting& greeting);
/// The line the connection writer sends: as write_connection_line, but a response that cannot be
/// encoded as JSON (text that is not UTF-8, such as a file name from disk) is replaced by an
/// `error` "Could not encode the reply: ..." with the same header, so the client can read it.
std::string encode_connection_line(const Response& response, const PaneGreeting& greeting);
/// The in-memory JSON of a response.
json::Value response_to_value(const Response& response);

/// For the attached family (attached, browser_attached, machine_attached, files_attached,
/// remote_attached), replaces the summary's id by the pane's; true when the response was one.
bool set_summary_id(Response& response, std::string_view pane_id);

/// What the share relay does to one response on its way to a reader: keep, change (in place) or
/// drop it (return false).
using ResponseFilter = std::function<bool(Response&)>;

/// Re-encodes one server line for a share's reader: decoded, filtered, written again with the
/// server's header keys copied over in their order. None when the filter drops it; an error when
/// the line does not read.
base::Result<std::optional<std::string>> relay_server_line(std::string_view server_line, const ResponseFilter& filter);

}  // namespace olva::core::pane::protocol
