#pragma once
// The private agent runtime: one folder per managed adapter ("claude-agent-acp", "codex-acp")
// under `<data folder>/adapters`, holding installed versions of the adapter's npm package. An
// adapter is found there, checked by a trial run, and installed from the registry when no
// installed version works, all under that adapter folder's ".lock".
//
// Node.js layout (Linux): a Node.js folder holds "bin/node" and
// "lib/node_modules/npm/bin/npm-cli.js", as the official archive and the system packages do.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/child.h"
#include "base/async/runtime.h"
#include "base/result.h"
#include "core/agents/program_commands.h"

namespace olva::core::agents {

/// A released adapter version: major, minor, patch.
struct AdapterVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string text() const;
  auto operator<=>(const AdapterVersion&) const = default;
};

std::optional<AdapterVersion> read_adapter_version(std::string_view text);

/// An installed adapter's launch command and where it came from.
struct AdapterCommand {
  ProgramCommand command;
  bool private_runtime = false;
  std::optional<AdapterVersion> version;
};

/// Whether the id is one of the two adapters this system installs and checks itself.
bool is_managed_adapter(std::string_view adapter);

/// `<data folder>/adapters/<adapter>`, or "Cannot locate Olva’s private agent directory".
base::Result<std::filesystem::path> agent_runtime_dir(std::string_view adapter);

/// The read-only runtime a packaged installation ships: `OLVA_BUNDLED_RUNTIME` when set and not
/// empty, else "lib/olva-desktop/runtime" beside the program's folder when that is a real folder.
std::optional<std::filesystem::path> packaged_runtime_dir();
/// The packaged runtime's "node" folder (whether it exists is left to the caller).
std::optional<std::filesystem::path> packaged_node_dir();

/// The Node.js program and npm's script of a Node.js folder.
std::filesystem::path node_program(const std::filesystem::path& node_dir);
std::filesystem::path npm_cli_script(const std::filesystem::path& node_dir);

/// True when the path names an ordinary file (not a folder, not a link).
bool is_plain_file(const std::filesystem::path& path);

/// The Node.js folder an installation runs npm and its adapter with: the packaged one when it
/// holds npm, else the folder of the system's own `node` (found on the tool search folders) when
/// it holds npm beside it; none otherwise.
std::optional<std::filesystem::path> usable_node_dir();

/// The "version" of the installed package manifest inside an installation folder.
std::optional<AdapterVersion> installed_adapter_version(const std::filesystem::path& folder, std::string_view adapter);

/// The launch command of the adapter installed in `folder`: its own Node.js when it has one, else
/// the usable Node.js; the entry script "node_modules/@agentclientprotocol/<id>/dist/index.js".
/// Both must be ordinary files.
std::optional<AdapterCommand> installed_adapter_command(const std::filesystem::path& folder, std::string_view adapter,
                                                        AdapterVersion version);

/// The installed adapter to use: the newest version folder whose files are present, passing over
/// the version named in "refused" and any older than the packaged runtime's adapter; the packaged
/// adapter last. Among the system's own programs instead when agents come from the system.
std::optional<AdapterCommand> find_installed_adapter(std::string_view adapter);

/// Writes the version to the adapter folder's "refused" (a failure is only logged).
void remember_refused_adapter(const std::filesystem::path& adapter_dir, AdapterVersion version);

/// Removes ".install-*" and ".retired-*" leftovers of interrupted work (failures passed over).
void remove_runtime_leftovers(const std::filesystem::path& adapter_dir);

/// Finds a working installed adapter, else installs the newest release; under the adapter
/// folder's cross-process lock, held for the whole ensure-and-install.
base::async::Task<base::Result<AdapterCommand>> ensure_agent_runtime(
    std::string adapter, std::optional<std::filesystem::path> program = std::nullopt);

/// The adapter's launch command ready to start (its agent's tool in the adapter's variable):
/// from the system's programs when agents come from the system, else from the private runtime
/// (installing it when needed).
base::async::Task<base::Result<base::async::Command>> prepared_adapter_launch(std::string adapter);

}  // namespace olva::core::agents
