/*
 * Gives tool kinds their JSON names, falling back to "other" when none is found.
 */
#include "core/pane/protocol/conversation_records.h"

namespace olva::core::pane::protocol {

std::string_view tool_kind_name(ToolKind kind) {
  std::string_view name = json::detail::name_of(kind);
  return name.empty() ? "other" : name;
}

}  // namespace olva::core::pane::protocol
