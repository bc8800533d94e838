#pragma once
// Bringing a prompt's files to an agent on another machine: each file is piped through its own
// `ssh` into a private copy folder there (".olva-attachments/<copy id>/<name>"), and its
// attachment then names the copy's absolute path on that machine.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/runtime.h"
#include "base/result.h"
#include "core/pane/protocol/records.h"

namespace olva::core::acp {

/// The copy's file name: "[attached #<n>, <rest>]" reduced to its rest, the part after the last
/// "/" or "\", no control characters, at most 180 bytes; "attachment" when that leaves "", "." or "..".
std::string remote_attachment_name(std::string_view name);

/// The script that stores its standard input as the copy, checks the byte count and prints the
/// copy's absolute path; on any failure it removes what it made.
std::string remote_upload_script(const std::optional<std::string>& folder, std::string_view copy_id,
                                 std::string_view name, std::uint64_t size);

/// "exec /bin/sh -c '<script>'", each single quote inside written as '\''.
std::string remote_shell_command(std::string_view script);

/// Copies every file attachment to `destination` (under `folder`, else the remote home), one `ssh`
/// after the other; the list with each file's path replaced by its copy's, or why it failed.
base::async::Task<base::Result<std::vector<pane::protocol::Attachment>>> copy_attachments_to_remote(
    std::vector<pane::protocol::Attachment> attachments, std::string destination, std::optional<std::string> folder);

}  // namespace olva::core::acp
