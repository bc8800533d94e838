#include "core/pane/protocol/request_lines.h"

#include "base/json/parse.h"
#include "base/json/record.h"

namespace olva::core::pane::protocol {

namespace {

// The only request field that holds a file system path as the system gives it (and may thus not be
// UTF-8) is the folder of "bookmark"; nested requests of "files_at" are checked as well.
bool paths_valid(const Request& request) {
  if (const auto* b = std::get_if<request::Bookmark>(&request)) return !b->directory || valid_utf8(*b->directory);
  if (const auto* f = std::get_if<request::FilesAt>(&request)) return !f->request || paths_valid(*f->request);
  return true;
}

}  // namespace

bool valid_utf8(std::string_view s) {
  std::size_t i = 0, n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
    else return false;
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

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
