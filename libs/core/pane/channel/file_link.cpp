#include "core/pane/channel/file_link.h"

#include "base/text.h"
#include "base/url.h"
#include "core/pane/channel/connection_requests.h"
#include "core/pane/channel/reconnect.h"

namespace olva::core::pane {

namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether the text begins with a URL scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
bool has_url_scheme(std::string_view text) {
  if (text.empty() || !ascii_alpha(text[0])) return false;
  for (std::size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == ':') return true;
    if (!(ascii_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return false;
  }
  return false;
}

constexpr const char* kNoLocalPath = "This file link does not name a local path";

}  // namespace

base::Result<std::string> read_file_link(std::string_view link) {
  if (link.size() >= 3 && ascii_alpha(link[0]) && link[1] == ':' && (link[2] == '\\' || link[2] == '/'))
    return std::string(link);
  // A URL is read as browsers read it (backslashes, dot segments, a "localhost" host); only a
  // "file:" URL without another host names a path here, and its query and fragment are not part of it.
  if (auto url = base::parse_url(link)) {
    if (url->scheme != "file" || (url->host && !url->host->empty()))
      return base::fail(base::ErrorKind::invalid_input, kNoLocalPath);
    std::string path;
    for (const auto& segment : url->path) path += "/" + percent_decode_bytes(segment);
    if (path.empty()) path = "/";
    return path;
  }
  if (has_url_scheme(link)) return base::fail(base::ErrorKind::invalid_input, kNoLocalPath);
  std::string path = percent_decode_bytes(link.substr(0, link.find('#')));
  if (!base::is_valid_utf8(path)) return base::fail(base::ErrorKind::invalid_input, "This file link is not valid UTF-8");
  return path;
}

base::Result<std::string> resolve_file_link_path(std::string_view link) {
  auto path = OLVA_TRY(read_file_link(link));
  return resolve_file_link(path);
}

std::vector<std::optional<std::string>> resolve_each_file_link(const std::vector<std::string>& links) {
  std::vector<std::optional<std::string>> out;
  out.reserve(links.size());
  for (const auto& link : links) {
    auto resolved = resolve_file_link_path(link);
    out.push_back(resolved ? std::optional<std::string>(std::move(*resolved)) : std::nullopt);
  }
  return out;
}

}  // namespace olva::core::pane
