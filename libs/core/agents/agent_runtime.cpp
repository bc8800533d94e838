/*
 * Finds, checks and installs the adapter through which an agent is started, and builds its launch
 * command. prepared_adapter_launch only looks up a program when agents come from the system;
 * otherwise ensure_agent_runtime takes the folder's lock, clears leftovers, tries what
 * find_installed_adapter gives and installs the newest npm release when that does not pass. The
 * state shared between calls and processes is on disk: version folders beside "refused" and
 * ".lock". Clearing and installing rely on the lock being held.
 */
#include "core/agents/agent_runtime.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/async/runtime.h"
#include "base/fs.h"
#include "base/json/parse.h"
#include "base/log/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "core/agents/adapter_check.h"
#include "core/agents/adapter_install.h"
#include "core/agents/agent_tools.h"
#include "core/agents/versions.h"

namespace olva::core::agents {

namespace fs = std::filesystem;
namespace async = base::async;
using base::ErrorKind;

namespace {

base::Error message(std::string text) { return base::Error(ErrorKind::other, std::move(text)); }

fs::path package_folder(const fs::path& folder, std::string_view adapter) {
  return folder / "node_modules" / "@agentclientprotocol" / std::string(adapter);
}

/// The lock file's descriptor, closed by whichever holder (the frame, a lock job) lets go last.
struct LockFile {
  int fd = -1;
  ~LockFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Blocks its thread while another holder has the lock, so it is run through async::blocking. The
// pointer is taken by value to keep the descriptor open during the wait even if the waiting frame
// is gone. A signal may interrupt flock with EINTR, which just starts another try.
base::Result<void> lock_whole_file(std::shared_ptr<LockFile> file) {
  while (::flock(file->fd, LOCK_EX) != 0)
    if (errno != EINTR) return base::fail(base::os_error("Could not lock the agent adapter folder"));
  return {};
}

base::Result<std::shared_ptr<LockFile>> open_lock_file(const fs::path& dir) {
  auto lock = std::make_shared<LockFile>();
  // O_NOFOLLOW makes the open fail when ".lock" is a link. O_CLOEXEC keeps the descriptor out of
  // started programs, which would otherwise hold the lock on after it is closed here.
  lock->fd = ::open((dir / ".lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock->fd < 0) return base::fail(message(base::os_error_message(errno)));
  return lock;
}

void write_progress_to_stderr(std::string_view line) {
  std::string text = base::valid_utf8(line) + "\n";
  for (std::string_view rest = text; !rest.empty();) {
    // A write may take only part of the text, so the remainder goes out in another round.
    ssize_t n = ::write(2, rest.data(), rest.size());
    if (n <= 0) return;  // progress that cannot be shown changes nothing
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A missing file, a failed read and a text that is no version all give none, so a damaged
// "refused" holds no version back.
std::optional<AdapterVersion> refused_version(const fs::path& adapter_dir) {
  auto text = base::read_file_if_exists(adapter_dir / "refused");
  if (!text || !*text) return std::nullopt;
  return read_adapter_version(**text);
}

}  // namespace

std::string AdapterVersion::text() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

std::optional<AdapterVersion> read_adapter_version(std::string_view text) {
  auto numbers = parse_version_numbers(text);
  if (!numbers) return std::nullopt;
  return AdapterVersion{(*numbers)[0], (*numbers)[1], (*numbers)[2]};
}

bool is_managed_adapter(std::string_view adapter) { return adapter == "codex-acp" || adapter == "claude-agent-acp"; }

base::Result<fs::path> agent_runtime_dir(std::string_view adapter) {
  if (!base::env_var("XDG_DATA_HOME") && !base::env_var("HOME"))
    return base::fail(message("Cannot locate Olva\u2019s private agent directory"));
  return base::data_dir() / "adapters" / std::string(adapter);
}

std::optional<fs::path> packaged_runtime_dir() {
  // Taken as it stands, without a look at the disk, so a path that does not exist switches the
  // packaged runtime off.
  if (auto set = base::env_var("OLVA_BUNDLED_RUNTIME"); set && !set->empty()) return fs::path(*set);
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  // A program at /opt/x/bin/olva gives /opt/x/lib/olva-desktop/runtime: the first parent drops the
  // file name, the second the "bin" folder.
  fs::path candidate = exe.parent_path().parent_path() / "lib" / "olva-desktop" / "runtime";
  // symlink_status does not follow a link, so a link to a folder is turned down.
  auto st = fs::symlink_status(candidate, ec);
  if (ec || !fs::is_directory(st)) return std::nullopt;
  return candidate;
}

std::optional<fs::path> packaged_node_dir() {
  auto runtime = packaged_runtime_dir();
  if (!runtime) return std::nullopt;
  return *runtime / "node";
}

fs::path node_program(const fs::path& node_dir) { return node_dir / "bin" / "node"; }
fs::path npm_cli_script(const fs::path& node_dir) {
  return node_dir / "lib" / "node_modules" / "npm" / "bin" / "npm-cli.js";
}

bool is_plain_file(const fs::path& path) {
  struct stat st {};
  // lstat reports on a link itself, so a link to an ordinary file gives false, as does a path that
  // cannot be looked up.
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<fs::path> usable_node_dir() {
  if (auto packaged = packaged_node_dir(); packaged && is_plain_file(npm_cli_script(*packaged))) return packaged;
  auto node = find_program_in_dirs("node", tool_search_dirs());
  if (!node) return std::nullopt;
  std::error_code ec;
  // Links are resolved before going up two folders, because npm lies beside the real program: a
  // link /usr/bin/node to /opt/node/bin/node gives /opt/node.
  fs::path real = fs::canonical(*node, ec);
  if (ec) return std::nullopt;
  fs::path folder = real.parent_path().parent_path();
  if (!is_plain_file(npm_cli_script(folder))) return std::nullopt;
  return folder;
}

std::optional<AdapterVersion> installed_adapter_version(const fs::path& folder, std::string_view adapter) {
  auto text = base::read_file_if_exists(package_folder(folder, adapter) / "package.json");
  if (!text || !*text) return std::nullopt;
  auto doc = base::json::parse(**text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const base::json::Value* version = doc->find("version");
  if (!version || !version->is_string()) return std::nullopt;
  return read_adapter_version(version->as_string());
}

std::optional<AdapterCommand> installed_adapter_command(const fs::path& folder, std::string_view adapter,
                                                        AdapterVersion version) {
  fs::path node = node_program(folder / "node");
  if (!is_plain_file(node)) {
    // The system's node may be a link into its package; only the entry script must be a plain file.
    auto shared = usable_node_dir();
    if (!shared) return std::nullopt;
    node = node_program(*shared);
    std::error_code ec;
    if (!fs::is_regular_file(node, ec)) return std::nullopt;
  }
  fs::path entry = package_folder(folder, adapter) / "dist" / "index.js";
  if (!is_plain_file(entry)) return std::nullopt;
  // The command is marked as private whatever the folder; find_installed_adapter clears the mark
  // for the packaged copy.
  return AdapterCommand{ProgramCommand{node, {base::valid_utf8(entry.string())}}, true, version};
}

std::optional<AdapterCommand> find_installed_adapter(std::string_view adapter) {
  if (system_agents_mode()) {
    auto program = find_program_in_dirs(adapter, tool_search_dirs());
    if (!program) return std::nullopt;
    // The version stays none because the program is not asked for it here.
    return AdapterCommand{ProgramCommand{*program, {}}, false, std::nullopt};
  }
  if (!is_managed_adapter(adapter)) return std::nullopt;
  std::optional<AdapterCommand> packaged;
  if (auto runtime = packaged_runtime_dir()) {
    fs::path folder = *runtime / "adapters" / std::string(adapter);
    if (auto version = installed_adapter_version(folder, adapter))
      if (auto command = installed_adapter_command(folder, adapter, *version)) {
        packaged = std::move(command);
        packaged->private_runtime = false;
      }
  }
  auto dir = agent_runtime_dir(adapter);
  std::optional<AdapterCommand> best;
  // Without a data folder the search does not fail; the packaged adapter can still be given.
  if (dir) {
    const auto refused = refused_version(*dir);
    std::error_code ec;
    // A folder that cannot be opened sets ec, which ends the loop before its first round.
    for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
      auto version = read_adapter_version(it->path().filename().string());
      // The folder name must be the version's own spelling: "01.2.3" is skipped even if it reads
      // as 1.2.3, so two folders cannot stand for one version.
      if (!version || version->text() != it->path().filename().string()) continue;
      if (refused && *refused == *version) continue;
      // An equal version stays in the running, so the data folder's copy wins over a packaged one
      // of the same version.
      if (packaged && packaged->version && *version < *packaged->version) continue;
      if (best && best->version && *version <= *best->version) continue;
      // best changes only when a command could be built, so a newer folder with missing files does
      // not hide an older complete one. Entries come in no set order; by number, 1.10.0 beats
      // 1.9.0 whichever is seen first.
      if (auto command = installed_adapter_command(it->path(), adapter, *version)) best = std::move(command);
    }
  }
  if (best) return best;
  return packaged;
}

// The file holds a single version, so remembering another one replaces the earlier.
void remember_refused_adapter(const fs::path& adapter_dir, AdapterVersion version) {
  if (!base::write_file_atomic(adapter_dir / "refused", version.text()))
    OLVA_WARN("olva::agents", "A refused agent adapter could not be remembered");
}

// Call it with the folder's lock held, since an installation still at work could own a folder with
// such a name.
void remove_runtime_leftovers(const fs::path& adapter_dir) {
  std::error_code ec;
  for (fs::directory_iterator it(adapter_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Both prefixes have nine characters, so a name of eight or fewer cannot match; a bare
    // ".install-" has exactly nine and is removed.
    if (!base::is_valid_utf8(name) || name.size() <= 8) continue;
    if (!name.starts_with(".install-") && !name.starts_with(".retired-")) continue;
    std::error_code gone;
    fs::remove_all(it->path(), gone);  // a later ensure tries again
  }
}

async::Task<base::Result<AdapterCommand>> ensure_agent_runtime(std::string adapter, std::optional<fs::path> program) {
  fs::path dir = OLVA_CO_TRY(agent_runtime_dir(adapter));
  {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) co_return base::fail(message(ec.message()));
  }
  // This frame keeps the file open until it ends, which holds the lock through the check, the npm
  // lookup and the installation.
  auto lock = OLVA_CO_TRY(open_lock_file(dir));
  // Another ensure of this adapter, in any process, is waited for without a time limit.
  OLVA_CO_TRY(co_await async::blocking(&lock_whole_file, lock));
  remove_runtime_leftovers(dir);
  // The search comes after the lock is gained, so an ensure that had to wait finds what the
  // earlier one installed and need not download it again.
  if (auto found = find_installed_adapter(adapter))
    if (co_await check_adapter_support(found->command, adapter, program)) co_return std::move(*found);
  const std::string package = "@agentclientprotocol/" + adapter;
  auto latest = co_await npm_latest_version(package);
  if (!latest) co_return base::fail(message("Could not look up the newest " + package + ": " + latest.error().message));
  auto version = read_adapter_version(*latest);
  if (!version) co_return base::fail(message("Could not look up the newest " + package + ": npm names no release"));
  co_return co_await install_agent_adapter(dir, adapter, *version, program, &write_progress_to_stderr);
}

async::Task<base::Result<async::Command>> prepared_adapter_launch(std::string adapter) {
  // Unknown ids are turned down before they can become part of a folder path or a package name.
  if (!is_managed_adapter(adapter)) co_return base::fail(message("Unknown agent adapter: " + adapter));
  if (system_agents_mode()) {
    auto found = find_installed_adapter(adapter);
    if (!found) co_return base::fail(message("Agent support needs installation or repair."));
    co_return managed_adapter_command(found->command, adapter, std::nullopt);
  }
  // A failed ensure returns its error from here, so the command below is built from a working
  // adapter.
  auto ready = OLVA_CO_TRY(co_await ensure_agent_runtime(adapter));
  co_return managed_adapter_command(ready.command, adapter, std::nullopt);
}

}  // namespace olva::core::agents
