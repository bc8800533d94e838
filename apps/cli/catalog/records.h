#pragma once
// Two records of the app catalog's service index: the `Package` of an integration driver and the
// `Permission` of an adapter's files, and the `form` map of a verification check.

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

// Both refuse keys they do not know and read as from a parsed document (a repeated key keeps its
// last value).
OLVA_JSON_RECORD_STYLED(Package, base::json::record_style("Package").deny_unknown().as_document(), source, name)
OLVA_JSON_RECORD_STYLED(Permission, base::json::record_style("Permission").deny_unknown().as_document(), id, choices)

base::Result<Package> read_package(const base::json::Value& v);
base::Result<Permission> read_permission(const base::json::Value& v);
/// The `form` of a check: none for null, else a map of texts.
base::Result<std::optional<std::map<std::string, std::string>>> read_check_form(const base::json::Value& v);

}  // namespace olva::cli
