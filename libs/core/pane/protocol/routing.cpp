/*
 * Decides who answers a request from its type, the pane kind and, for uploads, whether the
 * connection already watches. `route_request` first settles what the connection answers or turns
 * away itself, then asks `handler_refusal` about the rest, so the order of the checks is part of
 * the result. `handler_refusal` also gives an answer for requests that belong to the connection,
 * in case one reaches a handler. Two separate checks compare folders for "files_at" and "repoint".
 * Nothing here keeps state.
 */
#include "core/pane/protocol/routing.h"

namespace olva::core::pane::protocol {

namespace {

using K = PaneKind;
namespace r = request;

// True when the request holds one of the listed types. `std::holds_alternative` compiles only if
// the type occurs exactly once in the union, so a misspelt or removed request fails at build time.
template <class... T>
bool is(const Request& q) {
  return (std::holds_alternative<T>(q) || ...);
}

// The files pane's own requests (the files group of the union), "files_at" included.
bool is_files_request(const Request& q) {
  // A files request left out of this list would count as conversation work in `handler_refusal`: a
  // chat would take it and a files pane would refuse it.
  return is<r::SyncFile, r::PreviewFile, r::PreviewNoteLink, r::LoadFilePreview, r::ReadFileDownload, r::WriteFile,
            r::PlaceFile, r::ImportFile, r::ReferenceImage, r::CreateEntry, r::RenameEntry, r::CopyEntry,
            r::ArchiveEntry, r::EncryptEntry, r::ReadEncrypted, r::DecryptEntry, r::DeleteEntry, r::ReadTrash,
            r::RestoreEntry, r::RunFile, r::NavigateFiles, r::CompleteFilesPath, r::BrowseFiles, r::FilesAt,
            r::ToggleDirectory, r::SetAllDirectoriesExpanded, r::SelectFile, r::RevealFile, r::ResolveFileLink,
            r::ResolveEmbed, r::ReadFileEmbed, r::ClearFileSelection, r::ReadFilesGit, r::SearchFiles,
            r::InstallFileSearch, r::ShowHiddenFiles>(q);
}

}  // namespace

// A chat gets an empty view, so `handler_refusal` deals with chat before it comes here. The views
// point at string literals and stay valid after the call.
std::string_view no_agent_text(PaneKind kind) {
  switch (kind) {
    case K::browser: return "this pane is a browser -- there is no agent here to talk to";
    case K::files: return "this pane is files -- there is no agent here to talk to";
    case K::machine: return "this pane is a machine monitor -- it only watches";
    case K::mirror: return "this pane is a remote wexel -- it only watches, for now";
    case K::chat: break;
    // No pane server is of these kinds.
    case K::new_chat:
    case K::remote_desktop:
    case K::terminal: break;
  }
  return {};
}

Route route_request(PaneKind kind, const Request& q, bool watching) {
  auto at_connection = [](bool accepted, std::string_view refusal) {
    return accepted ? Route{Route::To::connection, {}} : Route{Route::To::refused, refusal};
  };
  // Settled before the kind is looked at. SyncFile is not among them, because a files pane's
  // handler takes it.
  if (is<r::ResourceHealth, r::ReadPresence, r::WatchPresence, r::PublishPresence, r::Watch, r::ResolveFileLink>(q))
    return {Route::To::connection, {}};
  if (is<r::PreviewFile, r::PreviewNoteLink, r::LoadFilePreview>(q))
    return at_connection(kind == K::files, "Previews require a files pane");
  if (is<r::PreviewContent>(q)) return at_connection(kind == K::chat, "Content previews require a chat pane");
  if (is<r::AppControl>(q)) return at_connection(kind == K::chat, "App controls require a conversation pane");
  if (is<r::BrowserControl>(q)) return at_connection(kind == K::browser, "Browser tools require a browser pane");
  if (is<r::UploadAttachment>(q)) {
    // Only a chat cares about `watching`: the same upload goes to the connection when it is false,
    // and a files pane accepts it either way.
    if (kind == K::chat && watching) return {Route::To::refused, "Use a separate connection to upload attachments"};
    return at_connection(kind == K::chat || kind == K::files, "Files go to a conversation or a files pane");
  }
  // An empty optional means the handler takes the request; a text becomes the refusal as it
  // stands.
  if (auto refusal = handler_refusal(kind, q)) return {Route::To::refused, *refusal};
  return {Route::To::handler, {}};
}

std::optional<std::string_view> handler_refusal(PaneKind kind, const Request& q) {
  const bool chat = kind == K::chat;
  if (is<r::Notes>(q)) {
    if (kind == K::files) return std::nullopt;
    return chat ? "this pane is a chat, not files" : "Notes require a files pane";
  }
  if (is<r::Bookmark>(q)) {
    if (chat) return std::nullopt;
    return "This operation belongs to a chat pane";
  }
  if (is<r::Sharing>(q)) {
    if (kind == K::machine || kind == K::mirror) return "Share a chat, a file or a browser pane";
    return std::nullopt;
  }
  // The three preview types and SyncFile are turned away here only on other kinds. On a files pane
  // they fall through to the files group below and are accepted.
  if (is<r::ResourceHealth, r::ReadPresence, r::WatchPresence, r::PublishPresence, r::PreviewContent,
         r::ResolveFileLink>(q) ||
      (kind != K::files && is<r::SyncFile, r::PreviewFile, r::PreviewNoteLink, r::LoadFilePreview>(q)))
    return "This request is handled by the connection";
  if (is<r::UploadAttachment>(q)) {
    if (kind == K::files) return std::nullopt;
    return chat ? "Attachment upload requires its own connection" : "Files go to a conversation or a files pane";
  }
  if (is<r::Describe, r::Quit, r::Watch>(q)) return std::nullopt;
  if (is<r::Navigate, r::Loaded>(q)) {
    if (kind == K::browser) return std::nullopt;
    return chat ? "this pane is a chat, not a browser" : no_agent_text(kind);
  }
  if (is<r::AppControl, r::BrowserControl>(q)) {
    if (chat) return "this pane is a chat, not a browser";
    if (kind == K::browser) return "Browser control must use its own connection";
    return "Browser tools require a browser pane";
  }
  if (is<r::AppPanel>(q)) {
    if (chat || kind == K::browser) return std::nullopt;
    return "Browser tools require a browser pane";
  }
  if (is<r::Nudge>(q)) {
    switch (kind) {
      case K::chat: return "a chat has nothing to re-read";
      case K::browser: return "a browser has nothing to re-read";
      case K::machine: return "a monitor re-reads on its own clock";
      // Of the kinds that have a pane server, files and mirror land here and take the nudge.
      default: return std::nullopt;
    }
  }
  if (is_files_request(q)) {
    if (kind == K::files) return std::nullopt;
    return chat ? "this pane is a chat, not files" : no_agent_text(kind);
  }
  // The conversation and agent group; a files pane also takes "repoint".
  if (chat || (kind == K::files && is<r::Repoint>(q))) return std::nullopt;
  return no_agent_text(kind);
}

FilesAtDecision decide_files_at(const request::FilesAt& at, std::string_view current_root) {
  using A = FilesAtDecision::Action;
  // The inner request is held by pointer, so each look at it below tests for null first.
  const Request* inner = at.request.get();
  const bool nested = inner && std::holds_alternative<r::FilesAt>(*inner);
  if (at.root == current_root) {
    if (nested) return {A::refuse, "Nested files commands are not supported"};
    return {A::carry_out, {}};
  }
  // After a root change the inner type decides. With `at.root` "/r" and a current root of
  // "/other", "navigate_files" still runs, from "/r", while "toggle_directory" is dropped without
  // an error text.
  if (inner && std::holds_alternative<r::NavigateFiles>(*inner)) return {A::navigate_from_root, {}};
  if (inner && is<r::BrowseFiles, r::ToggleDirectory, r::SetAllDirectoriesExpanded, r::RevealFile>(*inner))
    return {A::drop, {}};
  // The rest, such as "select_file", names something chosen under the old root, so it is refused
  // instead of being applied to the new one. A nested "files_at" gets this text too, since nesting
  // is reported only when the roots agree.
  return {A::refuse, "The folder changed. Try again in the current folder."};
}

// Plain text comparison, so "/r/" and "/r" count as different folders.
std::optional<std::string_view> files_repoint_refusal(std::string_view folder, std::string_view current_root) {
  if (folder == current_root) return std::nullopt;
  return "The open folder changed. Choose it again.";
}

}  // namespace olva::core::pane::protocol
