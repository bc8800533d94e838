/*
 * Tells from a name whether it is an archive and what it unpacks to, and vets archives on both
 * sides of an extraction that is run elsewhere. check_archive_members walks the headers through
 * libarchive before anything is written; check_extracted_tree walks the resulting folder, so what
 * reached the disk is judged as well as what the headers promised. The functions share no state,
 * and foreign text is made valid UTF-8 before it goes into a message.
 */
#include "core/files/archives.h"

#include <archive.h>
#include <archive_entry.h>

#include <array>
#include <memory>
#include <system_error>

#include "base/text.h"

namespace olva::core::files {

namespace fs = std::filesystem;
using base::ErrorKind;

namespace {

/// The suffixes in the order they are tried: the longer compressed-tar forms before ".tar".
constexpr std::array<std::string_view, 15> kSuffixes = {".tar.gz", ".tar.bz2", ".tar.xz", ".tar.zst", ".tar.lz4",
                                                        ".tar.lz",  ".tgz",     ".tbz2",   ".tbz",     ".txz",
                                                        ".tzst",    ".zip",     ".tar",    ".7z",      ".rar"};

// Changes ASCII letters only and keeps the length, so archive_kind_of can match on this copy and
// cut the original by the same count.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

/// Why a member's name may not be extracted, or none.
std::optional<std::string_view> unsafe_name(std::string_view name) {
  if (name.empty()) return "has no name";
  if (name.front() == '/' || name.front() == '\\') return "has an absolute name";
  // Catches drive forms such as "C:x"; any name with a colon in second place is refused with them.
  if (name.size() > 1 && name[1] == ':') return "has an absolute name";
  std::size_t start = 0;
  // Compares whole components, split at either slash: "a/../b" is refused at its second one, while
  // "a..b" passes.
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return "would leave the folder it is extracted into";
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> archive_kind_of(std::string_view name, ArchiveNaming naming) {
  if (naming == ArchiveNaming::tar_gz) return std::string(name) + ".tar.gz";
  if (naming == ArchiveNaming::zip) return std::string(name) + ".zip";
  std::string lower = ascii_lower(name);
  for (auto suffix : kSuffixes) {
    if (!lower.ends_with(suffix)) continue;
    // Cut from the name as given, not the lowered copy, so the folder keeps its capitals.
    std::string stem(name.substr(0, name.size() - suffix.size()));
    if (stem.empty()) return "extracted";
    // "photos/.zip" becomes "photos/extracted"; the bare stem would name the parent folder itself.
    if (stem.back() == '/') return stem + "extracted";
    return stem;
  }
  return std::nullopt;
}

base::Result<void> check_archive_members(const fs::path& path) {
  // The deleter also closes the file, on every return below.
  std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
  archive_read_support_filter_all(a.get());
  archive_read_support_format_all(a.get());
  std::string shown = base::valid_utf8(path.filename().string());
  if (archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK)
    return base::fail(ErrorKind::invalid_input, "Could not read the archive " + shown + ": " +
                                                    base::valid_utf8(archive_error_string(a.get()) ? archive_error_string(a.get()) : "unknown error"));
  archive_entry* entry = nullptr;
  std::size_t members = 0;
  while (true) {
    int got = archive_read_next_header(a.get(), &entry);
    if (got == ARCHIVE_EOF) break;
    // A warning still leaves a usable header, so the member is checked as usual; any other result
    // ends the check as a failure.
    if (got != ARCHIVE_OK && got != ARCHIVE_WARN) {
      const char* why = archive_error_string(a.get());
      return base::fail(ErrorKind::invalid_input,
                        "Could not read the archive " + shown + ": " + base::valid_utf8(why ? why : "it is damaged"));
    }
    ++members;
    // libarchive may give no name at all; it becomes an empty one, which unsafe_name refuses.
    const char* raw = archive_entry_pathname(entry);
    std::string name = base::valid_utf8(raw ? raw : "");
    auto refuse = [&](std::string_view why) {
      return base::fail(ErrorKind::invalid_input,
                        shown + " was not extracted: its member " + base::debug_quoted(name) + " " + std::string(why));
    };
    if (auto why = unsafe_name(name)) return refuse(*why);
    // Asked before the type, because a hard link's entry can look like an ordinary file.
    if (archive_entry_hardlink(entry)) return refuse("is a link");
    auto type = archive_entry_filetype(entry);
    if (type == AE_IFLNK) return refuse("is a link");
    if (type != AE_IFREG && type != AE_IFDIR) return refuse("is not a plain file or folder");
    // The data is not needed: skip to the next header.
    if (archive_read_data_skip(a.get()) != ARCHIVE_OK) {
      // Damage met while passing over a member's data fails the archive just as a bad header does.
      const char* why = archive_error_string(a.get());
      return base::fail(ErrorKind::invalid_input,
                        "Could not read the archive " + shown + ": " + base::valid_utf8(why ? why : "it is damaged"));
    }
  }
  // libarchive reads a zero-byte file as an archive without members and reports no error, so only
  // this count refuses it.
  if (members == 0) return base::fail(ErrorKind::invalid_input, shown + " holds nothing to extract");
  return {};
}

base::Result<void> check_extracted_tree(const fs::path& folder) {
  std::error_code ec;
  // With no options set, the walk does not descend through links to folders, and symlink_status
  // below judges a link itself, not what it points to.
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    auto type = it->symlink_status(ec).type();
    if (ec) break;
    if (type != fs::file_type::regular && type != fs::file_type::directory)
      return base::fail(ErrorKind::invalid_input,
                        "The archive made " + base::valid_utf8(fs::relative(it->path(), folder).generic_string()) +
                            ", which is not a plain file or folder");
  }
  // A failed increment also turns the iterator into the end one, so only the error code tells a
  // finished walk from a broken one.
  if (ec) return base::fail(base::errno_kind(ec.value()), "Could not check what was extracted: " + ec.message());
  return {};
}

std::string archive_failure_text(const base::async::ExitStatus& status, std::string_view stderr_text) {
  // A status without a code, such as after a signal, is described by its own to_string instead.
  std::string how = status.code ? "exit code: " + std::to_string(*status.code) : status.to_string();
  std::string said = base::valid_utf8(stderr_text);
  return "Archive operation failed (" + how + "): " + std::string(base::trim_ascii_space(said));
}

}  // namespace olva::core::files
