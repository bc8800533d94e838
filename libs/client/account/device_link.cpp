/*
 * Turns typed or pasted text into a canonical user code or a checked device link, with libcurl
 * splitting the URLs. resolve_device_code_or_link tries the text as a plain code first and as a
 * link second, then compares the link's server with the caller's own. The link parser passes its
 * code and server values through the public normalizers, so different spellings of one value end
 * in the same string. Nothing is kept between calls, and input that breaks a rule is refused
 * whole.
 */
#include "client/account/device_link.h"

#include <curl/curl.h>

#include <memory>

#include "base/text.h"

namespace olva::client::account {
namespace {

// Owns one libcurl URL handle, so a Url can be moved but not copied.
struct Url {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle{curl_url(), curl_url_cleanup};

  static std::optional<Url> parse(std::string_view text) {
    Url u;
    if (!u.handle) return std::nullopt;
    std::string s(text);
    // libcurl refuses schemes it has no support for, such as "olva", without the first flag; the
    // second lets through blanks, which may group the digits of a key.
    if (curl_url_set(u.handle.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE) != CURLUE_OK)
      return std::nullopt;
    return u;
  }
  // A part the URL does not have reads as none, so callers can test for its presence. libcurl
  // allocates the text, which is copied and then released with curl_free.
  std::optional<std::string> part(CURLUPart which) const {
    char* out = nullptr;
    if (curl_url_get(handle.get(), which, &out, 0) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The next code point of `text` at `i` (advanced past it); a byte that starts no valid sequence is
// U+FFFD.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  auto b = static_cast<unsigned char>(text[i]);
  // The lead byte gives the sequence length, and 0 marks a byte that cannot lead. For C2 A0, 0xC2
  // >> 5 is 6, so n is 2, and the bits join as (2 << 6) | 0x20 = 0xA0.
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > text.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    auto t = static_cast<unsigned char>(text[i + k]);
    if ((t >> 6) != 2) {
      // Only the lead byte is skipped, so the byte that broke the sequence is read again on its
      // own.
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (t & 0x3F);
  }
  i += n;
  return c;
}

// The White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Gives -1 for anything but a hexadecimal digit; callers test for that before they combine two
// digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A form-encoded name or value: '+' is a blank, percent escapes are decoded.
std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      // "%2F" becomes 2 * 16 + 15 = 47, a '/'. An escape that is cut short or not hexadecimal
      // falls to the last branch and stays as written.
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  // One character may be spread over several escapes, so this step has to see the whole decoded
  // text.
  return base::valid_utf8(out);
}

// Blanks between digits are dropped before counting, and exactly 32 digits must remain. The first
// pair becomes byte 0.
std::optional<std::array<std::uint8_t, 16>> read_key(std::string_view value) {
  std::string digits;
  for (char c : value)
    if (!(c == ' ' || (c >= '\t' && c <= '\r'))) digits.push_back(c);
  if (digits.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 16> key{};
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = hex_value(digits[2 * i]), lo = hex_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return key;
}

}  // namespace

std::optional<std::string> normalize_user_code(std::string_view text) {
  std::string kept;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = next_code_point(text, i);
    if (c == '-' || is_white_space(c)) continue;
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // A ninth character is refused here, before it is stored; too few are caught after the loop.
    if (!ok || kept.size() == 8) return std::nullopt;
    kept.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c));
  }
  if (kept.size() != 8) return std::nullopt;
  return kept.substr(0, 4) + "-" + kept.substr(4);
}

std::optional<std::string> normalize_server_address(std::string_view text) {
  auto url = Url::parse(text);
  if (!url) return std::nullopt;
  auto scheme = url->part(CURLUPART_SCHEME);
  auto host = url->part(CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  std::string s = ascii_lower(*scheme);
  if (s != "https" && s != "http") return std::nullopt;
  if (url->part(CURLUPART_USER) || url->part(CURLUPART_PASSWORD) || url->part(CURLUPART_QUERY) ||
      url->part(CURLUPART_FRAGMENT))
    return std::nullopt;
  std::string out = s + "://" + ascii_lower(*host);
  if (auto port = url->part(CURLUPART_PORT)) {
    bool default_port = (s == "https" && *port == "443") || (s == "http" && *port == "80");
    if (!default_port) out += ":" + *port;
  }
  // A missing path counts as "/", and the loop below then strips it. The host is not empty, so
  // stripping stops there at the latest.
  out += url->part(CURLUPART_PATH).value_or("/");
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::optional<DeviceLink> parse_device_link(std::string_view text) {
  auto url = Url::parse(base::trim_unicode_space(text));
  if (!url) return std::nullopt;
  if (ascii_lower(url->part(CURLUPART_SCHEME).value_or("")) != "olva") return std::nullopt;
  if (url->part(CURLUPART_HOST).value_or("") != "connect") return std::nullopt;
  auto path = url->part(CURLUPART_PATH).value_or("");
  if (!path.empty() && path != "/") return std::nullopt;
  if (url->part(CURLUPART_USER) || url->part(CURLUPART_PASSWORD) || url->part(CURLUPART_PORT) ||
      url->part(CURLUPART_FRAGMENT))
    return std::nullopt;
  DeviceLink link;
  bool have_code = false;
  std::string query = url->part(CURLUPART_QUERY).value_or("");
  std::size_t at = 0;
  while (at <= query.size() && !query.empty()) {
    std::size_t amp = query.find('&', at);
    std::string_view pair = std::string_view(query).substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    // One past the end stops the loop after the last pair. A trailing '&' leaves `at` equal to the
    // size, which gives one more, empty pair.
    at = amp == std::string::npos ? query.size() + 1 : amp + 1;
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    // The split at '&' and '=' comes before decoding, so an escaped "%26" or "%3D" stays part of
    // its value.
    std::string name = form_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    if (name == "code") {
      auto code = normalize_user_code(value);
      // A repeated name is refused even when both values agree.
      if (have_code || !code) return std::nullopt;
      link.code = *code;
      have_code = true;
    } else if (name == "server") {
      auto server = normalize_server_address(value);
      if (link.server || !server) return std::nullopt;
      link.server = std::move(server);
    } else if (name == "key") {
      auto key = read_key(value);
      if (link.key || !key) return std::nullopt;
      link.key = key;
    } else {
      return std::nullopt;
    }
  }
  if (!have_code) return std::nullopt;
  return link;
}

base::Result<DeviceLink> resolve_device_code_or_link(std::string_view text, std::string_view own) {
  // A link can't be mistaken for a code, because its ':' and '/' are refused there.
  if (auto code = normalize_user_code(text)) return DeviceLink{*code, std::nullopt, std::nullopt};
  auto link = parse_device_link(text);
  if (!link)
    return base::fail(base::ErrorKind::invalid_input, "Enter the device code or link shown by the other device.");
  if (!link->server) return *link;
  // Both sides are compared in normalized form. An `own` that does not normalize matches no
  // server.
  if (auto mine = normalize_server_address(own); mine && *mine == *link->server) return *link;
  return base::fail(base::ErrorKind::invalid_input, "This device link belongs to a different Olva server (" +
                                                        *link->server +
                                                        "). Sign in to that server before linking it.");
}

}  // namespace olva::client::account
