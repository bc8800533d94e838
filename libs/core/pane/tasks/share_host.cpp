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

std::string share_name(const proto::Publisher& p) { return p.server + "\n" + p.org + "\n" + p.id; }

// Steps a to f of recording a share: under the shares lock, read, replace, write atomically.
std::expected<void, std::string> record_share(Hosted share) {
  auto path = hosted_shares_path();
  if (auto made = base::create_dirs(path.parent_path(), 0700); !made) return std::unexpected(made.error().to_string());
  auto lock_path = fs::path(path).replace_extension("lock");
  auto lock = base::FileLock::acquire(lock_path, kSharesLockWait);
  if (!lock) return std::unexpected(lock.error().to_string());
  auto shares = load_hosted_shares();
  if (!shares) return std::unexpected(shares.error());
  auto name = share_name(share.publisher);
  std::erase_if(*shares, [&](const Hosted& h) { return share_name(h.publisher) == name; });
  shares->push_back(std::move(share));
  // The records hold each share's secret and key: readable by the user alone.
  base::AtomicWriteOptions options;
  options.mode = 0600;
  if (auto saved = base::write_file_atomic(path, hosted_shares_to_json(*shares), options); !saved)
    return std::unexpected(save_failure_message(path, base::os_error_text(saved.error())));
  return {};
}

// Whether a share host holds its lock now; a probe that fails counts as "not running".
bool share_host_running() {
  auto probe = base::FileLock::try_acquire(share_host_lock_path());
  return probe && !probe->has_value();
}

}  // namespace

fs::path hosted_shares_path() { return base::olva_home() / "shares.json"; }
fs::path share_host_lock_path() { return base::olva_home() / "share-host.lock"; }

std::string save_failure_message(const fs::path& path, const std::string& cause) {
  return "Could not save " + path.string() + ": " + cause;
}

std::expected<std::vector<Hosted>, std::string> load_hosted_shares() {
  auto path = hosted_shares_path();
  auto text = base::read_file_if_exists(path);
  if (!text) return std::unexpected("Could not read " + path.string() + ": " + base::os_error_text(text.error()));
  if (!*text) return std::vector<Hosted>{};
  auto shares = json::read<std::vector<Hosted>>(**text);
  if (!shares) return std::unexpected("Could not read " + path.string() + ": " + shares.error().to_string());
  return std::move(*shares);
}

std::string hosted_shares_to_json(const std::vector<Hosted>& shares) { return json::write(shares); }

std::expected<ShareSubject, std::string> browser_share_subject(std::optional<std::string> machine_id_fallback,
                                                               std::string title, const std::string& pane_id) {
  auto session = terminal_session_name();
  auto machine = read_or_create_machine_id(std::move(machine_id_fallback));
  if (!machine) return std::unexpected(machine.error());
  ShareSubject s;
  s.key = "browser\n" + *machine + "\n" + session + "\n" + pane_id;
  s.subject = proto::Subject{proto::SubjectKind::browser, s.key, std::move(title)};
  s.target = target::Browser{pane_id, session};
  return s;
}

std::expected<proto::Response, std::string> ensure_share_host(const std::optional<proto::sharing::Serve>& serve,
                                                              std::expected<ShareSubject, std::string> subject,
                                                              UserServiceManager& services) {
  if (!subject) return std::unexpected(subject.error());
  if (!serve) return proto::Response(proto::response::Shareable{subject->subject});
  if (serve->target != subject->key) return std::unexpected("What you are sharing changed. Open Share again.");
  if (auto recorded = record_share(Hosted{serve->publisher, subject->target}); !recorded)
    return std::unexpected(recorded.error());
  if (share_host_running()) return proto::Response(proto::response::Serving{});
  auto name = user_service_name("shares");
  if (!name) return std::unexpected(name.error());
  auto started = services.install_user_service(UserService{*name, "Olva shares", {"share", "host"}});
  if (!started) return std::unexpected(started.error());
  proto::response::Serving serving;
  if (*started) serving.note = std::string(kLingerNote);
  return proto::Response(std::move(serving));
}

}  // namespace olva::core::pane
