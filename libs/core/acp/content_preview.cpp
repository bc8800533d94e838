/*
 * Turns content received as text or base64 into a preview body, or into a body that tells why
 * there is none. The bytes are decoded first, then a type is found from them, the name's extension
 * or, last, the declared mime type. That type may replace the name by a generic one with a telling
 * extension, and type and name together choose the size limit and the kind of preview. The order
 * matters, since each step works on the result of the one before. A separate function makes the
 * link that opens a local file.
 */
#include "core/acp/content_preview.h"

#include <algorithm>
#include <span>

#include "base/text.h"
#include "core/files/file_preview.h"
#include "crypto/encoding.h"

namespace olva::core::acp {

namespace fb = pane::protocol::file_body;

namespace {

constexpr std::size_t kMiB = 1'048'576;

bool has_ext(std::string_view ext, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), ext) != set.end();
}

bool is_media(std::string_view mime) {
  return (mime.size() > 5 && (mime.starts_with("audio/") || mime.starts_with("video/"))) || mime.starts_with("image/") ||
         mime == "application/pdf";
}

/// The path of an absolute URL ("scheme:" then anything), else the name itself.
std::string_view working_name(std::string_view name) {
  auto colon = name.find(':');
  if (colon == std::string_view::npos || colon == 0) return name;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = name[i];
    bool ok = std::isalpha(static_cast<unsigned char>(c)) || (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) ||
                                                                        c == '+' || c == '-' || c == '.'));
    if (!ok) return name;
  }
  std::string_view rest = name.substr(colon + 1);
  if (rest.starts_with("//")) {
    // The search starts after the two slashes, at the host. A URL with a host and no path gives an
    // empty name.
    auto slash = rest.find('/', 2);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  return rest.substr(0, rest.find_first_of("?#"));
}

}  // namespace

std::string lowercase_extension(std::string_view path) {
  auto slash = path.find_last_of('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last == ".." || !base::is_valid_utf8(last)) return {};
  auto dot = last.find_last_of('.');
  // A leading dot alone does not start an extension: ".profile" gives "", while "a.tar.gz" gives
  // "gz".
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext(last.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

std::string guess_preview_mime(std::string_view file_name, std::string_view bytes) {
  return files::sniff_mime(bytes, lowercase_extension(file_name));
}

std::string preview_file_name(std::string_view file_name, std::string_view mime) {
  struct Named {
    std::string_view mime, name;
  } static constexpr kNames[] = {
      {"text/csv", "resource.csv"},
      {"text/tab-separated-values", "resource.tsv"},
      {"text/markdown", "resource.md"},
      {"text/html", "resource.html"},
      {"application/xhtml+xml", "resource.html"},
      {"text/rtf", "resource.rtf"},
      {"application/rtf", "resource.rtf"},
      {"application/msword", "resource.doc"},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "resource.docx"},
      {"application/vnd.oasis.opendocument.text", "resource.odt"},
      {"application/vnd.ms-excel", "resource.xls"},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "resource.xlsx"},
      {"application/vnd.ms-excel.sheet.macroEnabled.12", "resource.xlsm"},
      {"application/vnd.ms-excel.sheet.binary.macroEnabled.12", "resource.xlsb"},
      {"application/vnd.oasis.opendocument.spreadsheet", "resource.ods"},
      {"application/vnd.ms-powerpoint", "resource.ppt"},
      {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "resource.pptx"},
      {"application/vnd.oasis.opendocument.presentation", "resource.odp"},
  };
  // The match is exact, so parameters such as "; charset=utf-8" must be gone by now; the caller
  // strips them from a declared type.
  for (const auto& n : kNames)
    if (n.mime == mime) return std::string(n.name);
  return std::string(file_name);
}

std::size_t preview_size_limit(std::string_view file_name, std::string_view mime) {
  // Mime types are tested before extensions: an image named "x.csv" gets 10 MiB, not the 32 MiB of
  // a table.
  if (mime.size() > 5 && (mime.starts_with("audio/") || mime.starts_with("video/"))) return 20 * kMiB;
  if (mime.starts_with("image/") || mime == "application/pdf") return 10 * kMiB;
  auto ext = lowercase_extension(file_name);
  if (has_ext(ext, {"xlsx", "xlsm", "xlsb", "docx", "pptx", "xls", "ods", "doc", "odt", "rtf", "ppt", "odp"}))
    return 10 * kMiB;
  if (has_ext(ext, {"csv", "tsv", "tab"})) return 32 * kMiB;
  return kMiB;
}

FileBody preview_body(std::string_view file_name, std::string_view mime, std::string_view bytes) {
  // Media go by their mime type whatever the name says; everything else by the name.
  std::string kind_mime = is_media(mime) ? std::string(mime) : std::string("application/octet-stream");
  return files::preview_bytes(lowercase_extension(file_name), kind_mime, std::string(bytes));
}

FileBody build_content_preview(std::string_view name, std::optional<std::string_view> mime,
                               std::optional<std::string_view> text, std::optional<std::string_view> base64) {
  // The encoded length is tested before decoding, so oversized data costs no decoding. It is
  // tested even when text is given too, although the text is then what gets previewed.
  if (base64 && base64->size() > kPreviewBase64Limit) return fb::Unavailable{"larger than the 20 MB preview limit"};
  std::string content;
  if (base64 && !text) {
    auto decoded = crypto::base64_decode(*base64, true);
    if (!decoded) return fb::Unavailable{"This content is not valid base64"};
    content.assign(decoded->begin(), decoded->end());
  } else if (!text) {
    return fb::Unavailable{"This resource contains no preview data"};
  } else {
    // Text is held to 1 MiB whatever its kind, so the larger limits further down matter only for
    // decoded base64.
    if (text->size() > kPreviewTextLimit) return fb::Unavailable{"larger than the 1 MB preview limit"};
    content = std::string(*text);
  }
  std::string_view working = working_name(name);
  std::string type = guess_preview_mime(working, content);
  // The declared type counts only when the bytes and the extension tell nothing. "text/csv;
  // charset=utf-8" is cut to "text/csv". With nothing declared, the view looks into `type` itself,
  // which is why a new string is built before the assignment.
  if (type == "application/octet-stream") {
    std::string_view declared = mime ? *mime : std::string_view(type);
    declared = declared.substr(0, declared.find(';'));
    type = std::string(base::trim_unicode_space(declared));
  }
  // A name without an extension, "/export", of type "text/csv" becomes "resource.csv" here, which
  // raises its limit from 1 MiB to 32 MiB and lets the name tell the kind.
  std::string file_name = preview_file_name(working, type);
  std::size_t limit = preview_size_limit(file_name, type);
  if (content.size() > limit)
    return fb::Unavailable{"larger than the " + std::to_string(limit / kMiB) + " MB preview limit"};
  // These document formats are not rendered here. The test follows the size limit, so one that is
  // too large is unavailable, not deferred. Spreadsheets are not in the list and go on to
  // `preview_body`.
  if (has_ext(lowercase_extension(file_name), {"docx", "pptx", "doc", "odt", "rtf", "ppt", "odp"})) return fb::Deferred{};
  return preview_body(file_name, type, content);
}

std::string file_open_link(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "olva-file://open?path=";
  // Works byte by byte: "/a b/é" becomes "%2Fa+b%2F%C3%A9". The bytes must be unsigned, since the
  // high half of each one indexes the digit table.
  for (unsigned char c : path) {
    if (std::isalnum(c) && c < 0x80) out += static_cast<char>(c);
    else if (c == '*' || c == '-' || c == '.' || c == '_') out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace olva::core::acp
