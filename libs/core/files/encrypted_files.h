#pragma once
// Encrypted files: plain text that opens in any editor, with readable lines saying for whom it is
// encrypted and how to open it with age and tar, a key line naming the vault key, then the ASCII
// armoured age file of a one-entry tar archive (the file's name, permission bits, modification
// time and contents). On disk it takes a fresh random name ending in ".age", never replacing
// anything; the plain file goes only once the encrypted one is in place.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "crypto/age_file.h"

namespace olva::core::files {

/// The start of an encrypted file's first line, up to whom it is for.
inline constexpr std::string_view kEncryptedHeaderPrefix = "This file is encrypted with Olva, https://olva.dev, for ";

/// Whom a file is encrypted for, and the key that opens it (organization and vault ids).
struct EncryptionTarget {
  crypto::AgeRecipient recipient;
  std::string label;
  std::string org;
  std::string vault;
};

/// A recipient text: post-quantum ("age1pq1...") or classic X25519 ("age1...").
base::Result<crypto::AgeRecipient> parse_file_recipient(std::string_view text);

/// What the readable lines of an encrypted file say.
struct EncryptedHeader {
  std::string label;
  std::string org;
  std::string vault;
};

/// The header of an encrypted file's text, none when it is not one: the first line, then a key
/// line before the armour.
std::optional<EncryptedHeader> parse_encrypted_header(std::string_view text);

/// True for a file named "*.age" whose first 2048 bytes carry an encrypted file's header.
bool is_encrypted_file(const std::filesystem::path& path);

/// "<name> is not the name of a file" for an empty name, ".", "..", or one with '/', '\' or NUL.
base::Result<void> check_file_name(std::string_view name);

/// The one-entry GNU tar archive of a file.
base::Result<std::vector<std::uint8_t>> pack_single_file(std::string_view name, std::span<const std::uint8_t> contents,
                                                         std::optional<std::chrono::system_clock::time_point> modified,
                                                         unsigned mode);

/// The whole text of the encrypted form of one file.
base::Result<std::string> write_encrypted_text(const EncryptionTarget& target, std::string_view name,
                                               std::span<const std::uint8_t> contents,
                                               std::optional<std::chrono::system_clock::time_point> modified,
                                               unsigned mode);

/// Stores `text` in `folder` under a new random "xxxxxxxx.age" name (at most 8 tries); gives the path.
base::Result<std::filesystem::path> write_encrypted_file(const std::filesystem::path& folder, std::string_view text);

/// The folder of a file to encrypt or decrypt (`verb`): a link is "<path> is not a file", a
/// folder "<path> is a folder. Olva encrypts files, so <verb> the files in it one at a time".
base::Result<std::filesystem::path> encryptable_file_parent(const std::filesystem::path& path, std::string_view verb);

/// Encrypts the file at `path` into an encrypted file beside it, then removes the plain file.
/// Gives the encrypted file's path.
base::Result<std::filesystem::path> encrypt_file(const std::filesystem::path& path, const EncryptionTarget& target);

/// Puts a decrypted file back into `folder` under `name`, never replacing anything: the same bytes
/// already there count as done; other bytes are "<name> is already there with different contents,
/// so it stays encrypted".
base::Result<void> write_decrypted_file(const std::filesystem::path& folder, std::string_view name,
                                        std::span<const std::uint8_t> contents,
                                        std::optional<std::chrono::system_clock::time_point> modified);

}  // namespace olva::core::files
