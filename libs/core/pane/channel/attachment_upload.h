#pragma once
// Streaming a request's file attachments into the pane before the request itself, on the one
// connection opened for that request: each file goes as `Begin`, chunks of at most 256 KiB and
// `Finish` with its SHA-256, and its attachment is replaced by the pane's record of its copy.

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "base/async/runtime.h"
#include "core/pane/channel/link.h"
#include "core/pane/protocol/request.h"

namespace olva::core::pane {

/// The most bytes one chunk carries (its base64 text is at most 349,528 characters).
inline constexpr std::size_t kAttachmentChunkBytes = 262144;

/// The path's last component (invalid sequences replaced), else the whole path.
std::string attachment_label(const std::filesystem::path& path);

/// Why the file cannot be attached: a folder, or a link; none for anything else.
std::optional<std::string> check_attachable_file(const std::filesystem::path& path, const struct stat& metadata);

/// Whether the request is a prompt (`prompt`, `send_now`, `btw_prompt`) naming a file.
bool carries_file_attachments(const protocol::Request& request);

/// One upload step: the pane's answer, an `error` answer as `said`, the end of the stream as `closed`.
base::async::Task<std::expected<protocol::Response, PaneSessionError>> await_upload_answer(
    LinkConnection& connection, const protocol::Request& request);

/// Uploads every file the request names, in list order, and gives the request with each file
/// attachment replaced by the pane's; any other request comes back untouched, nothing written.
base::async::Task<std::expected<protocol::Request, PaneSessionError>> upload_attachments(LinkConnection& connection,
                                                                                         protocol::Request request);

}  // namespace olva::core::pane
