/*
 * Turns the settings text into typed values by starting from the defaults and overwriting only
 * what the text validly gives, so it has no failure to report.
 */
#include "core/settings/user_settings.h"

#include <toml++/toml.h>

#include "core/settings/cached_config.h"

namespace olva::core {

UserSettings parse_settings_text(const std::string& text) {
  UserSettings settings;
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error&) {
    return settings;
  }
  // The lookup gives nothing for a missing key, a parent that is not a table or a value that is
  // not a boolean; `machines = 3` thus keeps the default.
  if (auto warnings = table["machines"]["warnings"].value<bool>()) settings.machine_warnings = *warnings;
  if (auto automation = table["tools"]["browser_automation"].value<bool>()) settings.tools_browser_automation = *automation;
  return settings;
}

UserSettings cached_user_settings() { return parse_settings_text(cached_config_text()); }

}  // namespace olva::core
