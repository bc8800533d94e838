#pragma once
// What the host reads off a prompt by itself: whether it addresses the browser tools by name, and
// which of its attachments the system added (command output, viewing context) rather than the person.

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/pane/protocol/frame.h"
#include "core/pane/protocol/records.h"

namespace olva::core::conversation {

inline constexpr std::string_view kCommandOutputAttachment = "Olva command output";
inline constexpr std::string_view kViewingContextAttachment = "Olva viewing context";

/// True when the prompt names the tool server ("olva-browser" or "olva_browser", any case) and one
/// of its tools as a word (words split at "__" too).
bool mentions_browser_tools(std::string_view prompt);

/// Whether a name is one of the two the system gives its own attachments (exact bytes).
bool is_context_attachment_name(std::string_view name);

/// Per queued message (its attachments), how many the person attached.
std::vector<std::uint32_t> user_attachment_counts(const std::vector<std::vector<pane::protocol::Attachment>>& messages);

/// Removes the context attachment names; the others keep their order.
void drop_context_attachment_names(std::vector<std::string>& names);

/// Removes the content items named as context attachments; items without a name stay.
void drop_context_content(std::vector<pane::protocol::ToolContent>& items);

}  // namespace olva::core::conversation
