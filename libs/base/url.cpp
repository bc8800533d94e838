/*
 * Parses absolute URLs into a normalised Url, writes them back as text, and converts form-encoded
 * values. parse_url cleans its input, then runs a state machine over the bytes that fills in
 * scheme, credentials, host, port, path, query and fragment; parse_host turns the host into an
 * IPv6 or IPv4 address, an ASCII domain or an opaque string. Percent-encoding happens while the
 * parts are stored, so href and pathname only join them and encode nothing. A failure comes back
 * as a parse error, not as a partly filled Url.
 */
#include "base/url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "base/text.h"

namespace olva::base {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

/// The percent-encode sets, each a superset of the one before it.
enum class EncodeSet { c0, fragment, query, special_query, path, userinfo };

// '%' is in none of the sets, so escapes already in the input pass through unchanged and are not
// encoded twice.
bool in_set(unsigned char c, EncodeSet set) {
  // Must come first: strchr also finds the terminating NUL, so a zero byte would match each list
  // below. The upper bound takes in every byte of a non-ASCII character, so é becomes %C3%A9.
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0:
      return false;
    case EncodeSet::fragment:
      return std::strchr(" \"<>`", c) != nullptr;
    case EncodeSet::query:
      return std::strchr(" \"#<>", c) != nullptr;
    case EncodeSet::special_query:
      return std::strchr(" \"#<>'", c) != nullptr;
    case EncodeSet::path:
      return std::strchr(" \"#<>?`{}", c) != nullptr;
    case EncodeSet::userinfo:
      return std::strchr(" \"#<>?`{}/:;=@[\\]^|", c) != nullptr;
  }
  return false;
}

void encode_into(std::string& out, unsigned char c, EncodeSet set) {
  if (!in_set(c, set)) {
    out += static_cast<char>(c);
    return;
  }
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

std::string encode(std::string_view text, EncodeSet set) {
  std::string out;
  for (char c : text) encode_into(out, static_cast<unsigned char>(c), set);
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' without two hex digits after it is copied as it stands: "%4" and "%zz" stay, while
    // "%41" becomes A.
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

Error url_error(std::string_view why) { return Error(ErrorKind::parse, std::string(why)); }

// '%' is allowed here but not in a domain: an opaque host keeps its escapes, while a domain has
// been decoded first and is refused if a '%' is still there.
bool forbidden_host(unsigned char c) { return c == 0 || std::strchr("\t\n\r #/:<>?@[\\]^|", c) != nullptr; }
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7F; }

// ---- IPv4 ----

/// A number of an IPv4 address part: decimal, octal (leading 0) or hex (0x); none when invalid.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    // A lone 0 fails the size test and stays decimal; "08" gets here and is refused, since 8 is no
    // octal digit.
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    int d;
    if (radix == 16 && is_hex(c)) d = hex_value(c);
    else if (is_digit(c) && c - '0' < radix) d = c - '0';
    else return std::nullopt;
    // The cap keeps a long string of digits from wrapping round to a small number that would pass
    // the range checks in parse_ipv4.
    value = std::min<std::uint64_t>(value * radix + d, std::uint64_t{1} << 40);  // far past any valid part
  }
  return value;
}

// Keeps empty parts and returns at least one, so callers may use back() on the result; "a." gives
// "a" and an empty part.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view text) {
  auto parts = split_dots(text);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(url_error("invalid IPv4 address"));
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::unexpected(url_error("invalid IPv4 address"));
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::unexpected(url_error("invalid IPv4 address"));
  // The last number fills all the bytes the earlier ones leave. With two numbers it must be below
  // 2^24, so "127.1" gives 1 + (127 << 24), written as 127.0.0.1.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::unexpected(url_error("invalid IPv4 address"));
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// ---- IPv6 ----

Result<std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  auto bad = [] { return std::unexpected(url_error("invalid IPv6 address")); };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad();
    p += 2;
    // compress remembers the index just after the gap, and the gap itself uses up one piece, so
    // "::" stands for at least one zero piece.
    compress = ++piece;
  }
  while (p < in.size()) {
    // Input left over after eight pieces is an error, and this test also keeps the writes to
    // address[piece] in bounds.
    if (piece == 8) return bad();
    if (in[p] == ':') {
      if (compress != -1) return bad();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && p < in.size() && is_hex(in[p])) {
      value = value * 16 + hex_value(in[p]);
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return bad();
      // These digits were read as hex but belong to a decimal IPv4 tail, so they are read again.
      // The tail fills two pieces, hence the limit of 6 on the next line.
      p -= length;
      if (piece > 6) return bad();
      int seen = 0;
      while (p < in.size()) {
        if (seen > 0) {
          if (in[p] == '.' && seen < 4) ++p;
          else return bad();
        }
        if (!is_digit(at(p))) return bad();
        int part = -1;
        while (is_digit(at(p))) {
          int n = in[p] - '0';
          // -1 means no digit yet; a part that is already 0 refuses further digits, so "01" fails.
          if (part == -1) part = n;
          else if (part == 0) return bad();
          else part = part * 10 + n;
          if (part > 255) return bad();
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + part);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return bad();
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A colon after a piece needs another piece or a second colon behind it, so "1:" fails and
      // "1::" goes on.
      if (p >= in.size()) return bad();
    } else if (p < in.size()) {
      return bad();
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    // Pieces after the gap move to the end, last one first, and the zeros they swap with fill the
    // gap. "::1" arrives with piece 2 and compress 1, so one swap takes the 1 from address[1] to
    // address[7].
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad();
  }
  // The first longest run of two or more zero pieces is written as "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    // best_len starts at 1 and the comparison is strict, so a single zero piece stays "0" and the
    // first of two equal runs wins.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // A piece before the run has already written its own colon, so only a run at the very start
      // needs both.
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", address[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// ---- Hosts ----

Result<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  bool punycode = false;
  for (auto label : split_dots(domain))
    if (label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' && label[3] == '-') punycode = true;
  std::string out;
  // Plain ASCII needs only lowercasing. A label that starts with xn-- goes through ICU even when
  // all is ASCII, so that its encoded form is checked.
  if (ascii && !punycode) {
    out.reserve(domain.size());
    for (char c : domain) out += lower(c);
  } else {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UIDNA, decltype(&uidna_close)> idna(
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &status),
        uidna_close);
    if (U_FAILURE(status)) return std::unexpected(url_error("invalid host: no IDNA support"));
    out.resize(domain.size() * 4 + 64);
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    auto length = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                         static_cast<int32_t>(out.size()), &info, &status);
    // Hyphen places and DNS lengths are not checked by browsers.
    constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                                       UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    // ICU reports faults in the name itself through info.errors while status stays good, so both
    // have to be tested.
    if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return std::unexpected(url_error("invalid international host"));
    out.resize(static_cast<std::size_t>(length));
  }
  if (out.empty()) return std::unexpected(url_error("empty host"));
  // This runs on the finished name because decoding can bring in delimiters: "a%2Fb" arrives here
  // as "a/b" and is refused.
  if (std::any_of(out.begin(), out.end(), [](char c) { return forbidden_domain(static_cast<unsigned char>(c)); }))
    return std::unexpected(url_error("invalid host"));
  return out;
}

Result<std::string> parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input[0] == '[') {
    // A lone "[" is refused here too, so the substr below has two brackets to drop.
    if (input.back() != ']') return std::unexpected(url_error("invalid IPv6 address"));
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (opaque) {
    for (char c : input)
      if (forbidden_host(static_cast<unsigned char>(c))) return std::unexpected(url_error("invalid host"));
    return encode(input, EncodeSet::c0);
  }
  auto domain = valid_utf8(percent_decode(input));
  if (domain.starts_with("\xEF\xBB\xBF")) domain.erase(0, 3);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  // Addresses are recognised only after decoding and mapping, so "%31%32%37.1" and "0x7f.1" both
  // end up as 127.0.0.1.
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// The normalised form has only the colon; the path state rewrites "C|" to "C:" when it stores the
// first segment of a file URL.
bool is_windows_drive_letter(std::string_view s, bool normalized = false) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized && s[1] == '|'));
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

bool is_double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  std::string l;
  for (char c : s) l += lower(c);
  return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// What parse_url expects at its current position. A state that meets a delimiter meant for the
// next one steps back, so that the next state reads it again.
enum class State {
  scheme_start, scheme, special_authority_slashes, special_authority_ignore_slashes, path_or_authority, authority, host,
  port, file, file_slash, file_host, path_start, path, opaque_path, query, fragment,
};

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::special() const {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" || scheme == "file";
}

std::optional<std::uint16_t> Url::port_or_default() const { return port ? port : default_port(scheme); }

std::string Url::pathname() const {
  if (opaque_path) return path.empty() ? std::string() : path[0];
  std::string out;
  // The slash goes before each segment, so a trailing slash is an empty last segment: {"a", ""}
  // gives "/a/".
  for (const auto& segment : path) out += "/" + segment;
  return out;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    // Without a host, the path {"", "x"} would print as "//x" and x would be read back as a host.
    // The "/." in front prevents that and is dropped again when the text is parsed.
    out += "/.";
  }
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Result<Url> parse_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go, and every tab and newline inside.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string cleaned;
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  // From here on the input is well-formed UTF-8, so encoding it byte by byte yields escapes that
  // decode to whole characters.
  const std::string input = valid_utf8(cleaned);

  Url url;
  State state = State::scheme_start;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const std::size_t n = input.size();
  auto c_at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(input[i]) : -1; };
  // compare throws when its start lies past the end, so call this only when position i holds a
  // character.
  auto remaining_starts = [&](std::size_t i, std::string_view s) { return input.compare(i + 1, s.size(), s) == 0; };

  // The pointer may step back one before the start: a state that hands the character to the next
  // state steps back, and the loop's increment brings it to the same character again.
  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = p >= 0 ? c_at(static_cast<std::size_t>(p)) : -1;
    const std::size_t up = static_cast<std::size_t>(p);
    const bool eof = c == -1 && p >= 0;
    const std::ptrdiff_t before = p;
    switch (state) {
      case State::scheme_start:
        if (c != -1 && is_alpha(static_cast<char>(c))) {
          buffer += lower(static_cast<char>(c));
          state = State::scheme;
        } else {
          return std::unexpected(url_error("relative URL without a base"));
        }
        break;
      case State::scheme:
        if (c != -1 && (is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c)) || c == '+' || c == '-' || c == '.')) {
          buffer += lower(static_cast<char>(c));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          buffer.clear();
          if (url.scheme == "file") {
            state = State::file;
          } else if (url.special()) {
            state = State::special_authority_slashes;
          } else if (remaining_starts(up, "/")) {
            state = State::path_or_authority;
            ++p;
          } else {
            url.opaque_path = true;
            url.path = {""};
            state = State::opaque_path;
          }
        } else {
          return std::unexpected(url_error("relative URL without a base"));
        }
        break;
      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && remaining_starts(up, "/")) ++p;
        else --p;
        break;
      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;
      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;
      case State::authority:
        if (c == '@') {
          // An earlier '@' turns out to belong to the credentials: in "a@b@h" the username grows
          // from a to a%40b.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            // Only the first colon separates name and password; later ones are encoded into the
            // password as %3A.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            encode_into(password_token_seen ? url.password : url.username, static_cast<unsigned char>(b), EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (eof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return std::unexpected(url_error("missing host"));
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::host:
        // Colons inside brackets are part of an IPv6 address and do not start the port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::unexpected(url_error("missing host"));
          auto host = parse_host(buffer, !url.special());
          if (!host) return std::unexpected(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::port;
        } else if (eof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          --p;
          if (url.special() && buffer.empty()) return std::unexpected(url_error("missing host"));
          auto host = parse_host(buffer, !url.special());
          if (!host) return std::unexpected(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;
      case State::port:
        if (c != -1 && is_digit(static_cast<char>(c))) {
          buffer += static_cast<char>(c);
        } else if (eof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Tested after each digit, so a long run of digits cannot overflow the sum.
              if (port > 65535) return std::unexpected(url_error("invalid port"));
            }
            if (default_port(url.scheme) == port) url.port.reset();
            else url.port = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          return std::unexpected(url_error("invalid port"));
        }
        break;
      case State::file:
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else {
          state = State::path;
          --p;
        }
        break;
      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          state = State::path;
          --p;
        }
        break;
      case State::file_host:
        if (eof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            state = State::path;  // the drive letter is the path's first segment
          } else {
            if (!buffer.empty()) {
              auto host = parse_host(buffer, false);
              if (!host) return std::unexpected(host.error());
              // parse_host has already lowercased the name, so LOCALHOST becomes the empty host as
              // well.
              url.host = *host == "localhost" ? std::string() : std::move(*host);
              buffer.clear();
            }
            state = State::path_start;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::path_start:
        if (url.special()) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = State::query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (!eof) {
          state = State::path;
          if (c != '/') --p;
        }
        break;
      case State::path:
        if (eof || c == '/' || (url.special() && c == '\\') || c == '?' || c == '#') {
          bool slash = c == '/' || (url.special() && c == '\\');
          if (is_double_dot(buffer)) {
            bool keep_drive = url.scheme == "file" && url.path.size() == 1 && is_windows_drive_letter(url.path[0], true);
            if (!url.path.empty() && !keep_drive) url.path.pop_back();
            // With no slash after the dots, an empty segment keeps the path ending in one:
            // "/a/b/.." gives "/a/".
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) url.path.emplace_back();
          } else {
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          }
        } else {
          encode_into(buffer, static_cast<unsigned char>(c), EncodeSet::path);
        }
        break;
      case State::opaque_path:
        if (c == '?') {
          url.query = "";
          state = State::query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (!eof) {
          // Only control characters and bytes past 0x7E are encoded here; spaces and quotes inside
          // an opaque path stay as they are.
          encode_into(url.path[0], static_cast<unsigned char>(c), EncodeSet::c0);
        }
        break;
      case State::query:
        if (eof || c == '#') {
          *url.query += encode(buffer, url.special() ? EncodeSet::special_query : EncodeSet::query);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::fragment:
        if (!eof) encode_into(*url.fragment, static_cast<unsigned char>(c), EncodeSet::fragment);
        break;
    }
    // A state that steps back at the end hands the end to the next state, so the loop stops only
    // once a state has taken it without moving p.
    if (eof && p == before) break;
  }
  return url;
}

std::string form_decode(std::string_view text) {
  std::string plus;
  plus.reserve(text.size());
  // Plus signs must be replaced before decoding, or the '+' that "%2B" yields would turn into a
  // space: "a+b%2Bc" gives "a b+c".
  for (char c : text) plus += c == '+' ? ' ' : c;
  return valid_utf8(percent_decode(plus));
}

std::string form_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // Narrower than what the URL sets let through: apart from the space, every other byte is
    // escaped, so "a b~" becomes "a+b%7E".
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '*') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace olva::base
