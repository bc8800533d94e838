/*
 * Builds the wording of a few error messages and looks up the email of a saved session. The lookup
 * gives nothing alike for a missing, unreadable or malformed session.json, so a caller cannot tell
 * these cases apart.
 */
#include "client/messages.h"

#include "base/fs.h"
#include "base/json/record.h"

namespace olva::client {
namespace {

// The two keys of session.json this reading needs; the session's own record belongs to the account
// session code.
struct SessionReach {
  std::string email;
  std::string reach;
};
OLVA_JSON_RECORD(SessionReach, email, reach)

}  // namespace

std::string backup_destinations_error(std::string_view reader_error) {
  return "Could not read backup destinations: " + std::string(reader_error);
}

std::string auth_settings_error(std::string_view entry, std::string_view reader_error) {
  return "modules/olva/auth.json: " + std::string(entry) + ": " + std::string(reader_error);
}

std::string invalid_new_pane_message() {
  return "panes.new must be one of chat, files, terminal, browser, machine, desktop";
}

std::optional<std::string> saved_account_email(const std::filesystem::path& profile_dir) {
  auto text = base::read_file_if_exists(profile_dir / "session.json");
  if (!text || !*text) return std::nullopt;
  auto session = base::json::read<SessionReach>(**text);
  // The email counts only when reach is exactly "full"; a session with any other value is treated
  // as no saved account.
  if (!session || session->reach != "full") return std::nullopt;
  return session->email;
}

}  // namespace olva::client
