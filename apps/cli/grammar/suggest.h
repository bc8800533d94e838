#pragma once
// Similar names for the tips of a usage error.

#include <string>
#include <string_view>
#include <vector>

namespace olva::cli::grammar {

/// Jaro similarity of two texts, 0 (nothing alike) to 1 (equal).
double jaro(std::string_view a, std::string_view b);

/// The candidates more than 0.8 alike to `typed` (typos, not names that share a few letters), the
/// most alike first.
std::vector<std::string> similar_names(std::string_view typed, const std::vector<std::string>& candidates);

}  // namespace olva::cli::grammar
