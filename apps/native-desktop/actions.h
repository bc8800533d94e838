#pragma once
// The desktop's application-wide actions, which menus, key bindings and the workspace window
// dispatch by name, and the clipboard bindings that reach views that are no text inputs.
#include <string_view>

namespace olva::ui {
class App;
}

namespace olva::native_desktop {

#define OLVA_DESKTOP_ACTION(Type, registered)                  \
  struct Type {                                                \
    static constexpr std::string_view kName = registered;      \
    bool operator==(const Type&) const = default;              \
  };
OLVA_DESKTOP_ACTION(Quit, "olva::Quit")
OLVA_DESKTOP_ACTION(NewWindow, "olva::NewWindow")
OLVA_DESKTOP_ACTION(OpenSettings, "olva::OpenSettings")
OLVA_DESKTOP_ACTION(OpenAccount, "olva::OpenAccount")
OLVA_DESKTOP_ACTION(OpenOrganizations, "olva::OpenOrganizations")
OLVA_DESKTOP_ACTION(ApproveDevice, "olva::ApproveDevice")
OLVA_DESKTOP_ACTION(Dictate, "olva::Dictate")
OLVA_DESKTOP_ACTION(TogglePerformance, "olva::TogglePerformance")
OLVA_DESKTOP_ACTION(ToggleFrameProbe, "olva::ToggleFrameProbe")
#undef OLVA_DESKTOP_ACTION

/// Registers the desktop's actions and the text-input actions by name.
void register_actions(ui::App& app);
/// Binds copy, cut and paste in the chat transcript, the files tree and the terminal view.
void install_clipboard_bindings(ui::App& app);

}  // namespace olva::native_desktop
