#pragma once
// Puts the program's install folders on `PATH` for this process and its children.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace olva::cli {

/// The program's executables folder: `XDG_BIN_HOME`, else `~/.local/bin`.
std::optional<std::filesystem::path> product_bin_directory();
/// The program's data folder: `${XDG_DATA_HOME:-~/.local/share}/olva`.
std::optional<std::filesystem::path> product_data_directory();
/// The user's home folder: `HOME` when set and not empty.
std::optional<std::filesystem::path> find_home_directory();

/// The install folders that belong on `PATH`, in order: executables, data `node/bin`, `~/.local/bin`.
std::vector<std::filesystem::path> install_folder_candidates();

/// The new `PATH` with the candidates missing from `current` appended behind its entries; nothing
/// when every candidate is already there; an error when an entry cannot be written in a list.
base::Result<std::optional<std::string>> path_with_install_folders(const std::optional<std::string>& current,
                                                                   const std::vector<std::filesystem::path>& candidates);

/// Appends the install folders to `PATH`; a failure is logged and leaves `PATH` as it was.
void add_install_folders_to_path();

/// The relay setting `OLVA_RELAY`, when set and not empty, as the raw environment bytes.
std::optional<std::string> relay_setting();

}  // namespace olva::cli
