#include "core/pane/channel/terminal_pane.h"

#include <cstdlib>

namespace olva::core::pane {

std::optional<std::string> terminal_pane_id() {
  const char* id = std::getenv("WX_TERMINAL_ID");
  if (!id || !*id) return std::nullopt;
  return std::string(id);
}

}  // namespace olva::core::pane
