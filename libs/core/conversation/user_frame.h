#pragma once
// The transcript's `User` frame of a prompt the host sends: the person's text, author and
// attachments, without the context the product itself attached.

#include <optional>
#include <string>
#include <vector>

#include "core/pane/protocol/frame.h"
#include "core/pane/protocol/records.h"

namespace olva::core::conversation {

/// Removes every name that marks context the product attached ("Olva command output", "Olva
/// viewing context"), keeping the others in order.
void remove_context_attachment_names(std::vector<std::string>& names);

/// The `User` frame of a prompt: the attachments' names and their transcript items, in their
/// order, less the names and the link and preview items of the product's own context.
pane::protocol::Frame user_frame_for_prompt(std::string text, const std::vector<pane::protocol::Attachment>& attachments,
                                            std::optional<pane::protocol::MessageAuthor> author);

}  // namespace olva::core::conversation
