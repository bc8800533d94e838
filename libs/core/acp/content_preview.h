#pragma once
// Previews of attached and returned content (the body shown in the transcript for an image, a
// table, a text, or the reason there is none) and the link that opens a local file in the system.
// A preview that cannot be made is never an error: it is an "unavailable" body with its reason.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/pane/protocol/preview_records.h"

namespace olva::core::acp {

using pane::protocol::FileBody;

/// The longest base64 text decoded (the base64 length of 20 MB).
inline constexpr std::size_t kPreviewBase64Limit = 27'962'028;
inline constexpr std::size_t kPreviewTextLimit = 1'048'576;

/// The body for content given as text or as base64 data, under `name` (an attachment's name or a
/// resource's URI) and an optional declared mime type.
FileBody build_content_preview(std::string_view name, std::optional<std::string_view> mime,
                               std::optional<std::string_view> text, std::optional<std::string_view> base64);
/// The body for a file's bytes of the given mime type.
FileBody preview_body(std::string_view file_name, std::string_view mime, std::string_view bytes);
/// The mime type by the leading bytes, then by the extension; "application/octet-stream" otherwise.
std::string guess_preview_mime(std::string_view file_name, std::string_view bytes);
/// "resource.csv" and the like for mime types whose kind the name must tell; else the name.
std::string preview_file_name(std::string_view file_name, std::string_view mime);
std::size_t preview_size_limit(std::string_view file_name, std::string_view mime);
/// The extension of the last path component, ASCII lower-cased ("" when none).
std::string lowercase_extension(std::string_view path);
/// "olva-file://open?path=<form-encoded path>".
std::string file_open_link(std::string_view path);

}  // namespace olva::core::acp
