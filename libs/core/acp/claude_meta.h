#pragma once
// The `_meta` object of the session requests: settings for the Claude adapter under `claudeCode`
// (summarized thinking, Chrome when the user's Claude configuration turns it on by default, and
// the SDK's session-state messages passed on). Every agent gets the same object.

#include "base/json/value.h"

namespace olva::core::acp {

/// {"claudeCode": {"options": {"extraArgs": {"thinking-display": "summarized"[, "chrome": null]}},
///  "emitRawSDKMessages": [{"type": "system", "subtype": "session_state_changed"}]}}.
base::json::Value build_claude_session_meta(bool chrome_default);

/// `claudeInChromeDefaultEnabled` of `.claude.json` in `CLAUDE_CONFIG_DIR` (when set and not
/// empty), else in the home folder; false when anything is missing or not a boolean.
bool read_claude_chrome_default();

}  // namespace olva::core::acp
