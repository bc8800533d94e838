// Command texts an agent reports: any text gives a non-empty activity label of at most 80
// characters, cut on a character boundary.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.h"
#include "core/pane/protocol/timing_state.h"

namespace protocol = olva::core::pane::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  auto kind = static_cast<protocol::TimingKind>(data[0] % 9);
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string label = protocol::classify_command_activity(text, kind);
  std::size_t chars = 0;
  for (unsigned char c : label) chars += (c & 0xC0) != 0x80;
  if (label.empty() || chars > 80) std::abort();
  if (olva::base::is_valid_utf8(text) && !olva::base::is_valid_utf8(label)) std::abort();
  return 0;
}
