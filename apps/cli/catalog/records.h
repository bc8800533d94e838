#pragma once
// Records of the app catalog's service index: the `Package` of an integration driver (the shared
// one), the `Permission` of an adapter's files, and the `form` map of a verification check.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "core/common/package.h"

namespace olva::cli {

/// The package that provides an integration driver.
using core::common::Package;

/// A file permission of an adapter and the choices it offers.
struct Permission {
  std::string id;
  std::vector<std::string> choices;
  friend bool operator==(const Permission&, const Permission&) = default;
};

// Refuses keys it does not know and reads as from a parsed document (a repeated key keeps its last
// value), as Package does.
OLVA_JSON_RECORD_STYLED(Permission, base::json::record_style("Permission").deny_unknown().as_document(), id, choices)

base::Result<Package> read_package(const base::json::Value& v);
base::Result<Permission> read_permission(const base::json::Value& v);
/// The `form` of a check: none for null, else a map of texts.
base::Result<std::optional<std::map<std::string, std::string>>> read_check_form(const base::json::Value& v);

}  // namespace olva::cli
