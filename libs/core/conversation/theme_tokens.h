#pragma once
// The design-token names a custom theme file sets colours under: the main list every complete
// theme sets, and the further names that are tokens too.

#include <array>
#include <string_view>

namespace olva::core::conversation {

/// The main token names, in their order.
inline constexpr std::array<std::string_view, 37> theme_color_tokens = {
    "background", "foreground", "card", "card-foreground", "muted", "muted-foreground",
    "primary", "primary-foreground", "accent", "accent-foreground", "border", "ring",
    "destructive", "destructive-foreground", "warning", "working", "blocked", "idle",
    "term-bg", "term-fg", "term-titlebar", "term-black",
    "term-red", "term-green", "term-amber", "term-blue", "term-magenta", "term-cyan", "term-white",
    "term-dim", "term-bright-red", "term-bright-green", "term-bright-amber", "term-bright-blue",
    "term-bright-magenta", "term-bright-cyan", "term-bright-white"};

/// Whether the text is one of the 37 main names or the 14 further ones, exactly.
bool is_theme_color_token(std::string_view name);

}  // namespace olva::core::conversation
