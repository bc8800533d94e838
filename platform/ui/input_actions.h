#pragma once
// The text-input actions editable views answer and the system's edit menu stands for: unit
// actions, equal to each other, built from no arguments.
#include <string_view>

namespace olva::ui {
class ActionRegistry;
}

namespace olva::ui::input {

#define OLVA_UI_UNIT_ACTION(Type, registered)                  \
  struct Type {                                                \
    static constexpr std::string_view kName = registered;      \
    bool operator==(const Type&) const = default;              \
  };
OLVA_UI_UNIT_ACTION(Undo, "input::Undo")
OLVA_UI_UNIT_ACTION(Redo, "input::Redo")
OLVA_UI_UNIT_ACTION(Cut, "input::Cut")
OLVA_UI_UNIT_ACTION(Copy, "input::Copy")
OLVA_UI_UNIT_ACTION(Paste, "input::Paste")
OLVA_UI_UNIT_ACTION(SelectAll, "input::SelectAll")
#undef OLVA_UI_UNIT_ACTION

/// Registers the six by name.
void register_actions(ActionRegistry& registry);

}  // namespace olva::ui::input
