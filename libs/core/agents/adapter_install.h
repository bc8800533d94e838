#pragma once
// Installing one release of a managed adapter into its adapter folder: a private staging folder,
// npm run with a private user configuration and no lifecycle scripts, the installed version
// verified and given the support trial, then published under the version's name by one rename.
// Only the registry's own package at an exact version is installed; nothing downloaded runs
// before npm has checked it against the registry's integrity record.

#include <filesystem>
#include <optional>
#include <string>

#include "base/async/runtime.h"
#include "base/result.h"
#include "core/agents/agent_runtime.h"
#include "core/agents/machine_query.h"

namespace olva::core::agents {

/// The staging folder's manifest: {"private":true,"dependencies":{"<package>":"<version>"}}.
std::string adapter_manifest(std::string_view adapter, AdapterVersion version);

/// A new folder `<parent>/<prefix><6 random letters and digits>`.
base::Result<std::filesystem::path> make_random_folder(const std::filesystem::path& parent, std::string_view prefix);

/// Installs the release into the adapter folder; the caller holds the folder's lock.
base::async::Task<base::Result<AdapterCommand>> install_agent_adapter(std::filesystem::path adapter_dir,
                                                                     std::string adapter, AdapterVersion version,
                                                                     std::optional<std::filesystem::path> program,
                                                                     ProgressSink progress);

}  // namespace olva::core::agents
