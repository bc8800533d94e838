#pragma once
// The request side of the share relay: what a share's reader may send on to the pane, and the line
// that goes on. The reader's identity is stamped by the relay, never taken from what the reader
// claims.

#include <string>
#include <string_view>

#include "core/pane/protocol/request.h"

namespace olva::core::pane::protocol {

/// What a share serves.
enum class SharedKind { conversation, browser, file };

/// What the relay does with one request of a reader.
enum class ShareVerdict {
  forward,    // re-encode it and send it to the pane
  answer_ok,  // answer "ok" itself ("loaded" on a shared browser)
  refuse,     // answer it itself with an error that says why
};

/// The share's allow-list for a reader with `access`.
ShareVerdict share_verdict(SharedKind kind, ShareAccess access, const Request& request);

/// Replaces every author and presence identity a reader's request carries by the reader's own:
/// the authors of messages and panel submissions, the identity of "publish_presence", nested
/// requests of "files_at" included.
void stamp_reader_identity(Request& request, const MessageAuthor& author, const PresenceIdentity& identity);

/// The line the relay sends to the pane for a forwarded request: the re-encoded request and "\n",
/// or an empty line ("\n") when it cannot be encoded.
std::string forward_request_line(const Request& request);

/// The relay's answer to a reader's line that does not read: "bad request: " and the reader's text.
std::string bad_request_text(std::string_view reader_error);

}  // namespace olva::core::pane::protocol
