#pragma once
// Where an agent session stands in a conversation's transcript, and what it is told when the
// conversation comes back to it.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/conversation/history_format.h"
#include "core/pane/protocol/frame.h"

namespace olva::core::conversation {

/// Whose words a recap of frames reports as the agent's: the agent's own ("You said"), or another
/// agent's ("Another agent said").
enum class RecapStyle { own, another_agent };
/// The text that tells an agent what happened in frames, or nothing when they hold nothing to tell.
/// The agent-lifecycle layer provides it; its own-style text is what a position's digest hashes.
using TranscriptRecap =
    std::function<std::optional<std::string>(std::span<const pane::protocol::Frame> frames, RecapStyle style)>;

/// The position of a transcript prefix: its frames other than Commands, and the SHA-256 of its
/// own-style recap (of the empty text when there is none).
TranscriptPosition transcript_position(std::span<const pane::protocol::Frame> prefix, const TranscriptRecap& recap);

/// Whether a recorded position still matches the transcript, and the length of the prefix it
/// covers (Commands frames right after the last counted one are not part of it).
std::pair<bool, std::size_t> position_matches(const TranscriptPosition& position,
                                              const std::vector<pane::protocol::Frame>& frames,
                                              const TranscriptRecap& recap);

/// What a returning session missed: its pending text and the recap of the frames after its
/// position, joined by a blank line; nothing when its position no longer matches.
std::optional<std::string> catch_up_text(const NativeSession& session, const std::vector<pane::protocol::Frame>& frames,
                                         const TranscriptRecap& recap);

}  // namespace olva::core::conversation
