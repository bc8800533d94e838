/*
 * Ties a chat to its shares and bookmarks through one identity, the pair of conversation id and
 * history folder. chat_share_subject writes that pair into a chat target, and shares_of_chat later
 * matches hosted shares by reading it back. Bookmarking reads the saved history file, so
 * bookmark_this_chat has to save first and passes on the id that saving returned.
 */
#include "core/pane/server/chat_sharing.h"

#include "base/text.h"
#include "core/conversation/history_search.h"

namespace olva::core::pane {

namespace {

/// The parts of a path after its root, less the empty ones a doubled or trailing separator makes
/// and the "." ones.
std::vector<std::string> path_parts(const std::filesystem::path& path) {
  // The root stays as the first part, so "/a/b" and "a/b" differ. For example "/a//b/./c/" gives
  // "/", "a", "b", "c". This works on the text alone: ".." parts are kept and links are not
  // followed.
  std::vector<std::string> parts;
  if (path.has_root_path()) parts.push_back(path.root_path().string());
  for (const auto& part : path.relative_path()) {
    const auto text = part.string();
    if (!text.empty() && text != ".") parts.push_back(text);
  }
  return parts;
}

}  // namespace

ChatShare chat_share_subject(std::string conversation_id, std::string label, std::filesystem::path history_folder) {
  ChatShare share;
  const std::string folder = base::valid_utf8(history_folder.string());
  // The id is copied into the key and the target before it is moved into the share below; moving
  // it earlier would leave them without it.
  share.subject.key = "chat\n" + folder + "\n" + conversation_id;
  share.subject.subject = protocol::Subject{protocol::SubjectKind::chat, share.subject.key, std::move(label)};
  share.subject.target = target::Chat{conversation_id, folder};
  share.conversation_id = std::move(conversation_id);
  share.history_folder = std::move(history_folder);
  return share;
}

base::Result<std::vector<std::string>> shares_of_chat(const std::vector<Hosted>& shares,
                                                      const std::string& conversation_id,
                                                      const std::filesystem::path& history_folder) {
  const auto wanted = path_parts(history_folder);
  std::vector<std::string> ids;
  for (const auto& share : shares) {
    const auto* chat = std::get_if<target::Chat>(&share.target);
    // Shares of other kinds give a null pointer here and are skipped. A chat without shares gives
    // an empty list, not an error.
    if (chat && chat->conversation == conversation_id && path_parts(chat->history) == wanted)
      ids.push_back(share.publisher.id);
  }
  return ids;
}

base::Result<std::vector<std::string>> shares_of_chat(const std::string& conversation_id,
                                                      const std::filesystem::path& history_folder) {
  return shares_of_chat(OLVA_TRY(load_hosted_shares()), conversation_id, history_folder);
}

base::Result<protocol::Bookmark> saved_conversation_bookmark(const std::filesystem::path& folder,
                                                            const std::string& conversation_id,
                                                            std::optional<std::string> title) {
  auto summary = conversation::read_entry_summary(conversation::named_jsonl_path(folder, conversation_id));
  if (!summary) return base::fail(base::ErrorKind::not_found, "The saved conversation could not be found");
  protocol::Bookmark bookmark;
  // A given title wins even when it is empty; the conversation's own title is used only when none
  // was given.
  bookmark.title = title ? std::move(*title) : summary->title.value_or("");
  bookmark.detail = summary->cwd;
  bookmark.target = base::json::Object{{"kind", "chat"},
                                       {"conversation", conversation_id},
                                       {"history", base::valid_utf8(folder.string())}};
  return bookmark;
}

base::Result<protocol::Bookmark> bookmark_this_chat(conversation::ConversationHost& host, const std::string& folder,
                                                   std::optional<std::string> title) {
  auto id = conversation::keep_history_in_folder(host, folder);
  if (!id) return base::fail(id.error().kind, "Could not save this chat: " + id.error().message);
  return saved_conversation_bookmark(folder, *id, std::move(title));
}

}  // namespace olva::core::pane
