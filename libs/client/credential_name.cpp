/*
 * Picks the name for a credential from a pair of words. An earlier credential with the same key
 * wins if it is undeclared and its name carries a number for the pair; otherwise numbering runs
 * upward until a name is free. name_number() gives the reuse search its order.
 */
#include "client/credential_name.h"

#include <algorithm>
#include <charconv>

namespace olva::client {

std::optional<std::uint32_t> name_number(std::string_view name, std::string_view first, std::string_view second) {
  std::string base = std::string(first) + "-" + std::string(second);
  if (name == base) return 1;
  if (!name.starts_with(base + "-")) return std::nullopt;
  std::string_view digits = name.substr(base.size() + 1);
  // Rejects an empty suffix ("web-db-") and anything but digits ("web-db-x").
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // A number above 4294967295 sets ec, so the name counts as unnumbered instead of wrapping.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

std::string choose_credential_name(const std::vector<std::string>& declared, const ExistingCredentials* existing,
                                   std::string_view first, std::string_view second,
                                   const std::optional<std::string>& key, bool prefer_latest) {
  auto is_declared = [&](std::string_view n) { return std::find(declared.begin(), declared.end(), n) != declared.end(); };

  if (existing && !existing->credentials.empty() && key) {
    const ExistingCredential* best = nullptr;
    std::uint32_t best_n = 0;
    for (const ExistingCredential& c : existing->credentials) {
      if (c.key != *key || is_declared(c.name)) continue;
      auto n = name_number(c.name, first, second);
      if (!n) continue;
      bool better;
      if (!best) better = true;
      else if (prefer_latest) better = *n > best_n || (*n == best_n && c.name >= best->name);
      else better = *n < best_n || (*n == best_n && c.name < best->name);
      if (better) {
        best = &c;
        best_n = *n;
      }
    }
    if (best) return best->name;
  }

  std::string base = std::string(first) + "-" + std::string(second);
  auto taken = [&](const std::string& candidate) {
    if (is_declared(candidate)) return true;
    if (!existing) return false;
    if (existing->reserved.contains(candidate)) return true;
    for (const ExistingCredential& c : existing->credentials)
      if (c.name == candidate && !(key && c.key == *key)) return true;
    return false;
  };
  std::string candidate = base;
  // Starts at 2 because the bare base already stands for 1.
  for (std::uint64_t n = 2; taken(candidate); ++n) candidate = base + "-" + std::to_string(n);
  return candidate;
}

}  // namespace olva::client
