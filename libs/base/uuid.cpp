/*
 * Fills sixteen bytes from the kernel, overwrites the version and variant bits, then prints them
 * as hyphenated hex.
 */
#include "base/uuid.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace olva::base {

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  std::size_t done = 0;
  while (done < b.size()) {
    // May give fewer bytes than asked, so each pass resumes at `done`.
    ssize_t n = ::getrandom(b.data() + done, b.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no random source: nothing sound to hand out
    }
    done += static_cast<std::size_t>(n);
  }
  // Fixes six bits, leaving 122 random: 0xff becomes 0x4f here and 0xbf in b[8].
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Splits the 32 digits 8-4-4-4-12.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  return out;
}

}  // namespace olva::base
