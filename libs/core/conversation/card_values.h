#pragma once
// The small decisions the card tasks make before they write anything: which vault a secret goes
// into, how the values typed on an install card pair with the review's fields, and whether every
// field has a usable value.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"

namespace olva::core::conversation {

/// An organization's vaults as this device sees them: each with its id and display name, and the
/// ids of those it can open.
struct VaultView {
  struct Vault {
    std::string id;
    std::string name;
  };
  std::vector<Vault> vaults;
  std::set<std::string> openable;
};

/// The vault named (trimmed, ASCII case ignored; "There is no vault called {} that you can see"),
/// or with no name the one vault this device can open ("You cannot open any vault in this
/// organization", "Name the vault: you can open {}").
base::Result<std::string> choose_vault(const VaultView& view, const std::optional<std::string>& requested);

/// One field of an install review, by key, with the label shown.
struct CardField {
  std::string key;
  std::string label;
};

/// The n-th value for the n-th field (missing ones empty); a key given twice keeps the later value.
std::map<std::string, std::string> pair_field_values(const std::vector<CardField>& fields,
                                                     const std::vector<std::optional<std::string>>& values);

/// "{label} needs a value." for the first field without a value that is not blank; none when all have one.
std::optional<std::string> check_required_values(const std::vector<CardField>& fields,
                                                 const std::map<std::string, std::string>& values);

}  // namespace olva::core::conversation
