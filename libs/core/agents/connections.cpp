#include "core/agents/connections.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "base/fs.h"
#include "base/paths.h"
#include "base/text.h"

namespace olva::core::agents {

namespace fs = std::filesystem;
using base::ErrorKind;

namespace {

base::Error message(std::string text) { return base::Error(ErrorKind::invalid_input, std::move(text)); }

std::string os_text(int err) { return std::strerror(err); }

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    i += base::utf8_char_at(text, i, cp);
    if (is_control(cp)) return true;
  }
  return false;
}

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

/// What the endpoint rules need of an absolute URL read by the browser rules: its scheme (lower
/// case), whether it carries a user name or password, a query or a fragment, and its host (lower
/// case, "[...]" for IPv6). None when it is no absolute URL.
struct EndpointParts {
  std::string scheme;
  bool credentials = false;
  bool query_or_fragment = false;
  std::string host;
};

std::optional<EndpointParts> read_endpoint(std::string_view text) {
  // Leading and trailing C0 controls and spaces are dropped, tabs and line breaks inside ignored.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string s;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') s += c;
  if (s.empty() || !ascii_alpha(s[0])) return std::nullopt;
  std::size_t colon = 1;
  while (colon < s.size() && (ascii_alpha(s[colon]) || ascii_digit(s[colon]) || s[colon] == '+' || s[colon] == '-' ||
                              s[colon] == '.'))
    ++colon;
  if (colon >= s.size() || s[colon] != ':') return std::nullopt;
  EndpointParts parts;
  parts.scheme = ascii_lower(std::string_view(s).substr(0, colon));
  std::string_view rest = std::string_view(s).substr(colon + 1);
  parts.query_or_fragment = rest.find_first_of("?#") != std::string_view::npos;
  const bool special = parts.scheme == "http" || parts.scheme == "https" || parts.scheme == "ws" ||
                       parts.scheme == "wss" || parts.scheme == "ftp";
  if (parts.scheme == "file") return parts;
  if (special) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
  } else {
    return parts;  // an opaque path: no host, no credentials
  }
  std::size_t end = special ? rest.find_first_of("/\\?#") : rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    parts.credentials = at > 0;
    authority.remove_prefix(at + 1);
    if (at == 0 && special) return std::nullopt;  // "@host" has an empty user; the browser refuses it
  }
  std::string_view host = authority;
  if (host.starts_with('[')) {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!after.empty() && after.front() != ':') return std::nullopt;
    authority = after;
  } else {
    std::size_t port = host.find(':');
    authority = port == std::string_view::npos ? std::string_view() : host.substr(port);
    host = host.substr(0, port);
  }
  if (!authority.empty()) {  // ":port"
    for (char c : authority.substr(1))
      if (!ascii_digit(c)) return std::nullopt;
  }
  if (special && host.empty()) return std::nullopt;
  for (char c : host)
    if (c == ' ' || c == '<' || c == '>' || c == '^' || c == '|' || c == '%') return std::nullopt;
  parts.host = ascii_lower(host);
  if (parts.host == "[0:0:0:0:0:0:0:1]") parts.host = "[::1]";
  return parts;
}

bool only_white_space(std::string_view text) { return base::trim_unicode_space(text).empty(); }

}  // namespace

bool same_setup(const Setup& a, const Setup& b) { return static_cast<const Setup::variant&>(a) == b; }

bool is_provider(const Connection& c) { return std::holds_alternative<setup::Provider>(c.setup); }

bool valid_connection_id(std::string_view id) {
  if (id.empty() || id.size() > 80) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return ascii_alpha(c) || ascii_digit(c) || c == '_' || c == '-'; });
}

std::optional<std::string> validate_agent_connection(const Connection& c) {
  if (!valid_connection_id(c.id)) return "Invalid agent connection ID";
  if (c.agent != "claude" && c.agent != "codex") return "Saved accounts are for Claude and Codex";
  constexpr const char* kLabel = "Name the provider connection in at most 254 characters";
  if (base::count_scalars(c.label) > 254 || has_control(c.label)) return kLabel;
  const auto* provider = std::get_if<setup::Provider>(&c.setup);
  if (!provider) return std::nullopt;
  if (only_white_space(c.label)) return kLabel;
  if (only_white_space(provider->organization) || only_white_space(provider->integration))
    return "Choose the organization and saved integration supplying this provider's credentials";
  if (provider->endpoint) {
    auto parts = read_endpoint(*provider->endpoint);
    if (!parts) return "Enter a complete provider endpoint URL";
    if (parts->credentials || parts->query_or_fragment)
      return "Provider endpoints must not contain credentials, query parameters or fragments";
    const bool loopback = parts->host == "localhost" || parts->host == "127.0.0.1" || parts->host == "[::1]";
    if (parts->scheme != "https" && !(parts->scheme == "http" && loopback))
      return "Use an HTTPS provider endpoint, or HTTP on localhost";
  }
  if (provider->deployment && (only_white_space(*provider->deployment) || has_control(*provider->deployment)))
    return "Enter a model or deployment name";
  return std::nullopt;
}

base::Result<Connection> find_agent_connection(const std::vector<Connection>& connections,
                                               std::optional<std::string_view> agent, std::string_view name) {
  auto passes = [&](const Connection& c) { return !agent || c.agent == *agent; };
  for (const auto& c : connections)
    if (c.id == name && passes(c)) return c;
  std::vector<const Connection*> matches;
  const std::string wanted = ascii_lower(name);
  for (const auto& c : connections)
    if (passes(c) && !c.label.empty() && ascii_lower(c.label) == wanted) matches.push_back(&c);
  if (matches.empty()) return base::fail(message("No saved account here is called " + std::string(name)));
  if (matches.size() == 1) return *matches.front();
  std::string text = "Several saved accounts are called " + std::string(name) + "; name one by its ID: ";
  for (std::size_t i = 0; i < matches.size(); ++i) text += (i ? ", " : "") + matches[i]->id;
  return base::fail(message(std::move(text)));
}

base::Result<std::vector<Connection>> read_connections_json(std::string_view text) {
  return base::json::read<std::vector<Connection>>(text);
}

base::Result<fs::path> agent_connections_dir() {
  if (auto home = base::env_var("OLVA_HOME")) return fs::path(*home) / "agent-connections";
  fs::path home = base::user_home();
  if (home.empty()) return base::fail(message("Cannot locate Olva's agent connections on this machine"));
  return home / ".olva" / "agent-connections";
}

base::Result<fs::path> agent_connections_path() { return OLVA_TRY(agent_connections_dir()) / "connections.json"; }

base::Result<fs::path> agent_connection_dir(std::string_view id) {
  if (!valid_connection_id(id)) return base::fail(message("Invalid agent connection ID"));
  return OLVA_TRY(agent_connections_dir()) / std::string(id);
}

base::Result<std::string> read_text_if_present(const fs::path& path) {
  auto read = base::read_file_if_exists(path);
  auto failed = [&](std::string why) { return base::fail(ErrorKind::io, path.string() + ": " + why); };
  if (!read) return failed(read.error().os_error ? os_text(read.error().os_error) : read.error().message);
  if (!*read) return std::string();
  if (!base::is_valid_utf8(**read)) return failed("stream did not contain valid UTF-8");
  return std::move(**read);
}

base::Result<std::vector<Connection>> load_saved_agent_connections(const fs::path& path) {
  std::string text = OLVA_TRY(read_text_if_present(path));
  if (text.empty()) return std::vector<Connection>{};
  auto list = read_connections_json(text);
  if (!list) return base::fail(message("Could not read saved agent connections"));
  std::set<std::string> seen;
  for (const auto& c : *list) {
    if (auto broken = validate_agent_connection(c)) return base::fail(message(*broken));
    if (!seen.insert(c.id).second) return base::fail(message("Agent connection IDs must be unique"));
  }
  return std::move(*list);
}

base::Result<std::vector<Connection>> saved_agent_connections() {
  return load_saved_agent_connections(OLVA_TRY(agent_connections_path()));
}

base::Result<Connection> match_agent_connection_id(std::string_view agent, std::string_view id) {
  if (!valid_connection_id(id)) return base::fail(message("Invalid agent connection ID"));
  auto list = OLVA_TRY(saved_agent_connections());
  for (auto& c : list) {
    if (c.id != id) continue;
    if (c.agent != agent)
      return base::fail(message(std::string(id) + " is a " + c.agent + " connection, not a " + std::string(agent) +
                                " connection"));
    return std::move(c);
  }
  return base::fail(message("Agent connection " + std::string(id) + " is not saved on this machine"));
}

base::Result<void> prepare_agent_connections_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return base::fail(ErrorKind::io, ec.message());
  auto status = fs::symlink_status(folder, ec);
  if (ec) return base::fail(ErrorKind::io, ec.message());
  if (fs::is_symlink(status)) return base::fail(message("An agent connection directory cannot be a symbolic link"));
  return {};
}

base::Result<void> write_file_atomically(const fs::path& path, std::string_view bytes) {
  fs::path target = path;
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    target = fs::read_symlink(path, ec);
    if (ec) return base::fail(ErrorKind::io, ec.message());
    if (target.is_relative()) target = path.parent_path() / target;
  }
  if (target.parent_path().empty()) return base::fail(message("configuration has no parent directory"));
  unsigned mode = 0600;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if ((st.st_mode & 0222) == 0) return base::fail(ErrorKind::permission_denied, "configuration is read-only");
    mode = st.st_mode & 07777;
  }
  auto written = base::write_file_atomic(target, bytes, {.mode = mode, .create_parents = true});
  if (!written) return base::fail(written.error().kind, written.error().os_error ? os_text(written.error().os_error)
                                                                                : written.error().message);
  return {};
}

namespace {


template <class Apply>
base::Result<void> change_connections(const fs::path& path, Apply apply) {
  fs::path folder = path.parent_path();
  if (folder.empty()) return base::fail(message("Agent connections have no directory"));
  OLVA_TRY(prepare_agent_connections_folder(folder));
  fs::path lock_path = path;
  lock_path.replace_extension("lock");
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::fail(ErrorKind::io, os_text(errno));
  ::close(fd);
  // Changes from every process go one after the other; the wait is long but not endless, so a
  // stuck holder shows as a failure rather than a hang.
  auto lock = base::FileLock::acquire(lock_path, std::chrono::minutes(10));
  if (!lock) return base::fail(ErrorKind::busy, "Could not lock agent connections: " + lock.error().message);
  auto list = OLVA_TRY(load_saved_agent_connections(path));
  OLVA_TRY(apply(list));
  std::stable_sort(list.begin(), list.end(), [](const Connection& a, const Connection& b) {
    return std::tie(a.label, a.id) < std::tie(b.label, b.id);
  });
  return write_file_atomically(path, base::json::write_pretty(list));
}

}  // namespace

base::Result<void> save_agent_connection(const Connection& connection) {
  if (auto broken = validate_agent_connection(connection)) return base::fail(message(*broken));
  return change_connections(OLVA_TRY(agent_connections_path()), [&](std::vector<Connection>& list) -> base::Result<void> {
    auto same = std::find_if(list.begin(), list.end(), [&](const Connection& c) { return c.id == connection.id; });
    if (same == list.end()) {
      list.push_back(connection);
      return {};
    }
    if (same->agent != connection.agent || !same_setup(same->setup, connection.setup))
      return base::fail(message("Create another connection to change its agent or authentication route"));
    *same = connection;
    return {};
  });
}

base::Result<void> remove_saved_agent_connection(std::string_view id) {
  if (!valid_connection_id(id)) return base::fail(message("Invalid agent connection ID"));
  return change_connections(OLVA_TRY(agent_connections_path()), [&](std::vector<Connection>& list) -> base::Result<void> {
    std::erase_if(list, [&](const Connection& c) { return c.id == id; });
    return {};
  });
}

base::Result<void> relabel_agent_connections(const fs::path& path,
                                             const std::vector<std::pair<std::string, std::string>>& changes) {
  return change_connections(path, [&](std::vector<Connection>& list) -> base::Result<void> {
    for (auto& saved : list) {
      auto change = std::find_if(changes.begin(), changes.end(), [&](const auto& ch) { return ch.first == saved.id; });
      if (change == changes.end()) continue;
      Connection copy = saved;
      copy.label = change->second;
      if (!validate_agent_connection(copy)) saved = std::move(copy);
    }
    return {};
  });
}

}  // namespace olva::core::agents
