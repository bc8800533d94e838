/*
 * Searches and compares transcript frames, and reads them leniently. The lenient codec tries the
 * strict Frame codec first and, when that fails, keeps just the kind name in an Unknown frame, so
 * its read returns true for every value. Calls nested in a tool frame are lenient too, so one bad
 * call does not cost its parent.
 */
#include "core/pane/protocol/frame.h"

namespace olva::core::pane::protocol {

// The one unit that makes Frame's reader, writers and variant members.
OLVA_JSON_UNION_MEMBERS_DEFINE(Frame);
OLVA_JSON_INSTANTIATE(Frame);

std::string frame_kind_name(const json::Value& v) {
  if (v.is_string()) return std::string(v.as_string());
  if (v.is_object() && !v.as_object().empty()) return std::string(v.as_object().members().front().key);
  return "?";
}

const frame::Tool* find_tool_frame(std::string_view id, const Frame& f) {
  const auto* tool = std::get_if<frame::Tool>(&f);
  if (!tool) return nullptr;
  if (tool->id == id) return tool;
  for (const auto& call : tool->calls)
    if (const auto* found = find_tool_frame(id, call)) return found;
  return nullptr;
}

frame::Tool* find_tool_frame(std::string_view id, Frame& f) {
  // Casting const away is sound because f came in as non-const. The pointer leads into f, so it
  // lasts only while f and its call lists stay unchanged.
  return const_cast<frame::Tool*>(find_tool_frame(id, static_cast<const Frame&>(f)));
}

bool contains_tool_frame(std::string_view id, const Frame& f) { return find_tool_frame(id, f) != nullptr; }

bool operator==(const Frame& a, const Frame& b) {
  // The index is compared first, so frames of different kinds are never written out.
  return a.index() == b.index() && json::write(a) == json::write(b);
}

bool operator==(const ToolContent& a, const ToolContent& b) {
  return a.index() == b.index() && json::write(a) == json::write(b);
}

}  // namespace olva::core::pane::protocol

namespace olva::base::json::detail {

bool Codec<olva::core::pane::protocol::LenientFrame>::read(const Value& v, LenientFrame& out, ReadContext&) {
  // A fresh context: the attempt must not take strings out of a value the fallback still reads.
  ReadContext attempt;
  Frame f;
  if (Codec<Frame>::read(v, f, attempt)) {
    out = LenientFrame(std::move(f));
  } else {
    out = LenientFrame(core::pane::protocol::frame::Unknown{core::pane::protocol::frame_kind_name(v)});
  }
  return true;
}

}  // namespace olva::base::json::detail
