// Machine status output: reading never crashes, and the reading it gives writes a record that
// reads back to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/record.h"
#include "core/pane/protocol/machine_probe.h"

namespace protocol = olva::core::pane::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1 << 20) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  protocol::Stats stats = protocol::parse_machine_stats(text);
  std::string written = olva::base::json::write(stats);
  auto again = olva::base::json::read<protocol::Stats>(written);
  if (!again || olva::base::json::write(*again) != written) std::abort();
  return 0;
}
