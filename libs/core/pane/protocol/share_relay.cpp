/*
 * Decides what becomes of a share reader's request and prepares it for the pane. A parsed request
 * first gets a verdict, then has its identity fields overwritten in place, and is then encoded as
 * one line. The verdict neither stamps nor encodes, so a caller that forwards must stamp before it
 * encodes. The functions keep no state between calls.
 */
#include "core/pane/protocol/share_relay.h"

#include "core/pane/protocol/request_lines.h"

namespace olva::core::pane::protocol {

ShareVerdict share_verdict(SharedKind kind, ShareAccess access, const Request& q) {
  namespace r = request;
  // These five pass for any kind and any access, so they are tested before the kind is looked at.
  if (std::holds_alternative<r::ReadPresence>(q) || std::holds_alternative<r::WatchPresence>(q) ||
      std::holds_alternative<r::PublishPresence>(q) || std::holds_alternative<r::Watch>(q) ||
      std::holds_alternative<r::Describe>(q))
    return ShareVerdict::forward;
  const bool write = access == ShareAccess::write;
  switch (kind) {
    case SharedKind::conversation:
      if (std::holds_alternative<r::Older>(q) || std::holds_alternative<r::Find>(q)) return ShareVerdict::forward;
      if (std::holds_alternative<r::UploadAttachment>(q) && write) return ShareVerdict::forward;
      break;
    case SharedKind::browser:
      if (std::holds_alternative<r::Navigate>(q) && write) return ShareVerdict::forward;
      if (std::holds_alternative<r::Loaded>(q)) return ShareVerdict::answer_ok;
      break;
    case SharedKind::file: break;
  }
  // Refusal is the default: a prompt, for instance, ends up here even with write access.
  return ShareVerdict::refuse;
}

void stamp_reader_identity(Request& q, const MessageAuthor& author, const PresenceIdentity& identity) {
  std::visit(
      [&]<class A>(A& a) {
        // Types not named in this chain pass through unchanged, and the compiler does not point
        // them out. A new request that carries an author needs its own entry.
        if constexpr (std::is_same_v<A, request::Prompt> || std::is_same_v<A, request::SendNow> ||
                      std::is_same_v<A, request::BtwPrompt> || std::is_same_v<A, request::EditQueued> ||
                      std::is_same_v<A, request::Rewind>) {
          a.author = author;
        } else if constexpr (std::is_same_v<A, request::PublishPresence>) {
          a.identity = identity;
        } else if constexpr (std::is_same_v<A, request::AppPanel>) {
          if (auto* d = std::get_if<app_panel::Deliver>(&a.request)) d->author = author;
          if (auto* s = std::get_if<app_panel::Submit>(&a.request)) s->author = author;
        } else if constexpr (std::is_same_v<A, request::FilesAt>) {
          // Recursion reaches a request nested at any depth; a null one is skipped.
          if (a.request) stamp_reader_identity(*a.request, author, identity);
        }
      },
      q);
}

std::string forward_request_line(const Request& request) {
  auto line = write_request_line(request);
  return line ? std::move(*line) : std::string("\n");
}

std::string bad_request_text(std::string_view reader_error) { return "bad request: " + std::string(reader_error); }

}  // namespace olva::core::pane::protocol
