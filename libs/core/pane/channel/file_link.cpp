#include "core/pane/channel/file_link.h"

#include "base/text.h"
#include "core/pane/channel/connection_requests.h"
#include "core/pane/channel/reconnect.h"

namespace olva::core::pane {

namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The scheme of an absolute URL: a letter, then letters, digits, "+", "-" or ".", then ":".
std::optional<std::string> url_scheme(std::string_view text) {
  if (text.empty() || !ascii_alpha(text[0])) return std::nullopt;
  for (std::size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == ':') {
      std::string scheme(text.substr(0, i));
      for (char& s : scheme)
        if (s >= 'A' && s <= 'Z') s = static_cast<char>(s - 'A' + 'a');
      return scheme;
    }
    if (!(ascii_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return std::nullopt;
  }
  return std::nullopt;
}

constexpr const char* kNoLocalPath = "This file link does not name a local path";

// A "file:" URL's local path, read as browsers read file URLs: backslashes count as slashes, tabs
// and line breaks are dropped, the query and fragment are not part of the path.
base::Result<std::string> file_url_path(std::string_view after_scheme) {
  std::string rest;
  for (char c : after_scheme)
    if (c != '\t' && c != '\n' && c != '\r') rest.push_back(c == '\\' ? '/' : c);
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string path = rest;
  if (rest.starts_with("//")) {
    auto slash = rest.find('/', 2);
    std::string host = percent_decode(rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2));
    for (char& c : host)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!host.empty() && host != "localhost") return base::fail(base::ErrorKind::invalid_input, kNoLocalPath);
    path = slash == std::string::npos ? "/" : rest.substr(slash);
  }
  // The segments, with "." dropped and ".." taking the one before it away (never above the root).
  std::vector<std::string> segments;
  std::size_t at = path.starts_with('/') ? 1 : 0;
  bool trailing = false;
  while (at <= path.size()) {
    auto end = path.find('/', at);
    std::string seg = path.substr(at, end == std::string::npos ? std::string::npos : end - at);
    std::string lower = seg;
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    trailing = false;
    if (lower == "." || lower == "%2e") {
      trailing = true;
    } else if (lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e") {
      if (!segments.empty()) segments.pop_back();
      trailing = true;
    } else {
      segments.push_back(percent_decode_bytes(seg));
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  if (out.empty() || trailing) out += "/";
  return out;
}

}  // namespace

base::Result<std::string> read_file_link(std::string_view link) {
  if (link.size() >= 3 && ascii_alpha(link[0]) && link[1] == ':' && (link[2] == '\\' || link[2] == '/'))
    return std::string(link);
  if (auto scheme = url_scheme(link)) {
    if (*scheme != "file") return base::fail(base::ErrorKind::invalid_input, kNoLocalPath);
    return file_url_path(link.substr(5));
  }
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
