#include "cli/catalog/records.h"

namespace olva::base::json::detail {

namespace {

using Reader = bool (*)(const Value&, void*, ReadContext&);

/// One field of a two-field record: its key and how its value is read.
struct Slot {
  std::string_view key;
  Reader read;
  void* target;
};

bool read_text(const Value& v, void* out, ReadContext& c) {
  return Codec<std::string>::read(v, *static_cast<std::string*>(out), c);
}

bool read_texts(const Value& v, void* out, ReadContext& c) {
  if (!v.is_array()) return c.invalid_type(v, "a sequence");
  auto& list = *static_cast<std::vector<std::string>*>(out);
  list.clear();
  for (const auto& e : v.as_array()) {
    std::string s;
    if (!Codec<std::string>::read(e, s, c)) return false;
    list.push_back(std::move(s));
  }
  return true;
}

// Sequence form (the fields in order) or map form (only the record's own keys); anything else is
// the wrong type.
bool read_pair(const Value& v, std::string_view name, Slot first, Slot second, ReadContext& c) {
  if (v.is_array()) {
    const auto& a = v.as_array();
    std::string expecting = "struct " + std::string(name) + " with 2 elements";
    if (a.empty()) return c.invalid_length(0, expecting, v);
    if (!first.read(a[0], first.target, c)) return false;
    if (a.size() < 2) return c.invalid_length(1, expecting, v);
    if (!second.read(a[1], second.target, c)) return false;
    if (a.size() > 2) return c.invalid_length(a.size(), "fewer elements in array", v);
    return true;
  }
  if (!v.is_object()) return c.invalid_type(v, "struct " + std::string(name));
  bool seen_first = false, seen_second = false;
  for (const auto& m : v.as_object()) {
    // A key given twice keeps its last value, as a parsed document would.
    if (m.key == first.key) {
      if (!first.read(m.value, first.target, c)) return false;
      seen_first = true;
    } else if (m.key == second.key) {
      if (!second.read(m.value, second.target, c)) return false;
      seen_second = true;
    } else {
      return c.fail("unknown field `" + m.key + "`, expected `" + std::string(first.key) + "` or `" +
                        std::string(second.key) + "`",
                    m.value, true);
    }
  }
  if (!seen_first) return c.missing_field(first.key, v);
  if (!seen_second) return c.missing_field(second.key, v);
  return true;
}

}  // namespace

bool read_package_value(const Value& v, ::olva::cli::Package& out, ReadContext& c) {
  return read_pair(v, "Package", {"source", read_text, &out.source}, {"name", read_text, &out.name}, c);
}

bool read_permission_value(const Value& v, ::olva::cli::Permission& out, ReadContext& c) {
  return read_pair(v, "Permission", {"id", read_text, &out.id}, {"choices", read_texts, &out.choices}, c);
}

}  // namespace olva::base::json::detail

namespace olva::cli {

namespace {
template <class T>
base::Result<T> read_with(const base::json::Value& v) {
  T out{};
  base::json::detail::ReadContext c;
  if (!base::json::detail::Codec<T>::read(v, out, c)) return std::unexpected(base::json::detail::unlocated_error(c));
  return out;
}
}  // namespace

base::Result<Package> read_package(const base::json::Value& v) { return read_with<Package>(v); }

base::Result<Permission> read_permission(const base::json::Value& v) { return read_with<Permission>(v); }

base::Result<std::optional<std::map<std::string, std::string>>> read_check_form(const base::json::Value& v) {
  if (v.is_null()) return std::optional<std::map<std::string, std::string>>{};
  base::json::detail::ReadContext c;
  if (!v.is_object()) {
    c.invalid_type(v, "a map");
    return std::unexpected(base::json::detail::unlocated_error(c));
  }
  std::map<std::string, std::string> form;
  for (const auto& m : v.as_object()) {
    std::string text;
    if (!base::json::detail::Codec<std::string>::read(m.value, text, c))
      return std::unexpected(base::json::detail::unlocated_error(c));
    form[m.key] = std::move(text);  // a key given twice keeps its last value
  }
  return std::optional<std::map<std::string, std::string>>{std::move(form)};
}

}  // namespace olva::cli
