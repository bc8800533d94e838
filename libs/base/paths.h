#pragma once
// The folders the system keeps its files in, by the Linux rules.

#include <filesystem>
#include <optional>
#include <string>

namespace olva::base {

/// An environment variable, or nullopt when it is unset or empty.
std::optional<std::string> env_var(const char* name);

/// Whether background user services are turned off: `OLVA_SERVICES` is exactly "off". Read at
/// every call.
bool services_disabled();

/// The user's home folder: `HOME`, else the password database entry of the current user.
std::filesystem::path user_home();

/// The per-user home of the system: `OLVA_HOME`, default `<user home>/.olva`.
std::filesystem::path olva_home();

/// The folder of pane endpoints: `OLVA_PANES`, default `<user home>/.olva/panes` (not under OLVA_HOME).
std::filesystem::path panes_dir();

/// The user's configuration folder: `${XDG_CONFIG_HOME:-~/.config}/olva`.
std::filesystem::path config_dir();

/// The data folder (the local application data folder elsewhere): `${XDG_DATA_HOME:-~/.local/share}/olva`.
std::filesystem::path data_dir();

/// A private folder for sockets whose path is too long to bind:
/// `${XDG_RUNTIME_DIR:-/tmp/olva-<uid>}/olva`.
std::filesystem::path runtime_dir();

/// The log folder, `<olva home>/log`.
std::filesystem::path log_dir();

}  // namespace olva::base
