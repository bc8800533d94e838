#pragma once
// The record the system writes about its own prompts (a "user_message_chunk" session update whose
// `_meta.olva` carries the author, the attachment names and their content items), and the content
// items made from a prompt's attachments.

#include <optional>
#include <string>
#include <vector>

#include "base/json/value.h"
#include "core/pane/protocol/frame.h"

namespace olva::core::acp {

/// The user message record of a prompt; `_meta.olva.prompt` is true.
base::json::Value user_message_update(const std::string& text, const std::vector<pane::protocol::Attachment>& attachments,
                                      const std::optional<pane::protocol::MessageAuthor>& author);

/// One content item per attachment: previews of images and texts, links to files.
std::vector<pane::protocol::ToolContent> attachment_content_items(
    const std::vector<pane::protocol::Attachment>& attachments);

}  // namespace olva::core::acp
