#include "base/paths.h"

#include "base/text.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

namespace olva::base {

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

bool services_disabled() {
  const char* v = std::getenv("OLVA_SERVICES");
  return v && std::string_view(v) == "off";
}

namespace {
/// `HOME`, else the password database entry of the current user; none when neither names one.
std::optional<std::filesystem::path> find_home() {
  if (auto h = env_var("HOME")) return *h;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* out = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir && *out->pw_dir)
    return out->pw_dir;
  return std::nullopt;
}
}  // namespace

std::filesystem::path user_home() { return find_home().value_or("/"); }

std::filesystem::path olva_home() {
  if (auto h = env_var("OLVA_HOME")) return *h;
  return user_home() / ".olva";
}

std::filesystem::path panes_dir() {
  // Set counts even when empty (endpoints are then relative to the working folder); a value that
  // is not UTF-8 counts as unset.
  if (const char* p = std::getenv("OLVA_PANES"); p && is_valid_utf8(p)) return p;
  std::filesystem::path home = find_home().value_or(std::filesystem::path());
  // Without a home folder the temporary-files folder stands in for it.
  if (home.empty()) {
    std::error_code ec;
    home = std::filesystem::temp_directory_path(ec);
    if (ec) home = "/tmp";
  }
  return home / ".olva" / "panes";
}

std::filesystem::path config_dir() {
  if (auto x = env_var("XDG_CONFIG_HOME")) return std::filesystem::path(*x) / "olva";
  return user_home() / ".config" / "olva";
}

std::filesystem::path data_dir() {
  if (auto x = env_var("XDG_DATA_HOME")) return std::filesystem::path(*x) / "olva";
  return user_home() / ".local" / "share" / "olva";
}

std::filesystem::path runtime_dir() {
  if (auto x = env_var("XDG_RUNTIME_DIR")) return std::filesystem::path(*x) / "olva";
  return std::filesystem::path("/tmp") / ("olva-" + std::to_string(getuid())) / "olva";
}

std::filesystem::path log_dir() { return olva_home() / "log"; }

}  // namespace olva::base
