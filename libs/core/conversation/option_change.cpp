/*
 * Reports which options moved to another value, in display names. collect_option_changes passes
 * each new option to option_change, which looks up the old one by id and names both values through
 * choice_label. Options present just in the old list go unreported.
 */
#include "core/conversation/option_change.h"

namespace olva::core::conversation {

std::string choice_label(const std::vector<pane::protocol::Choice>& choices, const std::string& value) {
  for (const auto& choice : choices)
    if (choice.value == value) return choice.name;
  return value;
}

std::optional<OptionChange> option_change(const std::vector<pane::protocol::SessionOption>& old_options,
                                          const pane::protocol::SessionOption& option) {
  for (const auto& old : old_options) {
    if (old.id != option.id) continue;
    if (old.current == option.current) return std::nullopt;
    // Each value is named from its own side's choices, because the new list may have renamed or
    // dropped the old value's choice.
    return OptionChange{option.name, choice_label(old.choices, old.current), choice_label(option.choices, option.current)};
  }
  return std::nullopt;
}

std::vector<OptionChange> collect_option_changes(const std::vector<pane::protocol::SessionOption>& old_options,
                                                 const std::vector<pane::protocol::SessionOption>& new_options) {
  std::vector<OptionChange> changes;
  for (const auto& option : new_options)
    if (auto change = option_change(old_options, option)) changes.push_back(std::move(*change));
  return changes;
}

}  // namespace olva::core::conversation
