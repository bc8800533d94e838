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

std::expected<std::string, std::string> random_hex16() {
  std::uint8_t bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::os_error("Could not draw random bytes").to_string());
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace

std::filesystem::path machine_id_path() { return base::olva_home() / "machine-id"; }

std::expected<std::string, std::string> read_or_create_machine_id(std::optional<std::string> fallback) {
  auto path = machine_id_path();
  auto text = base::read_file_if_exists(path);
  if (!text) return std::unexpected("Could not read " + path.string() + ": " + base::os_error_text(text.error()));
  if (*text) {
    auto id = base::trim_unicode_space(**text);
    if (id.empty()) return std::unexpected(path.string() + " is empty");
    return std::string(id);
  }
  if (fallback) return std::move(*fallback);
  auto id = random_hex16();
  if (!id) return id;
  base::AtomicWriteOptions options;
  options.mode = 0600;
  if (auto w = base::write_file_atomic(path, *id, options); !w) return std::unexpected(w.error().to_string());
  return id;
}

}  // namespace olva::core::pane
