#pragma once
// The preview of one file of a files pane, and its builder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "core/pane/protocol/records.h"

namespace olva::core::pane::protocol {

/// An Office Open XML document kind.
enum class OfficeFormat { docx, pptx };
OLVA_JSON_ENUM(OfficeFormat, "docx", "pptx")

namespace media {
struct Image {};
OLVA_JSON_RECORD(Image)
struct Pdf {};
OLVA_JSON_RECORD(Pdf)
struct Audio {};
OLVA_JSON_RECORD(Audio)
struct Video {};
OLVA_JSON_RECORD(Video)
struct Office {
  OfficeFormat format = OfficeFormat::docx;
};
OLVA_JSON_RECORD(Office, format)
}  // namespace media

/// What a "fetch" body holds.
struct Media : std::variant<media::Image, media::Pdf, media::Audio, media::Video, media::Office> {
  using variant::variant;
};
OLVA_JSON_UNION_NAMES(Media, json::externally_tagged(), "image", "pdf", "audio", "video", "office")

/// One sheet of a workbook preview.
struct WorkbookSheet {
  std::string name;
  std::vector<std::vector<std::string>> rows;
  std::uint32_t row_offset = 0;
  std::uint32_t column_offset = 0;
  bool truncated = false;
  std::optional<std::string> error;
};
OLVA_JSON_RECORD(WorkbookSheet, name, rows, row_offset, column_offset, truncated, error)

namespace file_body {
struct Markdown {
  std::string text;
};
OLVA_JSON_RECORD(Markdown, text)
struct Html {
  std::string text;
};
OLVA_JSON_RECORD(Html, text)
struct Text {
  std::string text;
};
OLVA_JSON_RECORD(Text, text)
struct Image {
  std::string mime;
  std::string data;
};
OLVA_JSON_RECORD(Image, mime, data)
struct Pdf {
  std::string data;
  std::optional<std::string> notice;
};
OLVA_JSON_RECORD(Pdf, data, notice)
struct Office {
  OfficeFormat format = OfficeFormat::docx;
  std::string data;
};
OLVA_JSON_RECORD(Office, format, data)
struct Audio {
  std::string mime;
  std::string data;
};
OLVA_JSON_RECORD(Audio, mime, data)
struct Video {
  std::string mime;
  std::string data;
};
OLVA_JSON_RECORD(Video, mime, data)
struct Fetch {
  Media media;
  std::string mime;
  std::string revision;
};
OLVA_JSON_RECORD(Fetch, media, mime, revision)
struct Table {
  std::string text;
  std::vector<std::vector<std::string>> rows;
  bool truncated = false;
};
OLVA_JSON_RECORD(Table, text, rows, truncated)
struct Unavailable {
  std::string reason;
};
OLVA_JSON_RECORD(Unavailable, reason)
struct Deferred {};
OLVA_JSON_RECORD(Deferred)
struct Workbook {
  std::vector<WorkbookSheet> sheets;
  bool truncated = false;
};
OLVA_JSON_RECORD(Workbook, sheets, truncated)
}  // namespace file_body

/// How a previewed file is shown.
struct FileBody
    : std::variant<file_body::Markdown, file_body::Html, file_body::Text, file_body::Image, file_body::Pdf,
                   file_body::Office, file_body::Audio, file_body::Video, file_body::Fetch, file_body::Table,
                   file_body::Unavailable, file_body::Deferred, file_body::Workbook> {
  using variant::variant;
};
OLVA_JSON_UNION(FileBody, json::internally_tagged("kind"))

/// The preview of one file.
struct FilePreview {
  std::string path;
  std::string name;
  std::optional<std::string> external_target;
  std::uint64_t size = 0;
  FileBody body = file_body::Deferred{};
};
OLVA_JSON_RECORD(FilePreview, path, name, external_target, size, body)

/// Builds the preview of the file `path` (as the listing names it: `entry_path`) of a files pane
/// whose root is `root`; `full` asks for the full preview of a large file. Files that cannot be
/// shown give an "unavailable" body; only a file that cannot be opened or read fails.
base::Result<FilePreview> build_file_preview(const std::filesystem::path& path, std::string entry_path,
                                             const std::filesystem::path& root, bool full);

/// The media type sniffed from a file's leading bytes, then its lower-cased extension.
std::string sniff_mime(std::string_view head, std::string_view extension);

/// The body of a file's bytes by its lower-cased extension and sniffed mime type: media as base64,
/// Office documents, the fixed reasons of archives and other unpreviewable kinds, binary content,
/// then Markdown, HTML, a table or plain text.
FileBody preview_bytes(std::string_view ext, const std::string& mime, std::string bytes);

/// The "table" body of delimited text (`tab_separated` for tsv and tab files).
file_body::Table build_table(std::string text, bool tab_separated);

/// The "workbook" body of an xlsx/xlsm file's bytes.
file_body::Workbook build_workbook(std::string_view bytes);

}  // namespace olva::core::pane::protocol
