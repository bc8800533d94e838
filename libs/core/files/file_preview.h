#pragma once
// The builder of the preview of one file of a files pane: which body a file gets, read from its
// name and leading bytes, and the bodies of tables and workbooks.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/pane/protocol/preview_records.h"

namespace olva::core::files {

/// Builds the preview of the file `path` (as the listing names it: `entry_path`) of a files pane
/// whose root is `root`; `full` asks for the full preview of a large file. Files that cannot be
/// shown give an "unavailable" body; only a file that cannot be opened or read fails.
base::Result<pane::protocol::FilePreview> build_file_preview(const std::filesystem::path& path, std::string entry_path,
                                                           const std::filesystem::path& root, bool full);

/// The media type sniffed from a file's leading bytes, then its lower-cased extension.
std::string sniff_mime(std::string_view head, std::string_view extension);

/// The body of a file's bytes by its lower-cased extension and sniffed mime type: media as base64,
/// Office documents, the fixed reasons of archives and other unpreviewable kinds, binary content,
/// then Markdown, HTML, a table or plain text.
pane::protocol::FileBody preview_bytes(std::string_view ext, const std::string& mime, std::string bytes);

/// The "table" body of delimited text (`tab_separated` for tsv and tab files).
pane::protocol::file_body::Table build_table(std::string text, bool tab_separated);

/// The "workbook" body of an xlsx/xlsm file's bytes.
pane::protocol::file_body::Workbook build_workbook(std::string_view bytes);

}  // namespace olva::core::files
