#include "core/pane/protocol/conversation_records.h"

#include <array>

namespace olva::core::pane::protocol {

namespace {
constexpr std::array<std::string_view, 10> kToolKinds = {"read",    "edit",  "delete", "move",        "search",
                                                         "execute", "think", "fetch",  "switch_mode", "other"};
}

std::string_view tool_kind_name(ToolKind kind) {
  auto i = static_cast<std::size_t>(kind);
  return i < kToolKinds.size() ? kToolKinds[i] : "other";
}

}  // namespace olva::core::pane::protocol

namespace olva::base::json::detail {

bool Codec<olva::core::pane::protocol::ToolKind>::read(const Value& v, ToolKind& out, ReadContext& c) {
  std::string_view name;
  if (v.is_string()) {
    name = v.as_string();
  } else if (v.is_u64()) {
    if (v.as_u64() >= core::pane::protocol::kToolKinds.size()) return c.invalid_value(v, "variant index 0 <= i < 10");
    out = static_cast<ToolKind>(v.as_u64());
    return true;
  } else if (v.is_object()) {
    const Object& o = v.as_object();
    if (o.size() != 1) return c.invalid_value(v, "map with a single key");
    if (!check_unit_data(&o.members().front().value, c)) return false;
    name = o.members().front().key;
  } else {
    return c.invalid_type(v, "string or map");
  }
  out = ToolKind::other;
  for (std::size_t i = 0; i < core::pane::protocol::kToolKinds.size(); ++i)
    if (core::pane::protocol::kToolKinds[i] == name) out = static_cast<ToolKind>(i);
  return true;
}

}  // namespace olva::base::json::detail
