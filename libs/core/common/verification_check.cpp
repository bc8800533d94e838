/*
 * Decides whether an integration's verification request is acceptable, without sending it. The URL
 * is split and judged first, then header and form templates are rendered with sample values, and
 * last the answer fields are checked. The same renderer is open to callers with real values.
 * Checks stop at the first failure, so their order decides which message is reported.
 */
#include "core/common/verification_check.h"

#include <cctype>

#include "core/common/errors.h"

namespace olva::core::common {

namespace {

// The parts of an absolute URL the check looks at.
struct UrlParts {
  std::string scheme;
  std::string host;
  bool userinfo = false;
  bool query = false;
};

// Splits just far enough to judge the address; path and port are not returned. No value means the
// text is not an absolute URL of the expected shape.
std::optional<UrlParts> split_url(std::string_view url) {
  auto colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  UrlParts parts;
  for (char c : url.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    // Lower case lets "HTTPS" match the later comparison. The host keeps its case, so "LOCALHOST"
    // does not count as loopback.
    parts.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // front() is valid here because colon is above 0 and every character before it was appended.
  if (!std::isalpha(static_cast<unsigned char>(parts.scheme.front()))) return std::nullopt;
  std::string_view rest = url.substr(colon + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  // The last @ ends the user part: in "a@b@host" the host is "host".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    parts.userinfo = true;
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  // An IPv6 address has colons of its own, so the port is looked for after the bracket. The
  // brackets stay in the host, which is why the loopback test compares with "[::1]".
  if (host.starts_with("[")) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && after.front() != ':') return std::nullopt;
    host = host.substr(0, close + 1);
  } else if (auto c = host.rfind(':'); c != std::string_view::npos) {
    for (char d : host.substr(c + 1))
      if (!std::isdigit(static_cast<unsigned char>(d))) return std::nullopt;
    host = host.substr(0, c);
  }
  parts.host = std::string(host);
  auto hash = tail.find('#');
  // A question mark after # belongs to the fragment: "/a?b" has a query, "/a#b?c" has none.
  parts.query = tail.substr(0, hash).find('?') != std::string_view::npos;
  return parts;
}

// The characters HTTP allows in a header name; blanks and colons are not among them.
bool token_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A carriage return or line feed would end the header line early, so control characters other than
// tab are refused.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 32 && c != '\t') || c == 127) return false;
  return true;
}

}  // namespace

base::Result<std::string> render_verification_template(std::string_view text,
                                                       const std::map<std::string, std::string>& values) {
  std::string out;
  for (;;) {
    auto open = text.find('{');
    if (open == std::string_view::npos) {
      out += text;
      return out;
    }
    out += text.substr(0, open);
    auto close = text.find('}', open + 1);
    if (close == std::string_view::npos) return base::fail(error_from_text("Invalid verification field placeholder"));
    // The name is everything up to the next closing brace, so "{}" looks up the empty name. A
    // closing brace with no opening one before it is copied as text.
    auto it = values.find(std::string(text.substr(open + 1, close - open - 1)));
    if (it == values.end())
      return base::fail(error_from_text("Verification references an undeclared credential field"));
    out += it->second;
    // Continues behind the placeholder and never rescans inserted text: a value that itself
    // contains "{x}" is kept literally, and the loop ends because text shrinks each round.
    text = text.substr(close + 1);
  }
}

base::Result<void> validate_verification_check(const VerificationCheck& check,
                                               const std::set<std::string>& declared_fields) {
  auto url = split_url(check.url);
  if (!url) return base::fail(error_from_text("Invalid verification endpoint"));
  const bool loopback = url->host == "localhost" || url->host == "127.0.0.1" || url->host == "[::1]";
  // Braces are refused because the URL is not a template; a credential field therefore cannot
  // change where the request goes. Plain http passes for the three loopback hosts alone.
  const bool fixed = !url->host.empty() && (url->scheme == "https" || (url->scheme == "http" && loopback)) &&
                     !url->userinfo && !url->query && check.url.find_first_of("{}") == std::string::npos;
  if (!fixed) return base::fail(error_from_text("Verification needs a fixed HTTPS endpoint or a loopback test server"));

  std::map<std::string, std::string> samples;
  // Every declared field gets the same sample, enough to expose unknown fields and open braces
  // without any real credential.
  for (const auto& f : declared_fields) samples.emplace(f, "value");
  for (const auto& [name, value] : check.headers) {
    bool token = !name.empty();
    for (unsigned char c : name) token = token && token_char(c);
    if (!token) return base::fail(error_from_text("Invalid verification header"));
    auto rendered = OLVA_TRY(render_verification_template(value, samples));
    if (!valid_header_value(rendered)) return base::fail(error_from_text("Invalid verification header value"));
  }
  // The rendered form text is discarded; this pass is for the errors rendering can report.
  if (check.form)
    for (const auto& [field, value] : *check.form) OLVA_TRY(render_verification_template(value, samples));
  // With neither list filled, no part of the answer would be examined.
  if (check.require.empty() && check.present.empty())
    return base::fail(error_from_text("Verification must check the provider's JSON response"));
  // The JSON Pointer standard also allows the empty pointer, meaning the whole document; here it
  // is refused, so each entry has to name a place inside the answer.
  auto pointer = [](std::string_view p) { return !p.empty() && p.front() == '/'; };
  for (const auto& r : check.require)
    if (!pointer(r)) return base::fail(error_from_text("Verification response fields must be JSON pointers"));
  for (const auto& [key, value] : check.present)
    if (!pointer(key)) return base::fail(error_from_text("Verification response fields must be JSON pointers"));
  return {};
}

}  // namespace olva::core::common
