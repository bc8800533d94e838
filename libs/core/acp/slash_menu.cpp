/*
 * Builds a composer's command menu afresh from its arguments: it filters the commands by the
 * lowercased text after the slash, then picks one by wrapped index.
 */
#include "core/acp/slash_menu.h"

#include "base/text.h"

namespace olva::core::acp {

using pane::protocol::Command;

std::vector<Command> matching_commands(const std::vector<Command>& commands, std::string_view query) {
  std::vector<Command> out;
  for (const auto& c : commands)
    if (base::unicode_lowercase(c.name).starts_with(query)) out.push_back(c);
  return out;
}

std::optional<SlashMenu> slash_menu(std::string_view text, std::vector<Command> commands, std::uint32_t index) {
  if (!text.starts_with('/')) return std::nullopt;
  std::string_view rest = text.substr(1);
  for (std::size_t i = 0; i < rest.size();) {
    char32_t cp = 0;
    std::size_t n = base::utf8_char_at(rest, i, cp);
    if (n != 0 && base::is_unicode_space(cp)) return std::nullopt;
    // A zero length means no character was decoded; stepping one byte keeps the loop moving.
    i += n == 0 ? 1 : n;
  }
  SlashMenu menu;
  menu.query = base::unicode_lowercase(rest);
  menu.matches = matching_commands(commands, menu.query);
  if (menu.matches.empty()) return std::nullopt;
  // The empty case has already returned, so this never divides by zero.
  menu.selected = index % static_cast<std::uint32_t>(menu.matches.size());
  menu.completion = "/" + menu.matches[menu.selected].name + " ";
  return menu;
}

}  // namespace olva::core::acp
