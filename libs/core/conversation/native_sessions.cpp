/*
 * Marks how far a session has followed a transcript as a frame count plus a digest, and later
 * tests whether that prefix is unchanged. position_matches finds the prefix by count, rebuilds its
 * position with transcript_position and compares the two; catch_up_text then recaps just the
 * frames after it. The recap function must give the same own-style text for the same frames each
 * time, or the digests differ.
 */
#include "core/conversation/native_sessions.h"

#include "base/sha256.h"

namespace olva::core::conversation {

namespace {

bool counted(const pane::protocol::Frame& f) { return !std::holds_alternative<pane::protocol::frame::Commands>(f); }

}  // namespace

TranscriptPosition transcript_position(std::span<const pane::protocol::Frame> prefix, const TranscriptRecap& recap) {
  TranscriptPosition p;
  for (const auto& f : prefix) p.frames += counted(f) ? 1 : 0;
  const auto text = recap ? recap(prefix, RecapStyle::own) : std::nullopt;
  const auto digest = base::sha256(text ? *text : std::string());
  p.digest.assign(digest.begin(), digest.end());
  return p;
}

std::pair<bool, std::size_t> position_matches(const TranscriptPosition& position,
                                              const std::vector<pane::protocol::Frame>& frames,
                                              const TranscriptRecap& recap) {
  std::size_t length = 0;
  if (position.frames > 0) {
    std::uint64_t seen = 0;
    // Stops right after the last counted frame: for a count of 2 over [User, Commands, User,
    // Commands], `length` ends at 3.
    for (; length < frames.size() && seen < position.frames; ++length) seen += counted(frames[length]) ? 1 : 0;
    // The transcript now holds fewer counted frames than were recorded, so no prefix can match.
    if (seen < position.frames) return {false, frames.size()};
  }
  const auto now = transcript_position(std::span(frames).first(length), recap);
  return {now.frames == position.frames && now.digest == position.digest, length};
}

std::optional<std::string> catch_up_text(const NativeSession& session, const std::vector<pane::protocol::Frame>& frames,
                                         const TranscriptRecap& recap) {
  const auto [matches, seen] = position_matches(session.position, frames, recap);
  if (!matches) return std::nullopt;
  const auto missed = recap ? recap(std::span(frames).subspan(seen), RecapStyle::another_agent) : std::nullopt;
  if (!session.pending) return missed;
  if (!missed) return session.pending;
  return *session.pending + "\n\n" + *missed;
}

}  // namespace olva::core::conversation
