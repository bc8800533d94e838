#pragma once
// The settings read from the text of `config.toml`. A setting the text does not give, or gives
// with a value of the wrong type, keeps its default; a text that is not TOML gives the defaults.

#include <string>

namespace olva::core {

struct UserSettings {
  /// `[machines] warnings`: warn of low memory and disk space on the machines in use.
  bool machine_warnings = true;
  /// `[tools] browser_automation`: the agent's tools may drive the browser (only when set to true).
  bool tools_browser_automation = false;
};

UserSettings parse_settings_text(const std::string& text);

/// The settings of the process-wide cached settings text.
UserSettings cached_user_settings();

}  // namespace olva::core
