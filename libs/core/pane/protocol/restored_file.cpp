/*
 * Turns a client's `Restored` record into a `RestoredFile` by checking the name first, then
 * decoding the contents, and writes nothing itself.
 */
#include "core/pane/protocol/restored_file.h"

#include "crypto/encoding.h"

namespace olva::core::pane::protocol {

base::Result<RestoredFile> check_restored(const Restored& r) {
  const std::string& n = r.name;
  if (n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos || n.find('\\') != std::string::npos ||
      n.find('\0') != std::string::npos)
    return base::fail(base::ErrorKind::invalid_input, "the decrypted file needs a plain file name");
  auto bytes = crypto::base64_decode(r.contents, true);
  if (!bytes) return base::fail(base::ErrorKind::invalid_input, "the decrypted contents did not arrive whole");
  // The mask keeps the low nine bits, so 04755 becomes 0755; `modified` is passed on as it came.
  return RestoredFile{n, std::move(*bytes), r.mode & 0777u, r.modified};
}

}  // namespace olva::core::pane::protocol
