/*
 * Turns a plain file into text with a readable header and an armoured age body, and puts decrypted
 * contents back on disk. encrypt_file drives the first path: it checks and reads the file, has
 * write_encrypted_text pack it as a one-entry tar and seal it, has write_encrypted_file store the
 * text, and only then unlinks the original. Both file writers fill a temporary file in the
 * destination folder, sync it and rename it without replacing, so a half-written file does not
 * appear under its final name.
 */
#include "core/files/encrypted_files.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <system_error>

#include "base/fs.h"
#include "base/text.h"
#include "crypto/age_keys.h"
#include "crypto/primitives.h"
#include "crypto/secret.h"

namespace olva::core::files {

namespace fs = std::filesystem;
using base::ErrorKind;

namespace {

constexpr std::string_view kArmourBegin = "-----BEGIN AGE ENCRYPTED FILE-----";
constexpr std::string_view kKeyLine = "Olva key: ";
// The first line and the key line must both lie within this many bytes for is_encrypted_file to
// recognise a file.
constexpr std::size_t kHeadBytes = 2048;
constexpr std::size_t kBlock = 512;

std::string path_error(const fs::path& path, const std::error_code& ec) { return path.string() + ": " + ec.message(); }
std::string path_error(const fs::path& path, int errnum) {
  return path.string() + ": " + std::generic_category().message(errnum);
}

// The kernel tests for an existing target and moves in one step, where a plain rename would
// replace it. An empty code means success, so callers read "!moved" as done; a taken name comes
// back as file_exists.
std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  return {errno, std::generic_category()};
}

/// Writes `value` as zero-padded octal filling `field` but its last byte, which stays NUL.
void put_octal(std::span<std::uint8_t> field, std::uint64_t value) {
  // Fills from the right, three bits a digit: 0644 in an 8-byte field becomes "0000644" and a NUL.
  // A 12-byte field has 11 digits, which covers values below 8 GiB.
  std::size_t digits = field.size() - 1;
  for (std::size_t i = digits; i-- > 0;) {
    field[i] = static_cast<std::uint8_t>('0' + (value & 7));
    value >>= 3;
  }
  field[digits] = 0;
}

/// One GNU header block: name, mode, size, time and type; the checksum last.
std::array<std::uint8_t, kBlock> gnu_header(std::string_view name, unsigned mode, std::uint64_t size, std::uint64_t mtime,
                                            char type) {
  std::array<std::uint8_t, kBlock> h{};
  // A longer name is cut at 100 bytes here; pack_single_file puts the whole one in a record ahead
  // of this header. A name of exactly 100 bytes fills the field with no NUL, which tar allows.
  std::memcpy(h.data(), name.data(), std::min<std::size_t>(name.size(), 100));
  put_octal(std::span(h).subspan(100, 8), mode & 07777);
  put_octal(std::span(h).subspan(108, 8), 0);
  put_octal(std::span(h).subspan(116, 8), 0);
  put_octal(std::span(h).subspan(124, 12), size);
  put_octal(std::span(h).subspan(136, 12), mtime);
  h[156] = static_cast<std::uint8_t>(type);
  std::memcpy(h.data() + 257, "ustar  ", 8);  // "ustar " and the version " \0"
  // The checksum is defined with its own eight bytes counted as spaces, so they must be set before
  // the sum is taken.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (auto b : h) sum += b;
  // Six digits, a NUL and then the space at 155. Six are enough: 512 bytes of 255 add up to
  // 130560, octal 377000.
  put_octal(std::span(h).subspan(148, 7), sum);
  h[155] = ' ';
  return h;
}

void append_padded(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> data) {
  out.insert(out.end(), data.begin(), data.end());
  // 700 bytes leave 188 in the last block, so 324 zeros follow; the outer remainder makes the
  // padding 0, not 512, when the data already ends on a block.
  out.resize(out.size() + (kBlock - data.size() % kBlock) % kBlock, 0);
}

/// The first at most 2048 bytes of a file, in one read, as text; none when it cannot be read.
std::optional<std::string> read_file_head(const fs::path& path) {
  // A link is not opened, and O_NONBLOCK keeps a named pipe from holding the caller up.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string buffer(kHeadBytes, '\0');
  ssize_t n = ::read(fd, buffer.data(), buffer.size());
  ::close(fd);
  if (n < 0) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  // The cut at 2048 bytes can split a character, which is replaced here.
  return base::valid_utf8(buffer);
}

std::string random_file_name() {
  std::array<std::uint8_t, 5> bytes{};
  (void)crypto::random_bytes(bytes);
  // Five bytes are 40 bits, exactly eight letters of five bits each, so no bits are left over and
  // each letter is equally likely.
  std::uint64_t v = 0;
  for (auto b : bytes) v = (v << 8) | b;
  constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz234567";
  std::string name(8, 'a');
  // The lowest five bits come off first, so the name is filled from its end: a value of 1 gives
  // "aaaaaaab".
  for (int i = 7; i >= 0; --i) {
    name[static_cast<std::size_t>(i)] = kAlphabet[v & 31];
    v >>= 5;
  }
  return name + ".age";
}

/// A new ".tmpXXXXXX" file in `folder`, open for writing.
base::Result<std::pair<int, fs::path>> temp_file_in(const fs::path& folder) {
  std::string pattern = (folder / ".tmpXXXXXX").string();
  // mkostemp writes the chosen letters into the pattern itself, which is why the path is built
  // from it afterwards. The caller then owns both the descriptor and the file, and has to close
  // the one and rename or unlink the other.
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return base::fail(base::errno_kind(errno), path_error(folder, errno));
  return std::pair{fd, fs::path(pattern)};
}

/// Writes all of `data` to `fd` and flushes it to the disk; the errno of a failure, else 0.
int write_and_sync(int fd, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing counts as an I/O error, as the loop would otherwise never end.
    if (n <= 0) return n < 0 ? errno : EIO;
    done += static_cast<std::size_t>(n);
  }
  return ::fsync(fd) == 0 ? 0 : errno;
}

}  // namespace

// Tries the two recipient forms in turn on the same trimmed text, so a trailing newline does no
// harm and callers handle a single type.
base::Result<crypto::AgeRecipient> parse_file_recipient(std::string_view text) {
  auto trimmed = base::trim_ascii_space(text);
  if (auto pq = crypto::parse_age_recipient(trimmed)) return crypto::AgeRecipient{std::move(*pq)};
  if (auto classic = crypto::parse_age_x25519_recipient(trimmed)) return crypto::AgeRecipient{*classic};
  return base::fail(ErrorKind::invalid_input, "The file key's recipient is not an age recipient");
}

// Takes the label from the first line, then searches for the first usable key line ahead of the
// armour. Every other line is passed over, so the explanatory text between them can change without
// breaking older files.
std::optional<EncryptedHeader> parse_encrypted_header(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Files saved with CRLF line ends parse the same; left in place, the '\r' would hide the full
    // stop that must end the first line.
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (lines.empty()) return std::nullopt;
  std::string_view first = lines.front();
  // At least one character must follow the prefix, so the closing full stop cannot be the prefix's
  // own. The prefix and "." alone give an empty label.
  if (first.size() <= kEncryptedHeaderPrefix.size() || !first.starts_with(kEncryptedHeaderPrefix) || !first.ends_with('.'))
    return std::nullopt;
  EncryptedHeader header;
  header.label = std::string(first.substr(kEncryptedHeaderPrefix.size(), first.size() - kEncryptedHeaderPrefix.size() - 1));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // Whatever follows the start of the armour is body, so a key line there does not count.
    if (line == kArmourBegin) return std::nullopt;
    if (line.size() < 10 || !line.starts_with(kKeyLine)) continue;
    std::string_view rest = base::trim_ascii_space(line.substr(kKeyLine.size()));
    // The first slash divides: "acme/team/a" gives org "acme" and vault "team/a". A line with
    // either side empty is skipped and the search goes on.
    auto slash = rest.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) continue;
    header.org = std::string(rest.substr(0, slash));
    header.vault = std::string(rest.substr(slash + 1));
    return header;
  }
  return std::nullopt;
}

bool is_encrypted_file(const fs::path& path) {
  std::string name = path.filename().string();
  auto dot = name.rfind('.');
  // The name is tested first, so files without the ending are not opened at all. The ending is
  // case-sensitive, and a file called just ".age" does not qualify.
  if (dot == std::string::npos || dot == 0 || name == ".." || name.substr(dot + 1) != "age") return false;
  auto head = read_file_head(path);
  return head && parse_encrypted_header(*head).has_value();
}

base::Result<void> check_file_name(std::string_view name) {
  // The length 3 is spelled out because the set contains a NUL, at which a plain literal would
  // stop.
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
    return base::fail(ErrorKind::invalid_input, base::debug_quoted(name) + " is not the name of a file");
  return {};
}

base::Result<std::vector<std::uint8_t>> pack_single_file(std::string_view name, std::span<const std::uint8_t> contents,
                                                         std::optional<std::chrono::system_clock::time_point> modified,
                                                         unsigned mode) {
  OLVA_TRY(check_file_name(name));
  std::uint64_t mtime = 0;
  if (modified) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(modified->time_since_epoch()).count();
    // A time before 1970 is stored as 0, like a missing one, since the octal field has no sign.
    if (seconds > 0) mtime = static_cast<std::uint64_t>(seconds);
  }
  std::vector<std::uint8_t> out;
  // Header, padding and the two closing blocks fit in four blocks, so with a name of up to 100
  // bytes the buffer does not grow and leave a copy of the plain contents in freed memory.
  out.reserve(contents.size() + 4 * kBlock);
  if (name.size() > 100) {
    // GNU tar's long-name record carries the whole name, NUL-terminated, ahead of the entry.
    auto link = gnu_header("././@LongLink", 0, name.size() + 1, 0, 'L');
    out.insert(out.end(), link.begin(), link.end());
    // A 150-byte name makes a record of size 151 with its NUL, padded to one block; the real
    // header after it repeats only the first 100 bytes.
    std::vector<std::uint8_t> long_name(name.begin(), name.end());
    long_name.push_back(0);
    append_padded(out, long_name);
  }
  auto header = gnu_header(name, mode, contents.size(), mtime, '0');
  out.insert(out.end(), header.begin(), header.end());
  append_padded(out, contents);
  // Two blocks of zeros mark the end of a tar archive.
  out.resize(out.size() + 2 * kBlock, 0);
  return out;
}

base::Result<std::string> write_encrypted_text(const EncryptionTarget& target, std::string_view name,
                                               std::span<const std::uint8_t> contents,
                                               std::optional<std::chrono::system_clock::time_point> modified,
                                               unsigned mode) {
  auto archive = OLVA_TRY(pack_single_file(name, contents, modified, mode));
  auto sealed = crypto::age_encrypt(std::span(&target.recipient, 1), archive);
  // Wiped before the result is looked at, so the packed plain text is cleared whether or not
  // sealing worked.
  crypto::wipe(archive);
  if (!sealed) return std::unexpected(crypto::to_base_error(sealed.error()));
  std::string text(kEncryptedHeaderPrefix);
  // Label, org and vault go in unchanged. For parse_encrypted_header to return the same values,
  // none may hold a line break and the org may not hold a slash.
  text += target.label;
  text += ".\n";
  text +=
      "Its name and contents open only for the people it was encrypted for.\n"
      "\n"
      "Open it in Olva, or without Olva using age 1.3 or later:\n"
      "  sed -n '/^-----BEGIN AGE/,$p' FILE | age -d -i identity.txt | tar x\n"
      "\n"
      "Olva writes identity.txt with: olva account keys --export identity.txt\n";
  // This line has to come before the armour, where the parser stops looking.
  text += std::string(kKeyLine) + target.org + "/" + target.vault + "\n\n";
  text += crypto::armor_age_file(*sealed);
  return text;
}

base::Result<fs::path> write_encrypted_file(const fs::path& folder, std::string_view text) {
  auto bytes = crypto::as_bytes(text);
  // Only a taken name leads to another round, with a fresh random name and a fresh temporary file;
  // any other failure returns at once.
  for (int attempt = 0; attempt < 8; ++attempt) {
    fs::path target = folder / random_file_name();
    auto [fd, temp] = OLVA_TRY(temp_file_in(folder));
    int failed = write_and_sync(fd, bytes);
    ::close(fd);
    // The error names the intended target, not the temporary file, which is already gone by then.
    if (failed) {
      ::unlink(temp.c_str());
      return base::fail(base::errno_kind(failed), path_error(target, failed));
    }
    auto moved = rename_no_replace(temp, target);
    if (!moved) return target;
    ::unlink(temp.c_str());
    if (moved == std::errc::file_exists) continue;
    return base::fail(base::errno_kind(moved.value()), path_error(target, moved));
  }
  return base::fail(ErrorKind::already_exists, "could not find a free name in " + folder.string());
}

base::Result<fs::path> encryptable_file_parent(const fs::path& path, std::string_view verb) {
  std::error_code ec;
  // Looks at the entry itself, so a link is refused even when it points to a regular file.
  auto status = fs::symlink_status(path, ec);
  if (ec) return base::fail(base::errno_kind(ec.value()), path_error(path, ec));
  if (status.type() == fs::file_type::symlink) return base::fail(ErrorKind::invalid_input, path.string() + " is not a file");
  if (status.type() == fs::file_type::directory)
    return base::fail(ErrorKind::invalid_input, path.string() + " is a folder. Olva encrypts files, so " + std::string(verb) +
                                                    " the files in it one at a time");
  if (status.type() != fs::file_type::regular) return base::fail(ErrorKind::invalid_input, path.string() + " is not a file");
  fs::path parent = path.parent_path();
  // A bare "notes.txt" has an empty parent and is refused, so callers must pass a path with its
  // folder.
  if (parent.empty() || parent == path) return base::fail(ErrorKind::invalid_input, "a file needs a folder to be in");
  return parent;
}

base::Result<fs::path> encrypt_file(const fs::path& path, const EncryptionTarget& target) {
  fs::path folder = OLVA_TRY(encryptable_file_parent(path, "encrypt"));
  // Checked before anything is read, so a second call does not wrap the file again.
  if (is_encrypted_file(path)) return base::fail(ErrorKind::invalid_input, path.string() + " is already encrypted");
  std::string name = path.filename().string();
  if (!base::is_valid_utf8(name)) return base::fail(ErrorKind::invalid_input, "only files with UTF-8 names can be encrypted");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::fail(base::errno_kind(errno), path_error(path, errno));
  struct stat st {};
  std::vector<std::uint8_t> contents;
  // Asked of the open descriptor, because the path may have come to name something else since the
  // check above.
  int failed = ::fstat(fd, &st) == 0 ? 0 : errno;
  if (!failed && !S_ISREG(st.st_mode)) failed = EINVAL;
  if (!failed) {
    contents.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < contents.size()) {
      ssize_t n = ::read(fd, contents.data() + got, contents.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = errno;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    // If the file became shorter while being read, read returns 0 early and the unused zeros are
    // cut off here.
    contents.resize(got);
  }
  ::close(fd);
  if (failed) {
    crypto::wipe(contents);
    return base::fail(base::errno_kind(failed), path_error(path, failed));
  }
  // Whole seconds only, as the tar header stores no fraction.
  auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
  auto text = write_encrypted_text(target, name, contents, modified, 0644);
  // Cleared before the result is examined, so a failed encryption does not leave the contents in
  // this buffer.
  crypto::wipe(contents);
  if (!text) return std::unexpected(text.error());
  auto written = write_encrypted_file(folder, *text);
  // Up to this point a failure leaves the plain file where it was.
  if (!written) return std::unexpected(written.error());
  // The plain file goes last, once its encrypted form is in place.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::fail(base::errno_kind(errno), path_error(path, errno));
  // A plain file that was already gone counts as success. With another unlink error the caller
  // gets a failure although the encrypted file exists, and both files remain.
  return *written;
}

base::Result<void> write_decrypted_file(const fs::path& folder, std::string_view name,
                                        std::span<const std::uint8_t> contents,
                                        std::optional<std::chrono::system_clock::time_point> modified) {
  fs::path target = folder / std::string(name);
  // An identical file already in place counts as success, so repeating a decryption is harmless;
  // one with other contents is kept and reported.
  if (auto there = base::read_file(target)) {
    bool same = there->size() == contents.size() && std::memcmp(there->data(), contents.data(), contents.size()) == 0;
    crypto::wipe(*there);
    if (same) return {};
    return base::fail(ErrorKind::already_exists,
                      std::string(name) + " is already there with different contents, so it stays encrypted");
  }
  auto [fd, temp] = OLVA_TRY(temp_file_in(folder));
  int failed = write_and_sync(fd, contents);
  if (!failed && modified) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(modified->time_since_epoch()).count();
    // The first entry is the access time, left as it is by UTIME_OMIT; the second sets the
    // modification time.
    struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
    (void)::futimens(fd, times);  // a time that cannot be set is not worth failing over
  }
  ::close(fd);
  if (!failed) {
    // Still refuses to replace, in case a file took the name after the read above. There is no
    // second attempt, because this name is fixed, unlike the random ones.
    auto moved = rename_no_replace(temp, target);
    if (!moved) return {};
    failed = moved.value();
  }
  ::unlink(temp.c_str());
  // Failed writes and failed renames both end here, with the descriptor closed and the temporary
  // file removed.
  return base::fail(base::errno_kind(failed), path_error(target, failed));
}

}  // namespace olva::core::files
