/*
 * Turns a user's prompt into the session update that records it, with its attachments both as
 * plain names and as content items. The record builder calls the item builder on the same list, so
 * names and items keep the attachments' order. user_frame_from_update reads the same `_meta.olva`
 * keys back into a User frame, so a key renamed here must be renamed there too.
 */
#include "core/acp/transcript_records.h"

#include "base/json/record.h"
#include "core/acp/content_preview.h"

namespace olva::core::acp {

namespace json = base::json;
namespace protocol = pane::protocol;

std::vector<protocol::ToolContent> attachment_content_items(const std::vector<protocol::Attachment>& attachments) {
  std::vector<protocol::ToolContent> items;
  for (const auto& a : attachments) {
    if (const auto* image = std::get_if<protocol::attachment::Image>(&a.content)) {
      items.emplace_back(protocol::tool_content::Preview{
          a.name, build_content_preview(a.name, image->mime, std::nullopt, image->data)});
    } else if (const auto* text = std::get_if<protocol::attachment::Text>(&a.content)) {
      items.emplace_back(
          protocol::tool_content::Preview{a.name, build_content_preview(a.name, std::nullopt, text->text, std::nullopt)});
    } else if (const auto* file = std::get_if<protocol::attachment::File>(&a.content)) {
      // A file travels as a link with its path and mime type; its bytes are not read here.
      items.emplace_back(protocol::tool_content::Link{file_open_link(file->path), a.name, std::nullopt, std::nullopt,
                                                      file->mime});
    }
  }
  return items;
}

json::Value user_message_update(const std::string& text, const std::vector<protocol::Attachment>& attachments,
                                const std::optional<protocol::MessageAuthor>& author) {
  json::Object olva{{"prompt", true}};
  if (author) olva.push("author", json::to_value(*author));
  // Without attachments both keys stay absent instead of holding empty arrays, and the reader then
  // leaves its lists as they are.
  if (!attachments.empty()) {
    json::Array names;
    for (const auto& a : attachments) names.emplace_back(a.name);
    olva.push("attachments", std::move(names));
    olva.push("content", json::to_value(attachment_content_items(attachments)));
  }
  return json::Object{{"sessionUpdate", "user_message_chunk"},
                      {"content", json::Object{{"type", "text"}, {"text", text}}},
                      {"_meta", json::Object{{"olva", std::move(olva)}}}};
}

}  // namespace olva::core::acp
