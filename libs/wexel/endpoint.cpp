/*
 * Works out the Unix socket path of a terminal session from the environment, a config file and the
 * user name. wexel_endpoint_path feeds the session from `WX_SESSION` into core_endpoint, which
 * checks the name and then takes the first source that yields a path. Nothing is cached here, so a
 * changed variable or config file counts from the next call.
 */
#include "wexel/endpoint.h"

#include <unistd.h>

#include "base/fs.h"
#include "base/paths.h"
#include "base/text.h"

namespace olva::wexel {

namespace {

// A control character of U+0080..U+009F is the UTF-8 pair C2 80..C2 9F.
bool has_forbidden(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c < 0x20 || c == 0x7f) return true;
    // Tested as a pair: C2 also starts printable characters such as U+00A9 (C2 A9), and a byte of
    // 80..9F can be the tail of another character, as in C3 80.
    if (c == 0xc2 && i + 1 < s.size() && (unsigned char)s[i + 1] >= 0x80 && (unsigned char)s[i + 1] <= 0x9f)
      return true;
    switch (c) {
      case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
        return true;
      default: break;
    }
  }
  return false;
}

std::filesystem::path config_file() {
  if (auto x = base::env_var("XDG_CONFIG_HOME")) return std::filesystem::path(*x) / "wexel-core" / "config.toml";
  return base::user_home() / ".config" / "wexel-core" / "config.toml";
}

}  // namespace

base::Result<std::string> session_name(std::string_view raw) {
  std::string name(base::trim_ascii_space(raw));
  if (name.empty()) name = "default";
  // Runs after trimming and defaulting, so " .. " is refused while blank input passes as
  // "default".
  if (name == "." || name == ".." || has_forbidden(name))
    return base::fail(base::ErrorKind::invalid_input,
                      "the core session " + base::debug_quoted(name) + " cannot be a folder name");
  return name;
}

base::Result<std::string> session_from_env() {
  auto v = base::env_var("WX_SESSION");
  return session_name(v ? *v : std::string());
}

std::string socket_from_config(std::string_view text) {
  // Only one top-level key matters, so a line reader is enough: `socket = "..."` before the
  // first table header. Anything it cannot read counts as no setting.
  std::size_t pos = 0;
  std::string found;
  int seen = 0;
  while (pos <= text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = base::trim_ascii_space(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') break;
    if (!line.starts_with("socket")) continue;
    // 6 is the length of `socket`. A longer key such as `socket_dir` leaves `_dir = ...` here and
    // is skipped by the `=` test.
    std::string_view rest = base::trim_ascii_space(line.substr(6));
    if (rest.empty() || rest[0] != '=') continue;
    rest = base::trim_ascii_space(rest.substr(1));
    // From here on the line is known to set the key, so a value that cannot be read ends the whole
    // search instead of moving on to a later line.
    if (rest.size() < 2) return {};
    char q = rest[0];
    if (q != '"' && q != '\'') return {};
    auto close = rest.find(q, 1);
    if (close == std::string_view::npos) return {};
    std::string value(rest.substr(1, close - 1));
    if (q == '"' && value.find('\\') != std::string::npos) return {};  // escapes: not supported
    std::string_view after = base::trim_ascii_space(rest.substr(close + 1));
    if (!after.empty() && after[0] != '#') return {};
    found = value;
    ++seen;
  }
  // A repeated key counts as no setting, even when both values agree.
  if (seen != 1) return {};
  return found;
}

base::Result<std::filesystem::path> core_endpoint(std::string_view session) {
  // Checked before any source is consulted, so a bad name fails even when the path would not
  // contain it.
  std::string name = OLVA_TRY(session_name(session));
  if (auto s = base::env_var("WX_SOCKET")) return std::filesystem::path(*s);
  if (auto text = base::read_file_if_exists(config_file()); text && *text) {
    std::string s = socket_from_config(**text);
    if (!s.empty()) return std::filesystem::path(s);
  }
  std::string user;
  // A missing `USER`, or one with no ASCII letter or digit, leaves this part empty, as in
  // `wexel-core--work.sock`.
  if (auto u = base::env_var("USER"))
    for (char c : *u)
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) user.push_back(c);
  return base::runtime_dir() / ("wexel-core-" + user + "-" + name + ".sock");
}

base::Result<std::filesystem::path> wexel_endpoint_path() { return core_endpoint(OLVA_TRY(session_from_env())); }

}  // namespace olva::wexel
