#pragma once
// Small message texts other modules show, and the saved account's e-mail of a profile.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace olva::client {

/// "Could not read backup destinations: " and the reader's error.
std::string backup_destinations_error(std::string_view reader_error);
/// "modules/olva/auth.json: <entry>: <reader error>".
std::string auth_settings_error(std::string_view entry, std::string_view reader_error);
/// "panes.new must be one of chat, files, terminal, browser, machine, desktop".
std::string invalid_new_pane_message();

/// The e-mail of the profile's saved session when this device holds its own way into the account
/// (reach "full"); none for no session, a damaged one, or a scoped or credential session.
std::optional<std::string> saved_account_email(const std::filesystem::path& profile_dir);

}  // namespace olva::client
