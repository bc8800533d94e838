#pragma once
// The desktop run: prepares the process and runs the UI layer until the application quits; and the
// application set-up, which the UI layer calls once it has launched.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "ui/app.h"
#include "ui/element.h"

namespace olva::base::async {
class Runtime;
}

namespace olva::native_desktop {

/// What the desktop run moves into the application set-up.
struct LaunchState {
  std::shared_ptr<base::async::Runtime> runtime;
  std::filesystem::path program_path;
};

/// The root view of a window until the workspace is built on the UI layer: the title bar the
/// window draws itself (it asks for a custom one) over an empty workspace.
struct WindowRoot {
  ui::Element render(ui::Window& window, ui::Context<WindowRoot>& cx);
};

/// The environment a pane's terminal leaves behind, removed before the UI starts (in this order).
inline constexpr const char* kPaneEnvironment[] = {"WX_SOCKET",          "WX_SESSION",   "WX_TERMINAL_ID",
                                                   "WX_TERMINAL_SOCKET", "OLVA_PANE_ID", "OLVA_PANE_COMING"};

/// The application menus, in order "Olva", "File", "Edit".
std::vector<ui::Menu> application_menus();

/// The launch callback: identity, the runtime handed to the UI, menus, the window subscriptions,
/// the first window and activation.
void set_up_application(LaunchState state, ui::App& app);

/// Runs the windowed application on this thread until it quits (SIGINT and SIGTERM quit it).
base::Result<void> run_desktop(const std::vector<std::string>& args);

}  // namespace olva::native_desktop
