/*
 * Reads marks off prompts and attachments by plain text comparison. mentions_browser_tools works
 * on a lowered copy of the prompt, while the attachment functions share
 * is_context_attachment_name, so counting and dropping agree on which names belong to the system.
 */
#include "core/conversation/prompt_marks.h"

#include <array>
#include <string>

namespace olva::core::conversation {

namespace content = pane::protocol::tool_content;

namespace {

bool token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

constexpr std::array<std::string_view, 5> kBrowserTools{"olva_connect", "olva_context", "olva_machines", "olva_open",
                                                        "olva_login"};

}  // namespace

// The server name may stand anywhere in the text, but a tool name must be a whole word or a whole
// piece between double underscores. "mcp__olva_browser__olva_login" is one token, cut into "mcp",
// "olva_browser" and "olva_login", and the last piece matches; "olva_opened" does not.
bool mentions_browser_tools(std::string_view prompt) {
  std::string text(prompt);
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Without the server's name the answer is no, whatever tools are named, so the word scan is
  // skipped.
  if (text.find("olva-browser") == std::string::npos && text.find("olva_browser") == std::string::npos) return false;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!token_char(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && token_char(text[end])) ++end;
    std::string_view token(text.data() + i, end - i);
    for (;;) {
      const auto cut = token.find("__");
      const auto word = token.substr(0, cut);
      for (auto tool : kBrowserTools)
        if (word == tool) return true;
      // The last piece has no separator after it; it has been compared by now, so the token is
      // done.
      if (cut == std::string_view::npos) break;
      token.remove_prefix(cut + 2);
    }
    i = end;
  }
  return false;
}

bool is_context_attachment_name(std::string_view name) {
  return name == kCommandOutputAttachment || name == kViewingContextAttachment;
}

// The result has one entry per message in the same order, zero included, so an index fits both
// lists.
std::vector<std::uint32_t> user_attachment_counts(const std::vector<std::vector<pane::protocol::Attachment>>& messages) {
  std::vector<std::uint32_t> out;
  out.reserve(messages.size());
  for (const auto& attachments : messages) {
    std::uint32_t n = 0;
    for (const auto& a : attachments) n += is_context_attachment_name(a.name) ? 0 : 1;
    out.push_back(n);
  }
  return out;
}

void drop_context_attachment_names(std::vector<std::string>& names) {
  std::erase_if(names, [](const std::string& n) { return is_context_attachment_name(n); });
}

void drop_context_content(std::vector<pane::protocol::ToolContent>& items) {
  std::erase_if(items, [](const pane::protocol::ToolContent& item) {
    if (const auto* preview = std::get_if<content::Preview>(&item)) return is_context_attachment_name(preview->name);
    if (const auto* link = std::get_if<content::Link>(&item)) return is_context_attachment_name(link->name);
    return false;
  });
}

}  // namespace olva::core::conversation
