/*
 * Moves a staged file into a folder under the first free name, and builds the link text for note
 * attachments. The naming functions each supply a rule from attempt number to name, and one shared
 * loop tries these until a move succeeds. Whether a name is free is decided by the move itself,
 * not by a check beforehand, so a file created in between is not overwritten.
 */
#include "core/files/placing.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>

#include "core/files/copy_entry.h"
#include "core/files/file_preview.h"

namespace olva::core::files {

namespace fs = std::filesystem;

namespace {

using Candidate = std::function<std::string(unsigned)>;

// Tries attempts from first up to 999. A taken name leads to the next one; any other error ends
// the loop at once. Both failure exits delete the staged file, so a caller cannot retry with it.
base::Result<std::string> persist_under(const fs::path& staged, const fs::path& folder, unsigned first,
                                        const Candidate& candidate) {
  std::string first_tried;
  for (unsigned n = first; n < kNameCandidates; ++n) {
    std::string name = candidate(n);
    if (first_tried.empty()) first_tried = name;
    std::error_code ec = persist_without_replacing(staged, folder / name);
    if (!ec) return name;
    if (ec == std::errc::file_exists) continue;
    std::error_code ignored;
    fs::remove(staged, ignored);
    return base::fail(base::ErrorKind::io, "Could not save " + name + ": " + ec.message());
  }
  std::error_code ignored;
  fs::remove(staged, ignored);
  return base::fail(base::ErrorKind::already_exists, "Too many files are already named like " + first_tried);
}

}  // namespace

NameParts split_file_name(std::string_view name, bool leading_dot_is_name) {
  auto dot = name.rfind('.');
  // "a.tar.gz" splits into "a.tar" and ".gz". ".gitignore" is all stem with the flag set, and an
  // empty stem with extension ".gitignore" without it.
  if (dot == std::string_view::npos || (leading_dot_is_name && dot == 0)) return {std::string(name), {}};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

std::error_code persist_without_replacing(const fs::path& staged, const fs::path& target) {
  // The kernel does the existence test and the rename as one step, failing with EEXIST when the
  // target is there.
  if (::syscall(SYS_renameat2, AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  if (err != EXDEV) return {err, std::generic_category()};
  // Another volume: copy into a name created exclusively, then drop the staged file.
  auto copied = copy_entry_tree(staged, target);
  if (!copied) {
    // An error without a system code becomes EIO, because a zero code would read as success to the
    // caller.
    return {copied.error().os_error ? copied.error().os_error : EIO, std::generic_category()};
  }
  // The copy is already in place, so failing to delete the staged file does not turn the result
  // into an error.
  std::error_code ignored;
  fs::remove(staged, ignored);
  return {};
}

base::Result<std::string> persist_under_copy_name(const fs::path& staged, const fs::path& folder,
                                                  const std::string& name, const NameParts& parts) {
  // For "report.pdf" the attempts run "report.pdf", "report copy.pdf", "report copy 2.pdf", up to
  // "report copy 999.pdf".
  return persist_under(staged, folder, 0, [&](unsigned n) {
    if (n == 0) return name;
    if (n == 1) return parts.stem + " copy" + parts.extension;
    return parts.stem + " copy " + std::to_string(n) + parts.extension;
  });
}

base::Result<std::string> persist_under_numbered_name(const fs::path& staged, const fs::path& folder,
                                                      const std::string& name, const NameParts& parts) {
  // The plain name first, then numbers from 1.
  return persist_under(staged, folder, 0, [&](unsigned n) {
    if (n == 0) return name;
    return parts.stem + "-" + std::to_string(n) + parts.extension;
  });
}

std::string sanitize_link_name(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    // Replaces the characters that have a meaning inside a wiki link. Each becomes one '-', so the
    // name never grows.
    if (c == '[' || c == ']' || c == '|' || c == '#' || c == '^' || c < 0x20 || c == 0x7F) {
      out += '-';
    } else if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
      out += '-';  // a C1 control, two bytes in UTF-8
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

base::Result<void> check_attachment_name(std::string_view name) {
  // Must come first: it also catches the empty name, on which front() below would be undefined.
  if (name.find_first_not_of(" \t") == std::string_view::npos)
    return base::fail(base::ErrorKind::invalid_input, "that file has no name to save it under");
  std::string text(name);
  if (name.front() == '.')
    return base::fail(base::ErrorKind::invalid_input, text + " is a hidden file. Rename it and add it again.");
  // Leaves room for numbering: 250 bytes plus "-999" is 254, within the usual 255-byte limit for a
  // file name on Linux.
  if (name.size() > 250)
    return base::fail(base::ErrorKind::invalid_input,
                      text + " has a name too long to save. Rename it shorter and add it again.");
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos || name == "..")
    return base::fail(base::ErrorKind::invalid_input, "that file has no name to save it under");
  return {};
}

base::Result<std::string> save_note_attachment(const fs::path& folder, const std::string& name,
                                               const fs::path& staged) {
  OLVA_TRY(check_attachment_name(name));
  std::string clean = sanitize_link_name(name);
  // The first bytes are read before the move, since the staged path is gone afterwards.
  std::ifstream in(staged, std::ios::binary);
  if (!in) return base::fail(base::ErrorKind::io, "could not read " + clean + ": " + std::generic_category().message(errno));
  char head[16];
  in.read(head, sizeof head);
  std::string extension = fs::path(clean).extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  for (auto& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // gcount gives the bytes really read, so a file shorter than 16 bytes does not expose the unset
  // rest of the buffer.
  std::string mime = sniff_mime(std::string_view(head, static_cast<std::size_t>(in.gcount())), extension);
  auto saved = OLVA_TRY(persist_under_numbered_name(staged, folder, clean, split_file_name(clean, false)));
  bool media = mime.size() > 5 && (mime.starts_with("image/") || mime.starts_with("audio/") || mime.starts_with("video/"));
  // The link uses the name the file ended up with, for example "photo-1.png" when "photo.png" was
  // taken.
  return (media ? "![[" : "[[") + saved + "]]";
}

}  // namespace olva::core::files
