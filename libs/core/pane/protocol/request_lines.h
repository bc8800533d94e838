#pragma once
// Reading and writing pane request lines.
//
//   Result<Request> r = parse_request_line(R"({"type":"older","before":10,"count":5})");
//   Result<std::string> line = write_request_line(*r);   // the compact object and "\n"

#include <string>
#include <string_view>

#include "base/json/value.h"
#include "base/result.h"
#include "core/pane/protocol/request.h"

namespace olva::core::pane::protocol {

/// Reads one request line (without its line feed): one JSON value, only white space after it.
/// Failures carry the reader's text and position ("missing field `count` at line 1 column 30").
base::Result<Request> parse_request_line(std::string_view line);

/// Reads a request from a parsed value (the nested request of "files_at" takes the same path).
base::Result<Request> read_pane_request(const json::Value& value);

/// Appends the compact object, tag first. Fails only when a path is not valid UTF-8 ("path
/// contains invalid UTF-8 characters"); nothing is appended then.
base::Result<void> write_request(const Request& request, std::string& out);

/// The compact object followed by "\n", ready for one write to a pane link.
base::Result<std::string> write_request_line(const Request& request);

/// The in-memory JSON of a request.
json::Value request_to_value(const Request& request);

}  // namespace olva::core::pane::protocol
