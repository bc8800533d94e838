/*
 * Picks a vault by name or by being the only one that opens, and pairs typed values with fields
 * before checking that none is blank. The pairing gives every field key an entry, so the check
 * then finds a missing value as an empty one. All functions work on their arguments alone and
 * write nothing outside them.
 */
#include "core/conversation/card_values.h"

#include <algorithm>

#include "base/text.h"

namespace olva::core::conversation {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

}  // namespace

base::Result<std::string> choose_vault(const VaultView& view, const std::optional<std::string>& requested) {
  if (requested) {
    const auto name = trimmed(*requested);
    // The first match in list order wins, and a vault asked for by name need not be openable.
    for (const auto& v : view.vaults)
      if (same_ignoring_case(v.name, name)) return v.id;
    return base::fail(base::ErrorKind::not_found, "There is no vault called " + *requested + " that you can see");
  }
  std::vector<const VaultView::Vault*> open;
  for (const auto& v : view.vaults)
    if (view.openable.contains(v.id)) open.push_back(&v);
  // Sorting by id makes the names in the message below independent of the order in the view: ids
  // "b" Team and "a" Ops give "Ops, Team".
  std::sort(open.begin(), open.end(), [](const auto* a, const auto* b) { return a->id < b->id; });
  if (open.empty()) return base::fail(base::ErrorKind::permission_denied, "You cannot open any vault in this organization");
  if (open.size() == 1) return open.front()->id;
  std::string names;
  for (std::size_t i = 0; i < open.size(); ++i) names += (i ? ", " : "") + open[i]->name;
  return base::fail(base::ErrorKind::invalid_input, "Name the vault: you can open " + names);
}

std::map<std::string, std::string> pair_field_values(const std::vector<CardField>& fields,
                                                     const std::vector<std::optional<std::string>>& values) {
  std::map<std::string, std::string> out;
  // Values beyond the last field are ignored.
  for (std::size_t i = 0; i < fields.size(); ++i)
    out[fields[i].key] = i < values.size() && values[i] ? *values[i] : std::string();
  return out;
}

std::optional<std::string> check_required_values(const std::vector<CardField>& fields,
                                                 const std::map<std::string, std::string>& values) {
  for (const auto& f : fields) {
    auto it = values.find(f.key);
    // Trimming serves only the test for blankness; the stored value keeps its spaces.
    if (it == values.end() || trimmed(it->second).empty()) return f.label + " needs a value.";
  }
  return std::nullopt;
}

}  // namespace olva::core::conversation
