#pragma once
// Two records of the app catalog's service index: the `Package` of an integration driver and the
// `Permission` of an adapter's files, and the `form` map of a verification check. Unlike most
// records they refuse keys of their own that they do not know, so they have readers of their own;
// through their codecs they also read as fields of the records that hold them.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"

namespace olva::cli {

/// The package that provides an integration driver.
struct Package {
  std::string source;
  std::string name;
  friend bool operator==(const Package&, const Package&) = default;
};

/// A file permission of an adapter and the choices it offers.
struct Permission {
  std::string id;
  std::vector<std::string> choices;
  friend bool operator==(const Permission&, const Permission&) = default;
};

base::Result<Package> read_package(const base::json::Value& v);
base::Result<Permission> read_permission(const base::json::Value& v);
/// The `form` of a check: none for null, else a map of texts.
base::Result<std::optional<std::map<std::string, std::string>>> read_check_form(const base::json::Value& v);

}  // namespace olva::cli

namespace olva::base::json::detail {

bool read_package_value(const Value& v, ::olva::cli::Package& out, ReadContext& c);
bool read_permission_value(const Value& v, ::olva::cli::Permission& out, ReadContext& c);

template <>
struct Codec<::olva::cli::Package> {
  static constexpr std::string_view expecting() { return "struct Package"; }
  static bool read(const Value& v, ::olva::cli::Package& out, ReadContext& c) { return read_package_value(v, out, c); }
  template <class S>
  static void write(const ::olva::cli::Package& p, S& s) {
    s.begin_object();
    s.key("source");
    s.string(p.source);
    s.key("name");
    s.string(p.name);
    s.end_object();
  }
  static bool empty(const ::olva::cli::Package&) { return false; }
};

template <>
struct Codec<::olva::cli::Permission> {
  static constexpr std::string_view expecting() { return "struct Permission"; }
  static bool read(const Value& v, ::olva::cli::Permission& out, ReadContext& c) {
    return read_permission_value(v, out, c);
  }
  template <class S>
  static void write(const ::olva::cli::Permission& p, S& s) {
    s.begin_object();
    s.key("id");
    s.string(p.id);
    s.key("choices");
    s.begin_array();
    for (const auto& choice : p.choices) s.string(choice);
    s.end_array();
    s.end_object();
  }
  static bool empty(const ::olva::cli::Permission&) { return false; }
};

}  // namespace olva::base::json::detail
