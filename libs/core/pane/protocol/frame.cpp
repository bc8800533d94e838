#include "core/pane/protocol/frame.h"

namespace olva::core::pane::protocol {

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

bool Codec<olva::core::pane::protocol::DiffTag>::read(const Value& v, DiffTag& out, ReadContext& c) {
  constexpr auto names = info<DiffTag>().names;
  if (v.is_u64() || v.is_i64()) {
    if (!v.is_u64() || v.as_u64() >= names.size()) return c.invalid_value(v, "variant index 0 <= i < 3");
    out = static_cast<DiffTag>(v.as_u64());
    return true;
  }
  static const std::vector<std::string> list(names.begin(), names.end());
  std::size_t index;
  const Value* data;
  if (!read_external_name(v, list, c, index, data) || !check_unit_data(data, c)) return false;
  out = static_cast<DiffTag>(index);
  return true;
}

}  // namespace olva::base::json::detail
