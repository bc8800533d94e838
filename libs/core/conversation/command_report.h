#pragma once
// A shell command the person ran from a chat, as its transcript frame shows it and as the agent is
// told about it afterwards (a record of what happened, not instructions).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/pane/protocol/frame.h"

namespace olva::core::conversation {

namespace protocol = pane::protocol;

/// A command run's state as its runner knows it.
struct CommandProgress {
  std::string output;
  bool truncated = false;
  std::optional<protocol::TerminalExit> exit;
  std::vector<protocol::TerminalLink> links;
};

/// The Tool frame of a command: title "! <command>", one Terminal item of ours, in progress until
/// it exits, then completed (code 0, no signal) or failed.
protocol::Frame command_frame(std::string_view id, std::string_view command, const CommandProgress& progress);

/// One piece of command output, with the link it stands for.
struct OutputSegment {
  std::string text;
  std::optional<std::string> link;
};
/// The pieces joined, each link that differs from its text added as " <link>".
std::string render_segments_plain(const std::vector<OutputSegment>& segments);

/// "Ran (<status>):", the command and its output (the last 16,384 bytes); nothing for a frame that
/// is no command frame.
std::optional<std::string> command_summary(const protocol::Frame& frame);
/// The report text for the agent and its short name ("output of <command>").
std::optional<std::pair<std::string, std::string>> command_report_for_agent(const protocol::Frame& frame);

}  // namespace olva::core::conversation
