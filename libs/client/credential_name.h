#pragma once
// Naming a new credential that apps need: "<first>-<second>", numbered when taken, or the name of a
// credential made earlier for the same purpose.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace olva::client {

/// A credential the organization already holds.
struct ExistingCredential {
  std::string name;
  std::string key;  ///< what it was made for
};

/// What already exists besides the declared items.
struct ExistingCredentials {
  std::vector<ExistingCredential> credentials;
  std::set<std::string> reserved;
};

/// The number a name carries for the pair: 1 for "<first>-<second>", N for "<first>-<second>-N".
std::optional<std::uint32_t> name_number(std::string_view name, std::string_view first, std::string_view second);

std::string choose_credential_name(const std::vector<std::string>& declared, const ExistingCredentials* existing,
                                   std::string_view first, std::string_view second,
                                   const std::optional<std::string>& key, bool prefer_latest);

}  // namespace olva::client
