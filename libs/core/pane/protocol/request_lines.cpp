#include "core/pane/protocol/request_lines.h"

#include "base/json/parse.h"
#include "base/json/record.h"
#include "base/text.h"

namespace olva::core::pane::protocol {

// The one unit that makes Request's reader (its writers: request_writers.cpp).
OLVA_JSON_INSTANTIATE_READER(Request);

namespace {

// The only request field that holds a file system path as the system gives it (and may thus not be
// UTF-8) is the folder of "bookmark"; nested requests of "files_at" are checked as well.
bool paths_valid(const Request& request) {
  if (const auto* b = std::get_if<request::Bookmark>(&request)) return !b->directory || base::is_valid_utf8(*b->directory);
  if (const auto* f = std::get_if<request::FilesAt>(&request)) return !f->request || paths_valid(*f->request);
  return true;
}

}  // namespace

base::Result<Request> parse_request_line(std::string_view line) { return json::read<Request>(line); }

base::Result<Request> read_pane_request(const json::Value& value) { return json::read<Request>(value); }

base::Result<void> write_request(const Request& request, std::string& out) {
  if (!paths_valid(request)) return base::fail(base::ErrorKind::invalid_input, "path contains invalid UTF-8 characters");
  json::write(request, out);
  return {};
}

base::Result<std::string> write_request_line(const Request& request) {
  std::string out;
  OLVA_TRY(write_request(request, out));
  out.push_back('\n');
  return out;
}

json::Value request_to_value(const Request& request) { return json::to_value(request); }

std::string_view request_tag(const Request& request) {
  return json::detail::UnionCodec<Request>::names()[request.index()];
}

}  // namespace olva::core::pane::protocol
