/*
 * Answers a pane's request to share something and keeps the list of shares that the share host
 * serves. A subject builder first names the thing by a key; without a serve request that subject
 * is simply returned. A serve request must send the same key back, after which the share is
 * recorded in shares.json and the host is installed as a user service unless it already runs. Two
 * lock files are involved: one orders the writers of the list, the other shows whether a host is
 * alive.
 */
#include "core/pane/tasks/share_host.h"

#include <algorithm>
#include <chrono>

#include "base/fs.h"
#include "base/paths.h"
#include "base/text.h"
#include "core/pane/tasks/machine_id.h"

namespace olva::core::pane {

namespace fs = std::filesystem;
namespace proto = protocol;
namespace json = base::json;

namespace {

// Writers of shares.json wait this long for each other; a holder past it is stuck.
constexpr auto kSharesLockWait = std::chrono::seconds(30);

constexpr std::string_view kLingerNote =
    "Enable user lingering in this machine configuration so your shares stay available after you log out.";

// Identifies a share by its publisher alone, so sharing a new target under the same publisher
// replaces the old record. The line breaks keep "ab" + "c" apart from "a" + "bc".
std::string share_name(const proto::Publisher& p) { return p.server + "\n" + p.org + "\n" + p.id; }

// Steps a to f of recording a share: under the shares lock, read, replace, write atomically.
base::Result<void> record_share(Hosted share) {
  auto path = hosted_shares_path();
  // The folder must exist before the lock file can be created in it.
  OLVA_TRY(base::create_dirs(path.parent_path(), 0700));
  auto lock_path = fs::path(path).replace_extension("lock");
  // Held until the function returns. Without it two writers could read the same list, and the
  // later write would lose the other's share.
  auto lock = OLVA_TRY(base::FileLock::acquire(lock_path, kSharesLockWait));
  // A list that cannot be read or parsed stops the recording here, so it is not overwritten.
  auto shares = OLVA_TRY(load_hosted_shares());
  auto name = share_name(share.publisher);
  // Recording A again in the list A, B gives B, A: the old record goes and the new one is
  // appended.
  std::erase_if(shares, [&](const Hosted& h) { return share_name(h.publisher) == name; });
  shares.push_back(std::move(share));
  // The records hold each share's secret and key: readable by the user alone.
  base::AtomicWriteOptions options;
  options.mode = 0600;
  auto text = OLVA_TRY(hosted_shares_to_json(shares));
  if (auto saved = base::write_file_atomic(path, text, options); !saved)
    return base::fail(base::Error(saved.error().kind, save_failure_message(path, base::os_error_text(saved.error())),
                                  saved.error().os_error));
  return {};
}

// Whether a share host holds its lock now; a probe that fails counts as "not running".
bool share_host_running() {
  // Three outcomes: an error, a lock we now hold (nobody else had it), or an empty value, which
  // means that a host holds it. A lock taken here is released on return.
  auto probe = base::FileLock::try_acquire(share_host_lock_path());
  return probe && !probe->has_value();
}

}  // namespace

fs::path hosted_shares_path() { return base::olva_home() / "shares.json"; }
fs::path share_host_lock_path() { return base::olva_home() / "share-host.lock"; }

std::string save_failure_message(const fs::path& path, const std::string& cause) {
  return "Could not save " + path.string() + ": " + cause;
}

base::Result<std::vector<Hosted>> load_hosted_shares() {
  auto path = hosted_shares_path();
  auto text = base::read_file_if_exists(path);
  if (!text)
    return base::fail(base::Error(text.error().kind,
                                  "Could not read " + path.string() + ": " + base::os_error_text(text.error()),
                                  text.error().os_error));
  // A missing file is an empty list, but a file that exists with no content still goes to the
  // parser.
  if (!*text) return std::vector<Hosted>{};
  return OLVA_TRY_CONTEXT("Could not read " + path.string(), json::read<std::vector<Hosted>>(**text));
}

base::Result<std::string> hosted_shares_to_json(const std::vector<Hosted>& shares) {
  // JSON text must be UTF-8, and one bad path refuses the whole list. A browser target has no path
  // to check.
  auto text_paths = [](const Target& t) {
    if (const auto* f = std::get_if<target::File>(&t)) return base::is_valid_utf8(f->path);
    if (const auto* c = std::get_if<target::Chat>(&t)) return base::is_valid_utf8(c->history);
    return true;
  };
  for (const auto& s : shares)
    if (!text_paths(s.target))
      return base::fail(base::ErrorKind::invalid_input, "path contains invalid UTF-8 characters");
  return json::write(shares);
}

base::Result<ShareSubject> browser_share_subject(std::optional<std::string> machine_id_fallback, std::string title,
                                                 const std::string& pane_id) {
  auto session = terminal_session_name();
  std::string machine = OLVA_TRY(read_or_create_machine_id(std::move(machine_id_fallback)));
  ShareSubject s;
  s.key = "browser\n" + machine + "\n" + session + "\n" + pane_id;
  s.subject = proto::Subject{proto::SubjectKind::browser, s.key, std::move(title)};
  s.target = target::Browser{pane_id, session};
  return s;
}

base::Result<ShareSubject> file_share_subject(const std::filesystem::path& file,
                                              std::optional<std::string> machine_id_fallback) {
  // A path ending in a slash, such as "/tmp/", has an empty filename.
  if (file.filename().empty()) return base::fail(base::ErrorKind::invalid_input, "Choose a file to share");
  std::error_code ec;
  // Follows symbolic links, so a link to a regular file can be shared.
  auto status = std::filesystem::status(file, ec);
  if (ec) return base::fail(base::errno_kind(ec.value()), "Could not open " + file.string() + ": " + ec.message());
  if (status.type() != std::filesystem::file_type::regular)
    return base::fail(base::ErrorKind::invalid_input, file.string() + " is not a file");
  // Read after the checks on the file, so a refused path does not create a machine id.
  std::string machine = OLVA_TRY(read_or_create_machine_id(std::move(machine_id_fallback)));
  std::string path = base::valid_utf8(file.string());
  ShareSubject s;
  s.key = "file\n" + machine + "\n" + path;
  s.subject = proto::Subject{proto::SubjectKind::file, s.key, base::valid_utf8(file.filename().string())};
  s.target = target::File{path};
  return s;
}

base::Result<proto::Response> ensure_share_host(const std::optional<proto::sharing::Serve>& serve,
                                                base::Result<ShareSubject> subject, UserServiceManager& services) {
  ShareSubject shared = OLVA_TRY(std::move(subject));
  if (!serve) return proto::Response(proto::response::Shareable{shared.subject});
  // The key comes from what the pane shows now; if the client saw an earlier file, the keys differ
  // and nothing is recorded.
  if (serve->target != shared.key)
    return base::fail(base::ErrorKind::invalid_input, "What you are sharing changed. Open Share again.");
  // Recorded before the host is started, so a new host finds the share in the list. The record
  // stays even if installing the service fails below.
  OLVA_TRY(record_share(Hosted{serve->publisher, shared.target}));
  if (share_host_running()) return proto::Response(proto::response::Serving{});
  std::string name = OLVA_TRY(user_service_name("shares"));
  bool stops_at_logout = OLVA_TRY(services.install_user_service(UserService{name, "Olva shares", {"share", "host"}}));
  proto::response::Serving serving;
  if (stops_at_logout) serving.note = std::string(kLingerNote);
  return proto::Response(std::move(serving));
}

}  // namespace olva::core::pane
