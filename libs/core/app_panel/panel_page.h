#pragma once
// The standalone page an app panel is shown in: a host document around a sandboxed frame that holds
// the panel (the agent's HTML, or a form made from its fields). The host hands the frame's actions
// to a native channel and passes replies and new state back; the page works opened anywhere, and
// answers every action "This panel is not connected to Olva" without a native host.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/pane/protocol/records.h"

namespace olva::core::app_panel {

/// The four constant texts of the page (placeholders still in them).
std::string_view app_host_page();
std::string_view app_host_script();
std::string_view app_frame_bootstrap();
std::string_view app_frame_style();

/// One colour palette as the theme style needs it.
struct AppPalette {
  std::string id;
  std::optional<std::string> builtin;  // the built-in palette's id, none for a custom one
  bool light = false;
  std::string overrides;  // declarations, each ending with ';'
};

/// What the theme style is made from: the design-token style sheet, the palettes, and the
/// `[appearance] theme` and `[appearance] font` settings.
struct AppThemeInputs {
  std::string token_sheet;
  std::vector<AppPalette> palettes;
  std::optional<std::string> theme;
  std::optional<std::string> font;
};

/// The `:root{...}` style that colours both the host page and the frame.
base::Result<std::string> app_theme_css(const AppThemeInputs& inputs);

/// The whole page for a prepared panel, with its initial state written into the host script.
base::Result<std::string> render_app_page(const core::pane::protocol::AppPanel& panel, const AppThemeInputs& theme);

}  // namespace olva::core::app_panel
