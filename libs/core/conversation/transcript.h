#pragma once
// A conversation's transcript in memory: merging each new frame into it, the bookkeeping of tool
// calls and the terminals they show, comparison, and search.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/pane/protocol/frame.h"

namespace olva::core::conversation {

namespace protocol = pane::protocol;
using protocol::Frame;

/// Merges `frame` into the transcript, touching no top-level frame below `floor`: text continues
/// the last frame of its kind, a tool-call update merges into its call (or nests under its parent),
/// a plan replaces its older self, a connection card its card of the same id. Returns the top-level
/// index that now holds the frame's content.
std::size_t push_frame(std::vector<Frame>& frames, Frame frame, std::size_t floor);

/// Whether two transcripts show the same conversation; Commands frames do not count.
bool same_transcript(const std::vector<Frame>& first, const std::vector<Frame>& second);

/// Sets the output (when given, with its `truncated` flag) and the exit of every Terminal item of
/// `terminal_id` in the content of a top-level Tool frame; returns the frame index once per item.
std::vector<std::size_t> apply_terminal_update(std::vector<Frame>& frames, std::string_view terminal_id,
                                               std::optional<std::string> output, bool truncated,
                                               std::optional<protocol::TerminalExit> exit);

/// Gives every unfinished tool call (only background ones with `background_only`), nested ones
/// included, the status. Returns the changed top-level indices (ascending) and the changed ids in
/// visiting order.
std::pair<std::vector<std::size_t>, std::vector<std::string>> settle_tool_calls(std::vector<Frame>& frames,
                                                                                bool background_only,
                                                                                const protocol::ToolStatus& status);

/// (tool call id, terminal id) of each running terminal of a failed call under the listed frames.
std::vector<std::pair<std::string, std::string>> running_terminals_of_failed_calls(
    const std::vector<Frame>& frames, const std::vector<std::size_t>& indices);

/// Nothing the previous agent started runs on: background calls become completed and running
/// terminals end with an unknown exit. Returns the changed top-level indices, ascending, once each.
std::vector<std::size_t> close_background_work(std::vector<Frame>& frames);

/// Appends the searchable texts of the frames: User, Agent and Thought texts, and each tool call's
/// title followed by its calls' texts.
void frame_search_texts(std::vector<Frame> frames, std::vector<std::string>& out);

/// Unicode lower case, code point by code point.
std::string lower_text(std::string_view text);

/// The excerpt shown for a hit of the lower-case `query` in `text`: white-space runs become one
/// space, 48 characters before the hit, at most the query's length plus 96 characters, "…" at
/// each end that was cut.
std::string match_excerpt(std::string_view text, std::string_view query);

/// The excerpt of the first text in the frames (tool calls by title, then their calls) that holds
/// the lower-case query.
std::optional<std::string> find_frame_match(const std::vector<Frame>& frames, std::string_view query);

/// One hit of a transcript search.
struct TranscriptHit {
  std::string excerpt;
  std::size_t index = 0;
};

/// One hit per frame that holds the query (trimmed, any case); a blank query finds nothing.
std::vector<TranscriptHit> search_transcript(const std::vector<Frame>& frames, std::string_view query);

}  // namespace olva::core::conversation
