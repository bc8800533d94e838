#pragma once
// Sharing and bookmarking a chat: both work on its saved conversation, the history file
// `<history folder>/<conversation id>.jsonl`. The pane's request handler answers a share request
// with the chat's share subject, lists the chat's existing shares when a client attaches, and
// answers a bookmark request with a bookmark of the saved conversation.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/conversation/conversation_host.h"
#include "core/pane/protocol/pane_records.h"
#include "core/pane/tasks/share_host.h"

namespace olva::core::pane {

/// A chat's share subject, with the conversation and history folder the share then records.
struct ChatShare {
  ShareSubject subject;
  std::string conversation_id;
  std::filesystem::path history_folder;
};

/// The subject "chat\n<history folder>\n<conversation id>" titled by `label`.
ChatShare chat_share_subject(std::string conversation_id, std::string label, std::filesystem::path history_folder);

/// The ids of this machine's shares of that conversation in that folder, in their order; the
/// failure to read them as its message. Folders are compared part by part, so a doubled or
/// trailing separator does not tell two apart.
base::Result<std::vector<std::string>> shares_of_chat(const std::vector<Hosted>& shares,
                                                      const std::string& conversation_id,
                                                      const std::filesystem::path& history_folder);
base::Result<std::vector<std::string>> shares_of_chat(const std::string& conversation_id,
                                                      const std::filesystem::path& history_folder);

/// A bookmark of the saved conversation `<folder>/<id>.jsonl`, titled by `title` or the
/// conversation's own title: "The saved conversation could not be found" when its summary does
/// not read.
base::Result<protocol::Bookmark> saved_conversation_bookmark(const std::filesystem::path& folder,
                                                            const std::string& conversation_id,
                                                            std::optional<std::string> title);

/// Saves the chat into `folder` ("Could not save this chat: <why>"), then bookmarks it there.
base::Result<protocol::Bookmark> bookmark_this_chat(conversation::ConversationHost& host, const std::string& folder,
                                                   std::optional<std::string> title);

}  // namespace olva::core::pane
