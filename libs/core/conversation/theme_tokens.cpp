/*
 * Tells whether a name is a theme colour token by searching two fixed lists.
 */
#include "core/conversation/theme_tokens.h"

#include <algorithm>

namespace olva::core::conversation {

namespace {
// The size must follow the list: with fewer names than 14, the rest would be empty entries that an
// empty name matches.
constexpr std::array<std::string_view, 14> kFurther = {
    "done", "info", "success", "in-background", "info-foreground", "success-foreground", "warning-foreground",
    "brand-base", "brand-foot", "brand-peak", "brand-ridge-far", "brand-ridge-mid", "brand-aurora-rose",
    "brand-aurora-green"};
}  // namespace

bool is_theme_color_token(std::string_view name) {
  return std::ranges::find(theme_color_tokens, name) != theme_color_tokens.end() ||
         std::ranges::find(kFurther, name) != kFurther.end();
}

}  // namespace olva::core::conversation
