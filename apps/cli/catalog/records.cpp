/*
 * Turns parsed JSON values into catalog records. The package and permission readers hand the value
 * to the record layer, while the form reader walks the object itself and stops at the first value
 * that is not text.
 */
#include "cli/catalog/records.h"

namespace olva::cli {

base::Result<Package> read_package(const base::json::Value& v) { return base::json::read<Package>(v); }

base::Result<Permission> read_permission(const base::json::Value& v) { return base::json::read<Permission>(v); }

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
  // `{}` gives a present but empty map, which callers can tell from the nullopt of null.
  return std::optional<std::map<std::string, std::string>>{std::move(form)};
}

}  // namespace olva::cli
