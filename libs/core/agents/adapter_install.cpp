/*
 * Installs one version of an adapter with npm into a staging folder, tries it there and only then
 * renames the folder to its version name. A failure up to and including the trial leaves an
 * existing version folder untouched. The staging folder lies inside the adapter folder, so
 * publishing is a rename within one directory, and a guard object removes it on each return. An
 * older folder of the same version is moved aside just before the new one takes its place.
 */
#include "core/agents/adapter_install.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/async/timer.h"
#include "base/fs.h"
#include "base/text.h"
#include "core/agents/adapter_check.h"
#include "core/agents/agent_tools.h"

namespace olva::core::agents {

namespace fs = std::filesystem;
namespace async = base::async;
using base::ErrorKind;

namespace {

base::Error message(std::string text) { return base::Error(ErrorKind::other, std::move(text)); }

constexpr std::chrono::seconds kNpmLimit{300};

/// Removes the folder on every way out (a published staging folder is gone already).
struct RemovedOnExit {
  fs::path folder;
  ~RemovedOnExit() {
    // A destructor must not throw, so the error is taken here and dropped. A folder that no longer
    // exists is not an error for `remove_all`.
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

async::Command npm_command(const fs::path& node_dir, const fs::path& staging) {
  // npm's script is run with the Node.js found by the caller, not through whatever npm the search
  // path offers. Its cache lies in the staging folder and disappears with it.
  async::Command command(node_program(node_dir).string());
  command.args({npm_cli_script(node_dir).string(), "install", "--ignore-scripts", "--omit=optional", "--no-audit",
                "--no-fund", "--cache", (staging / "cache").string()});
  // The person's own npm configuration is not read; the registry is the one releases are looked up in.
  command.env("NPM_CONFIG_USERCONFIG", (staging / ".npmrc").string());
  command.env("npm_config_registry", npm_registry_base() + "/");
  command.current_dir(staging);
  // With no input to read, npm cannot stop to wait for an answer.
  command.set_stdin(async::Stdio::null).set_stdout(async::Stdio::pipe).set_stderr(async::Stdio::pipe);
  return command;
}

// Fails only when npm cannot be started or its output cannot be collected. A non-zero exit status
// is a normal result here, which the caller judges.
async::Task<base::Result<async::Output>> run_npm(async::Command command) {
  auto child = command.spawn(co_await boost::asio::this_coro::executor);
  if (!child) co_return base::fail(message("Could not install agent support: " + base::os_error_text(child.error())));
  auto output = co_await child->wait_with_output(16 << 20);
  if (!output) co_return base::fail(message("Could not install agent support: " + output.error().message));
  co_return std::move(*output);
}

}  // namespace

// The version is written without a range sign, for example "1.2.3" and not "^1.2.3", so npm may
// not choose a newer one. Nothing is escaped: the adapter name must be plain text.
std::string adapter_manifest(std::string_view adapter, AdapterVersion version) {
  return "{\"private\":true,\"dependencies\":{\"@agentclientprotocol/" + std::string(adapter) + "\":\"" +
         version.text() + "\"}}";
}

base::Result<fs::path> make_random_folder(const fs::path& parent, std::string_view prefix) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (;;) {
    unsigned char bytes[6];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
      return base::fail(base::os_error("Could not draw a folder name"));
    std::string name(prefix);
    // The alphabet has 62 characters, so byte 62 gives "A" again and byte 255 gives "H" (255 % 62
    // = 7). The slight preference for the first letters does no harm, since `mkdir` below settles
    // collisions.
    for (unsigned char b : bytes) name += kAlphabet[b % kAlphabet.size()];
    fs::path folder = parent / name;
    // `mkdir` tests and creates in one step, so two installers cannot both get the same folder. A
    // name already taken leads to a new draw; any other error ends the search.
    if (::mkdir(folder.c_str(), 0700) == 0) return folder;
    if (errno != EEXIST) return base::fail(message(base::os_error_message(errno)));
  }
}

async::Task<base::Result<AdapterCommand>> install_agent_adapter(fs::path adapter_dir, std::string adapter,
                                                               AdapterVersion version, std::optional<fs::path> program,
                                                               ProgressSink progress) {
  auto report = [&](const std::string& line) {
    if (progress) progress(line);
  };
  const std::string label = adapter + " " + version.text();
  fs::path staging = OLVA_CO_TRY(make_random_folder(adapter_dir, ".install-"));
  RemovedOnExit cleanup{staging};
  if (auto written = base::write_file_atomic(staging / "package.json", adapter_manifest(adapter, version)); !written)
    co_return base::fail(message(base::os_error_text(written.error())));

  // Node.js comes from the packaged runtime or the system; none is fetched from the network here.
  auto node_dir = usable_node_dir();
  if (!node_dir)
    co_return base::fail(message("Agent support needs Node.js with npm. Install Node.js, then try again."));

  report("Downloading " + label + "\u2026");
  auto run = co_await async::with_timeout(kNpmLimit, run_npm(npm_command(*node_dir, staging)));
  if (!run && run.error().kind == ErrorKind::timed_out)
    co_return base::fail(message("Installing agent support timed out. Retry to finish setup"));
  if (!run) co_return base::fail(run.error());
  if (!run->status.success())
    co_return base::fail(message("Could not install agent support: " +
                                 std::string(base::trim_unicode_space(base::valid_utf8(run->stderr_text)))));

  // npm's exit status alone is not enough: the version is read back from the staging folder and
  // must equal the requested one.
  auto installed = installed_adapter_version(staging, adapter);
  if (!installed || *installed != version) co_return base::fail(message("npm did not install " + label));

  report("Checking the installed agent adapter\u2026");
  auto staged = installed_adapter_command(staging, adapter, version);
  if (!staged) co_return base::fail(message(label + " installed without its entry point"));
  if (auto checked = co_await check_adapter_support(staged->command, adapter, program); !checked) {
    // Only a failed trial marks the version as refused. A timeout, a failed download or a missing
    // entry point has returned earlier and leaves no such mark.
    remember_refused_adapter(adapter_dir, version);
    co_return base::fail(std::move(checked.error()));
  }
  {
    std::error_code ec;
    fs::remove_all(staging / "cache", ec);  // version folders hold no download cache
  }
  const fs::path target = adapter_dir / version.text();
  std::error_code ec;
  // A folder cannot be renamed onto one that is not empty, so an existing target must go first.
  // `symlink_status` does not follow links, so a dangling link counts as present too.
  if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) {
    fs::path retired = OLVA_CO_TRY(make_random_folder(adapter_dir, ".retired-"));
    // Renaming frees the version name at once, whereas deleting a large folder in place would
    // leave it half removed for a while.
    fs::rename(target, retired / "previous", ec);
    if (ec) {
      // A separate error code, so that `ec` still holds the reason of the failed rename for the
      // message.
      std::error_code gone;
      fs::remove_all(retired, gone);
      co_return base::fail(message(ec.message()));
    }
    std::error_code gone;
    fs::remove_all(retired, gone);
  }
  // Only a denied permission is retried, and only while the target name is free. The waits run
  // 100, 200, 400, 800, 1600 and 3200 ms, 6.3 seconds in all; a seventh failure finds the delay at
  // 6400 and gives up.
  for (auto delay = std::chrono::milliseconds(100);; delay *= 2) {
    fs::rename(staging, target, ec);
    if (!ec) break;
    std::error_code probe;
    bool occupied = fs::symlink_status(target, probe).type() != fs::file_type::not_found;
    if (ec != std::errc::permission_denied || delay > std::chrono::milliseconds(3200) || occupied)
      co_return base::fail(message("Could not publish agent support: " + ec.message()));
    co_await async::sleep(delay);
  }
  // The command is built anew because the staged one was made for the staging folder, which no
  // longer exists under that name.
  auto published = installed_adapter_command(target, adapter, version);
  if (!published) co_return base::fail(message(label + " is missing after it was installed"));
  co_return std::move(*published);
}

}  // namespace olva::core::agents
