#pragma once
// The built-in guide: seven topics written for the agents that run inside the system's panes.

#include <span>
#include <string>
#include <string_view>

#include "cli/commands/records.h"

namespace olva::cli::dispatch {

/// One topic of the guide.
struct GuideEntry {
  GuideTopic topic;
  std::string_view name;
  std::string_view description;
  std::string_view text;  // paragraphs separated by blank lines, ending with a newline
};

/// The seven topics in their fixed order.
std::span<const GuideEntry> guide_entries();

/// One line per topic in the order given: the name padded to 10 characters, the description, "\n".
std::string guide_topic_list(std::span<const GuideTopic> topics);

/// The index of every topic, in order.
std::string guide_index();

/// The text of one topic.
std::string_view guide_text(GuideTopic topic);

}  // namespace olva::cli::dispatch
