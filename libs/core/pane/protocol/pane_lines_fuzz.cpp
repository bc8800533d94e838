// Pane lines of both directions: reading never crashes, and whatever reads writes a line that
// reads back to the same line.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/pane/protocol/request_lines.h"
#include "core/pane/protocol/response_lines.h"

namespace protocol = olva::core::pane::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Lines past a pane's line limit never reach the readers.
  if (size > 1 << 20) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto r = protocol::parse_request_line(text)) {
    if (auto line = protocol::write_request_line(*r)) {
      auto again = protocol::parse_request_line(*line);
      if (!again) std::abort();
      if (*protocol::write_request_line(*again) != *line) std::abort();
    }
  }
  if (auto r = protocol::read_pane_response(text)) {
    std::string line = protocol::write_response(*r);
    auto again = protocol::read_pane_response(line);
    if (!again || protocol::write_response(*again) != line) std::abort();
    (void)protocol::relay_server_line(text, nullptr);
  }
  return 0;
}
