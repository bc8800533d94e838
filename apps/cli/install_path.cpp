/*
 * Derives the program's install folders from environment variables and appends the missing ones to
 * this process's `PATH`. The lookups yield nothing when neither their own variable nor `HOME`
 * helps, so the candidate list can be short or empty. `path_with_install_folders` works only on
 * its arguments, while `add_install_folders_to_path` feeds it the real `PATH` and writes the
 * result back. That write changes the environment of the whole process, so it must not run while
 * another thread may read it.
 */
#include "cli/install_path.h"

#include <algorithm>
#include <cstdlib>

#include "base/paths.h"
#include "cli/startup.h"

namespace olva::cli {

std::optional<std::filesystem::path> find_home_directory() {
  if (auto h = base::env_var("HOME")) return std::filesystem::path(*h);
  return std::nullopt;
}

std::optional<std::filesystem::path> product_bin_directory() {
  if (auto b = base::env_var("XDG_BIN_HOME")) return std::filesystem::path(*b);
  if (auto h = find_home_directory()) return *h / ".local" / "bin";
  return std::nullopt;
}

std::optional<std::filesystem::path> product_data_directory() {
  if (auto d = base::env_var("XDG_DATA_HOME")) return std::filesystem::path(*d) / "olva";
  if (auto h = find_home_directory()) return *h / ".local" / "share" / "olva";
  return std::nullopt;
}

// Without `XDG_BIN_HOME` the first and last entries are the same folder; the repeat is dropped
// later, in `path_with_install_folders`.
std::vector<std::filesystem::path> install_folder_candidates() {
  std::vector<std::filesystem::path> out;
  if (auto b = product_bin_directory()) out.push_back(*b);
  if (auto d = product_data_directory()) out.push_back(*d / "node" / "bin");
  if (auto h = find_home_directory()) out.push_back(*h / ".local" / "bin");
  return out;
}

namespace {
// Equal as folders: repeated separators, "." parts and a trailing separator do not count.
std::vector<std::string> folder_parts(const std::filesystem::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    const std::string& s = part.native();
    // A trailing separator yields an empty last part, so "/h/bin/" and "/h/bin" both give "/",
    // "h", "bin". The comparison is textual: ".." stays and links are not resolved.
    if (s.empty() || s == ".") continue;
    out.push_back(s);
  }
  return out;
}
}  // namespace

base::Result<std::optional<std::string>> path_with_install_folders(const std::optional<std::string>& current,
                                                                   const std::vector<std::filesystem::path>& candidates) {
  // Entries of a PATH list are separated by ':' and cannot hold one.
  std::vector<std::string> entries;
  // Splitting an empty string would give one empty entry, and the joined list would then start
  // with ':', which a `PATH` search reads as the current folder.
  if (current && !current->empty()) {
    std::size_t start = 0;
    while (true) {
      std::size_t colon = current->find(':', start);
      entries.push_back(current->substr(start, colon == std::string::npos ? std::string::npos : colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  bool added = false;
  for (const auto& c : candidates) {
    const std::string& text = c.native();
    auto parts = folder_parts(c);
    // The search also covers entries appended in earlier rounds, so a candidate listed twice is
    // added once.
    if (std::find_if(entries.begin(), entries.end(), [&](const std::string& e) {
          return folder_parts(e) == parts;
        }) != entries.end())
      continue;
    entries.push_back(text);
    added = true;
  }
  if (!added) return std::optional<std::string>{};
  std::string joined;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Split entries hold no ':', so only an appended candidate can fail here. Joined in, it would
    // read back as two folders.
    if (entries[i].find(':') != std::string::npos)
      return base::fail(base::ErrorKind::invalid_input, "path segment contains separator `:`");
    if (i) joined += ':';
    joined += entries[i];
  }
  return std::optional<std::string>{joined};
}

void add_install_folders_to_path() {
  const char* raw = std::getenv("PATH");
  std::optional<std::string> current;
  if (raw) current = raw;
  auto next = path_with_install_folders(current, install_folder_candidates());
  if (!next) {
    log_warning("olva_core::prereq", "could not add olva's install directories to PATH", next.error().to_string());
    return;
  }
  // Success with no value means that `PATH` needs no change.
  if (*next) ::setenv("PATH", (*next)->c_str(), 1);
}

std::optional<std::string> relay_setting() {
  const char* v = std::getenv("OLVA_RELAY");
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

}  // namespace olva::cli
