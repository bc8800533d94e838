#pragma once
// The package a program comes from: an agent's authentication adapter, an integration driver.

#include <string>

#include "base/json/record.h"

namespace olva::core::common {

/// A package by its source (the registry, "npm", ...) and its name.
struct Package {
  std::string source;
  std::string name;
  friend bool operator==(const Package&, const Package&) = default;
};
// Refuses keys it does not know, and reads as from a parsed document (a repeated key keeps its last
// value), which is how the catalog reads its index.
OLVA_JSON_RECORD_STYLED(Package, base::json::record_style("Package").deny_unknown().as_document(), source, name)

}  // namespace olva::core::common
