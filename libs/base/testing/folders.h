#pragma once
// Where a test program finds the build it belongs to and the source tree it was built from, both
// under ctest and when it is run by hand from any folder.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace olva::base::testing {

/// The build folder: OLVA_BUILD_DIR when set, else the one holding this program
/// (<build>/tests/<program>).
inline std::filesystem::path build_folder() {
  if (const char* named = std::getenv("OLVA_BUILD_DIR"); named && *named) return named;
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().parent_path();
}

/// The source tree: OLVA_SOURCE_DIR when set, else the tree the build folder was configured from
/// (its CMake cache names it); empty when neither tells.
inline std::filesystem::path source_folder() {
  if (const char* named = std::getenv("OLVA_SOURCE_DIR"); named && *named) return named;
  constexpr std::string_view key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  std::ifstream cache(build_folder() / "CMakeCache.txt");
  for (std::string line; std::getline(cache, line);)
    if (line.starts_with(key)) return line.substr(key.size());
  return {};
}

}  // namespace olva::base::testing
