#include "core/acp/command_brief.h"

#include "base/text.h"

namespace olva::core::acp {

std::string command_brief(std::string_view text) {
  constexpr std::size_t kLongest = 100;
  std::string_view subject = text;
  // Shells wrapped in eval show only what they run; a nested apostrophe ends the script there.
  if (auto open = text.find("eval '"); open != std::string_view::npos) {
    auto start = open + 6;
    if (auto close = text.find('\'', start); close != std::string_view::npos) subject = text.substr(start, close - start);
  }
  std::string brief;
  for (auto word : base::split_unicode_space(subject)) {
    if (!brief.empty()) brief += ' ';
    brief += word;
  }
  if (base::count_scalars(brief) <= kLongest) return brief;
  std::string cut(base::first_scalars(brief, kLongest));
  cut += "\u2026";
  return cut;
}

}  // namespace olva::core::acp
