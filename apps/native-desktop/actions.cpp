/*
 * Fills the app's action registry with the desktop's own actions and the text-input ones, then
 * binds the clipboard keys view by view. Registration lets a menu reach an action through its
 * name, while the bindings here carry action values and a context that limits where each key
 * applies.
 */
#include "native-desktop/actions.h"

#include <cstdio>
#include <cstdlib>

#include "ui/app.h"
#include "ui/input_actions.h"

namespace olva::native_desktop {

void register_actions(ui::App& app) {
  ui::ActionRegistry& r = app.actions();
  r.add<Quit>();
  r.add<NewWindow>();
  r.add<OpenSettings>();
  r.add<OpenAccount>();
  r.add<OpenOrganizations>();
  r.add<ApproveDevice>();
  r.add<Dictate>();
  r.add<TogglePerformance>();
  r.add<ToggleFrameProbe>();
  ui::input::register_actions(r);
}

void install_clipboard_bindings(ui::App& app) {
  struct Row {
    const char* keys;
    ui::AnyAction action;
    const char* context;
  };
  // In Terminal, ctrl-c stays unbound and copying takes ctrl-shift-c; the last row excludes
  // Terminal so that Root's wider binding does not claim the key there.
  const Row rows[] = {
      {"ctrl-c", ui::input::Copy{}, "ChatTranscript"}, {"ctrl-c", ui::input::Copy{}, "FileTree"},
      {"ctrl-x", ui::input::Cut{}, "FileTree"},        {"ctrl-v", ui::input::Paste{}, "FileTree"},
      {"ctrl-shift-c", ui::input::Copy{}, "Terminal"}, {"ctrl-shift-v", ui::input::Paste{}, "Terminal"},
      {"ctrl-c", ui::input::Copy{}, "Root && !Terminal"},  // the window's text selection
  };
  for (const Row& r : rows) {
    if (auto bound = app.keymap().bind(r.keys, r.action, r.context); !bound) {
      // The texts are fixed: a failure is a fault of this file.
      std::fprintf(stderr, "install_clipboard_bindings: %s\n", bound.error().message.c_str());
      std::abort();
    }
  }
}

}  // namespace olva::native_desktop
