/*
 * Builds a User frame from a prompt and strips the product's own context from its attachment names
 * and its content items alike. Both passes share one exact, case-sensitive name test, so a context
 * name added there vanishes from both lists.
 */
#include "core/conversation/user_frame.h"

#include <algorithm>

#include "core/acp/transcript_records.h"

namespace olva::core::conversation {

namespace protocol = pane::protocol;

namespace {
bool is_context_name(const std::string& name) { return name == "Olva command output" || name == "Olva viewing context"; }
}  // namespace

void remove_context_attachment_names(std::vector<std::string>& names) { std::erase_if(names, is_context_name); }

protocol::Frame user_frame_for_prompt(std::string text, const std::vector<protocol::Attachment>& attachments,
                                      std::optional<protocol::MessageAuthor> author) {
  auto attachment_content = acp::attachment_content_items(attachments);
  std::vector<std::string> names;
  for (const auto& attachment : attachments) names.push_back(attachment.name);
  remove_context_attachment_names(names);
  std::erase_if(attachment_content, [](const protocol::ToolContent& item) {
    if (const auto* link = std::get_if<protocol::tool_content::Link>(&item)) return is_context_name(link->name);
    if (const auto* preview = std::get_if<protocol::tool_content::Preview>(&item)) return is_context_name(preview->name);
    // Items of other kinds stay, whichever attachment they came from, because only links and
    // previews are tested by name.
    return false;
  });
  return protocol::frame::User{std::move(text), std::move(names), std::move(attachment_content), std::move(author)};
}

}  // namespace olva::core::conversation
