/*
 * Scores how alike two names are and picks the candidates close enough to a mistyped one. jaro()
 * pairs up equal characters that lie near each other; similar_names() keeps the scores above
 * kSimilar, best first.
 */
#include "cli/grammar/suggest.h"

#include <algorithm>
#include <utility>

namespace olva::cli::grammar {

double jaro(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  // Equal characters pair up only within this distance: 2 for a 6-letter word, 0 for texts of up
  // to 3.
  std::size_t range = std::max(a.size(), b.size()) / 2;
  range = range > 0 ? range - 1 : 0;
  std::vector<bool> a_used(a.size()), b_used(b.size());
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::size_t lo = i > range ? i - range : 0;
    std::size_t hi = std::min(b.size(), i + range + 1);
    for (std::size_t j = lo; j < hi; ++j) {
      if (!b_used[j] && a[i] == b[j]) {
        a_used[i] = b_used[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  std::size_t transpositions = 0;
  for (std::size_t i = 0, j = 0; i < a.size(); ++i) {
    if (!a_used[i]) continue;
    while (!b_used[j]) ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  double m = static_cast<double>(matches);
  double t = static_cast<double>(transpositions / 2);
  // Typing "stauts" for "status" pairs all 6 letters with 2 out of order, so t is 1 and the score
  // is (1 + 1 + 5/6) / 3, about 0.94.
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) + (m - t) / m) / 3.0;
}

namespace {
// Typos (a letter left out, doubled, swapped or mistyped) score above 0.8; at 0.7 names that merely
// share a few letters were offered ("stop" for "history").
constexpr double kSimilar = 0.8;
}  // namespace

std::vector<std::string> similar_names(std::string_view typed, const std::vector<std::string>& candidates) {
  std::vector<std::pair<double, std::string>> scored;
  for (const auto& c : candidates) {
    double s = jaro(typed, c);
    if (s > kSimilar) scored.emplace_back(s, c);
  }
  // Stable, so equally similar names keep the candidates' order.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
  std::vector<std::string> out;
  for (auto& [s, c] : scored) out.push_back(std::move(c));
  return out;
}

}  // namespace olva::cli::grammar
