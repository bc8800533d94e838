#pragma once
// Which session option moved from which value to which when an agent replaces its list of
// options, with the values named as the choices name them.

#include <optional>
#include <string>
#include <vector>

#include "core/pane/protocol/update.h"

namespace olva::core::conversation {

/// One option that changed: its display name and the names of its old and new values.
struct OptionChange {
  std::string what;
  std::string from;
  std::string to;
  bool operator==(const OptionChange&) const = default;
};

/// The name of the first choice whose value is `value` exactly, else the value itself.
std::string choice_label(const std::vector<pane::protocol::Choice>& choices, const std::string& value);

/// The change of `option` against the first old option with its id; none when it is new or kept
/// its value.
std::optional<OptionChange> option_change(const std::vector<pane::protocol::SessionOption>& old_options,
                                          const pane::protocol::SessionOption& option);

/// The changes of every option of the new list, in its order.
std::vector<OptionChange> collect_option_changes(const std::vector<pane::protocol::SessionOption>& old_options,
                                                 const std::vector<pane::protocol::SessionOption>& new_options);

}  // namespace olva::core::conversation
