#pragma once
// The receipts of queued messages handed to the agent. A queue kept in a checkpoint file of its
// own may outlive the process that sent some of it; the prompt's line in the history names the
// messages it took, so whoever saves the queue next drops them instead of sending them twice.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/conversation/conversation_turns.h"

namespace olva::core::conversation {

inline constexpr std::string_view kQueuedConversationRewound = "The queued conversation was rewound";
inline constexpr std::string_view kConversationRecordIncomplete = "The conversation record is incomplete";
inline constexpr std::string_view kReceiptInvalid = "The queued message receipt is invalid";
inline constexpr std::string_view kReceiptOutOfRange = "The queued message receipt is out of range";

/// A conversation's queue as its checkpoint keeps it.
struct PendingMessages {
  std::vector<QueuedPrompt> messages;
  /// The conversation's `.jsonl` history, where receipts are written.
  std::filesystem::path history;
  /// How far into the history receipts were applied, in bytes.
  std::uint64_t position = 0;
};

/// Removes from `queue` every message a receipt for `checkpoint` names in the history lines after
/// `position`, and answers how many of them were at the head of the queue. Only a completely
/// read history moves `position` (to its end); on a failure the caller drops its copy of the
/// queue, since receipts read before the failure were applied to it.
base::Result<std::size_t> apply_handoff_receipts(PendingMessages& queue, const std::filesystem::path& checkpoint);

}  // namespace olva::core::conversation
