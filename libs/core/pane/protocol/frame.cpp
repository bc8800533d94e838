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
