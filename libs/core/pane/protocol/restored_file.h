#pragma once
// What a files pane writes back for "decrypt_entry": the client's decrypted file, checked before
// anything touches the disk.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/pane/protocol/records.h"

namespace olva::core::pane::protocol {

/// A restored file ready to be written beside the encrypted one.
struct RestoredFile {
  std::string name;                 // a bare file name
  std::vector<std::uint8_t> bytes;  // the decoded contents
  std::uint32_t mode = 0;           // permission bits without set-user-id, set-group-id and sticky
  std::optional<std::uint64_t> modified;
};

/// Decodes and checks a `Restored`: the name must be one file name (no folder part, not "." or
/// "..", no NUL), since the client's word decides where the server writes; set-id and sticky bits
/// are dropped; contents must be standard Base64 ("the decrypted contents did not arrive whole").
base::Result<RestoredFile> check_restored(const Restored& restored);

}  // namespace olva::core::pane::protocol
