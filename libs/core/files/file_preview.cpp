/*
 * Turns one file on disk into a preview record. build_file_preview resolves the path, compares it
 * with the pane's root, takes a shared lock, then reads the size and the first 16 bytes, from
 * which sniff_mime and the extension settle the kind. Media, docx and pptx inside the root end
 * there as a Fetch or Deferred body without their content being read. Other files pass a size
 * limit, are read whole and go to preview_bytes. The lock lasts until the OpenFile leaves scope,
 * so size, head and content are taken under one lock.
 */
#include "core/files/file_preview.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include "base/text.h"
#include "crypto/encoding.h"

namespace olva::core::files {

using pane::protocol::FilePreview;
using pane::protocol::Media;
using pane::protocol::OfficeFormat;
namespace file_body = pane::protocol::file_body;
namespace media = pane::protocol::media;

namespace {

namespace fs = std::filesystem;
namespace fb = file_body;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kDeferAbove = 5 * kMiB;

bool has_ext(std::string_view ext, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), ext) != set.end();
}

bool is_office(std::string_view e) {
  return has_ext(e, {"xlsx", "xlsm", "xlsb", "docx", "pptx", "xls", "ods", "doc", "odt", "rtf", "ppt", "odp"});
}
bool is_table(std::string_view e) { return has_ext(e, {"csv", "tsv", "tab"}); }

std::string base64(std::string_view bytes) {
  return crypto::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), true);
}

// The cast to unsigned char matters: a byte such as 0xE9 is negative in a signed char, and
// std::tolower is undefined for negative values other than EOF.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A file descriptor that is unlocked and closed on every way out.
struct OpenFile {
  // -1 means nothing is open. `locked` is set once flock has succeeded, so a return between open
  // and lock closes without unlocking.
  int fd = -1;
  bool locked = false;
  ~OpenFile() {
    if (locked) ::flock(fd, LOCK_UN);
    if (fd >= 0) ::close(fd);
  }
};

base::Error file_error(const fs::path& p, std::string_view what, int err) {
  return base::Error{base::ErrorKind::io, "Could not " + std::string(what) + " " + p.string() + ": " + std::strerror(err),
                     err};
}

// Compares whole path components, so "/a/bc" is not under "/a/b" as a plain prefix test would say.
// Links and ".." are not resolved here, so both paths must already be canonical. The root counts
// as under itself.
bool under(const fs::path& file, const fs::path& root) {
  auto f = file.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++f) {
    if (r->empty()) continue;  // a trailing separator
    if (f == file.end() || *f != *r) return false;
  }
  return true;
}

}  // namespace

// Content wins over name: PNG bytes called pic.dat give image/png, and the extension is consulted
// when no signature matches. It is compared exactly, so it must be lower-case and without its dot.
// `at` checks the length first, so a short or empty head falls through.
std::string sniff_mime(std::string_view h, std::string_view ext) {
  auto at = [&](std::size_t off, std::string_view s) { return h.size() >= off + s.size() && h.substr(off, s.size()) == s; };
  if (at(0, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (at(0, "\xff\xd8\xff")) return "image/jpeg";
  if (at(0, "GIF87a") || at(0, "GIF89a")) return "image/gif";
  if (at(0, "RIFF") && at(8, "WEBP")) return "image/webp";
  if (at(4, "ftypheic")) return "image/heic";
  if (at(0, "%PDF-")) return "application/pdf";
  if (at(0, "BM")) return "image/bmp";
  // The explicit length keeps the NUL bytes. Without it the view would end at the first NUL, here
  // empty, and an empty signature matches any head.
  if (at(0, std::string_view("\0\0\1\0", 4))) return "image/x-icon";
  if (at(0, std::string_view("II*\0", 4)) || at(0, std::string_view("MM\0*", 4))) return "image/tiff";
  if (at(4, "ftypavif") || at(4, "ftypavis")) return "image/avif";
  struct Ext {
    std::string_view ext, mime;
  } static constexpr kByExt[] = {
      {"opus", "audio/ogg"}, {"ogg", "audio/ogg"},   {"oga", "audio/ogg"},        {"flac", "audio/flac"},
      {"aiff", "audio/aiff"}, {"aif", "audio/aiff"}, {"mp3", "audio/mpeg"},       {"m4a", "audio/mp4"},
      {"aac", "audio/aac"},  {"wav", "audio/wav"},   {"webm", "video/webm"},      {"mp4", "video/mp4"},
      {"m4v", "video/mp4"},  {"mov", "video/quicktime"}, {"ogv", "video/ogg"},    {"3gp", "video/3gpp"},
      {"svg", "image/svg+xml"},
  };
  for (const auto& e : kByExt)
    if (e.ext == ext) return std::string(e.mime);
  return "application/octet-stream";
}

fb::Table build_table(std::string text, bool tab_separated) {
  char delim = '\t';
  if (!tab_separated) {
    // The first line decides: comma, unless tabs or semicolons outside quotes are more frequent.
    std::size_t tabs = 0, semis = 0, commas = 0;
    bool quoted = false;
    for (char c : text) {
      if (c == '"') quoted = !quoted;
      else if (!quoted && c == '\n') break;
      else if (!quoted && c == '\t') ++tabs;
      else if (!quoted && c == ';') ++semis;
      else if (!quoted && c == ',') ++commas;
    }
    delim = ',';
    // Ties go to the comma, and between tabs and semicolons to the semicolon. "a;b;c" has 2
    // semicolons against 0 commas and splits at ';', while "a,b;c" has one of each and splits at
    // ','.
    if (tabs > commas || semis > commas) delim = tabs > semis ? '\t' : ';';
  }
  fb::Table t;
  std::vector<std::string> record;
  std::string cell;
  bool quoted = false, any = false;
  auto end_cell = [&] {
    record.push_back(std::move(cell));
    cell.clear();
  };
  // The pending cell is closed first, since no delimiter follows a record's last cell. The final
  // clear serves both branches: a dropped record is still full, and a moved-from one has no
  // guaranteed content.
  auto end_record = [&] {
    end_cell();
    if (t.rows.size() >= 500) {
      t.truncated = true;
    } else {
      if (record.size() > 100) {
        record.resize(100);
        t.truncated = true;
      }
      t.rows.push_back(std::move(record));
    }
    record.clear();
    any = false;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') cell += '"', ++i;
      else if (c == '"') quoted = false;
      else cell += c;
      continue;
    }
    // Set even for a line end, which end_record then resets. So "a,b\n" and "a,b" both give one
    // row, while a blank line in between gives a row with one empty cell.
    any = true;
    if (c == '"') quoted = true;
    else if (c == delim) end_cell();
    else if (c == '\n') end_record();
    else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    else cell += c;
  }
  if (any || !cell.empty() || !record.empty()) end_record();
  t.text = std::move(text);
  return t;
}

// The sniffed type outranks the extension, so PNG bytes named x.csv give an image. Archives and
// the other named kinds are tested before the binary check, which would otherwise answer for them
// with its general reason.
pane::protocol::FileBody preview_bytes(std::string_view ext, const std::string& mime, std::string bytes) {
  const bool image = mime.starts_with("image/"), pdf = mime == "application/pdf", audio = mime.starts_with("audio/"),
             video = mime.starts_with("video/");
  const bool word_or_slides = ext == "docx" || ext == "pptx";
  if (image) return fb::Image{mime, base64(bytes)};
  if (pdf) return fb::Pdf{base64(bytes), std::nullopt};
  if (audio) return fb::Audio{mime, base64(bytes)};
  if (video) return fb::Video{mime, base64(bytes)};
  if (word_or_slides) return fb::Office{ext == "docx" ? OfficeFormat::docx : OfficeFormat::pptx, base64(bytes)};
  if (ext == "xlsx" || ext == "xlsm") return build_workbook(bytes);
  if (has_ext(ext, {"xlsb", "xls", "ods"}))
    return fb::Unavailable{"This spreadsheet format cannot be read here. Save it as XLSX or CSV to preview it."};
  if (is_office(ext))
    return fb::Unavailable{"This document cannot be converted to PDF on this machine."};
  if (has_ext(ext, {"gz", "7z", "xz", "zip", "tar", "rar", "bz2", "tgz", "txz", "tbz", "zst", "tbz2"}))
    return fb::Unavailable{"Extract this archive to browse its files."};
  if (has_ext(ext, {"avi", "mkv", "wmv"}))
    return fb::Unavailable{"This video container cannot be previewed here. Convert it to MP4 or WebM to try playback."};
  if (ext == "key")
    return fb::Unavailable{"Presentation preview is not available yet. Export as PDF to read the slides here."};
  if (ext == "pages")
    return fb::Unavailable{"Word processing preview is not available yet. Export as PDF or plain text to read it here."};
  if (ext == "numbers")
    return fb::Unavailable{"Spreadsheet preview is not available yet. Export a sheet as CSV or TSV to view it as a table."};
  // NUL is valid UTF-8 and so needs a test of its own. Empty content passes both tests and becomes
  // an empty body of its kind.
  if (bytes.find('\0') != std::string::npos || !base::is_valid_utf8(bytes))
    return fb::Unavailable{"binary files do not have a text preview"};
  if (has_ext(ext, {"md", "mdown", "markdown"})) return fb::Markdown{std::move(bytes)};
  if (has_ext(ext, {"htm", "html", "xhtml"})) return fb::Html{std::move(bytes)};
  if (is_table(ext)) return build_table(std::move(bytes), ext != "csv");
  return fb::Text{std::move(bytes)};
}

base::Result<FilePreview> build_file_preview(const fs::path& path, std::string entry_path, const fs::path& root,
                                             bool full) {
  FilePreview p;
  p.path = std::move(entry_path);
  p.name = path.filename().string();
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return std::unexpected(file_error(path, "open", ec.value()));
  // Both paths are resolved, so a link inside the root is judged by its target. A root that cannot
  // be resolved is no error: the file then counts as outside.
  fs::path real_root = fs::canonical(root, ec);
  const bool inside = !ec && under(resolved, real_root);
  if (!inside) p.external_target = resolved.string();

  OpenFile f;
  f.fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return std::unexpected(file_error(path, "open", errno));
  // Read under a shared lock, never waiting for a writer that holds it.
  if (::flock(f.fd, LOCK_SH | LOCK_NB) != 0) {
    // flock is advisory and notices just those programs that take it too. A lock held elsewhere is
    // reported as busy, other failures as io errors.
    if (errno == EWOULDBLOCK)
      return base::fail(base::ErrorKind::busy, p.name + " could not be read while another program is using it");
    return std::unexpected(file_error(path, "lock", errno));
  }
  f.locked = true;
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return std::unexpected(file_error(path, "read", errno));
  p.size = static_cast<std::uint64_t>(st.st_size);

  // The extension comes from the link's target, not from the listed name, and is the last one:
  // "a.tar.gz" gives "gz".
  std::string ext = lower(resolved.extension().string());
  if (!ext.empty()) ext.erase(0, 1);
  // The furthest signature ends at byte 12 ("WEBP" at offset 8), so 16 bytes are enough. A smaller
  // file gives a shorter view through hn.
  char head[16];
  ssize_t hn = ::pread(f.fd, head, sizeof head, 0);
  if (hn < 0) return std::unexpected(file_error(path, "read", errno));
  std::string mime = sniff_mime(std::string_view(head, static_cast<std::size_t>(hn)), ext);
  const bool image = mime.starts_with("image/"), pdf = mime == "application/pdf", audio = mime.starts_with("audio/"),
             video = mime.starts_with("video/");
  const bool media = image || pdf || audio || video;
  const bool word_or_slides = ext == "docx" || ext == "pptx";

  if (inside && (media || word_or_slides)) {
    if (p.size > kDeferAbove && !full) {
      p.body = fb::Deferred{};
      return p;
    }
    Media m = media::Image{};
    if (pdf) m = media::Pdf{};
    else if (audio) m = media::Audio{};
    else if (video) m = media::Video{};
    else if (word_or_slides) m = media::Office{ext == "docx" ? OfficeFormat::docx : OfficeFormat::pptx};
    // Size, modification time and status-change time, the times in nanoseconds: 2 s and 5 ns
    // become 2000000005. The ctime also moves when a writer puts the old mtime back.
    std::string revision = std::to_string(p.size) + ":" +
                           std::to_string(st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec) + ":" +
                           std::to_string(st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec);
    p.body = fb::Fetch{std::move(m), word_or_slides && !media ? "application/octet-stream" : mime, std::move(revision)};
    return p;
  }

  // Media, docx and pptx that get here lie outside the root. The limit is tested before deferral,
  // so a 33 MiB csv is refused at once instead of being offered as a full preview that would be
  // refused too.
  std::uint64_t limit = 1 * kMiB;
  if (audio || video) limit = 20 * kMiB;
  else if (image || pdf || is_office(ext)) limit = 10 * kMiB;
  else if (is_table(ext)) limit = 32 * kMiB;
  if (p.size > limit) {
    p.body = fb::Unavailable{"larger than the " + std::to_string(limit / kMiB) + " MB preview limit"};
    return p;
  }
  if (p.size > kDeferAbove && !full) {
    p.body = fb::Deferred{};
    return p;
  }
  std::string bytes(static_cast<std::size_t>(p.size), '\0');
  // pread may return less than asked, hence the loop. Zero means the file shrank since fstat, and
  // the resize below then drops the zero filling that was not overwritten.
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::pread(f.fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n < 0) return std::unexpected(file_error(path, "read", errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);

  p.body = preview_bytes(ext, mime, std::move(bytes));
  return p;
}

}  // namespace olva::core::files
