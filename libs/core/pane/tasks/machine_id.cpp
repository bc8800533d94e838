/*
 * Returns the stored id with surrounding white space trimmed. When there is no file, it hands back
 * the caller's fallback, or draws sixteen random bytes and stores their hex form before returning
 * it.
 */
#include "core/pane/tasks/machine_id.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <cstdint>

#include "base/fs.h"
#include "base/paths.h"
#include "base/text.h"

namespace olva::core::pane {

namespace {

base::Result<std::string> random_hex16() {
  std::uint8_t bytes[16];
  std::size_t got = 0;
  // getrandom may be interrupted by a signal or deliver fewer bytes than asked, so the loop
  // retries on EINTR and carries on after the bytes already held.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::os_error("Could not draw random bytes"));
    }
    got += static_cast<std::size_t>(n);
  }
  return base::to_hex(bytes);
}

}  // namespace

std::filesystem::path machine_id_path() { return base::olva_home() / "machine-id"; }

base::Result<std::string> read_or_create_machine_id(std::optional<std::string> fallback) {
  auto path = machine_id_path();
  auto text = base::read_file_if_exists(path);
  if (!text)
    return base::fail(base::Error(text.error().kind,
                                  "Could not read " + path.string() + ": " + base::os_error_text(text.error()),
                                  text.error().os_error));
  if (*text) {
    auto id = base::trim_unicode_space(**text);
    // A blank file is an error, so an existing file is never replaced here with a new id.
    if (id.empty()) return base::fail(base::ErrorKind::parse, path.string() + " is empty");
    return std::string(id);
  }
  if (fallback) return std::move(*fallback);
  std::string id = OLVA_TRY(random_hex16());
  base::AtomicWriteOptions options;
  options.mode = 0600;
  OLVA_TRY(base::write_file_atomic(path, id, options));
  return id;
}

}  // namespace olva::core::pane
