#pragma once
// Reading a connection's lines, on both ends of a pane connection: up to each "\n" (a last line
// without one still counts), one "\r" before it removed, no line longer than the pane line limit.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/runtime.h"
#include "base/result.h"
#include "core/pane/channel/ipc.h"

namespace olva::core::pane {

/// Longest pane line either side reads; a longer one ends the connection.
inline constexpr std::size_t kMaxPaneLine = 32u * 1024 * 1024;

/// What one connection has read but not yet taken as a line, and whether its input has ended.
struct LineBuffer {
  std::string bytes;
  /// Once the end was read the socket is not asked again: an edge-triggered reactor has already
  /// used up its wake-up for it, and a second read could wait for ever.
  bool at_end = false;
};

/// The next line of `stream`; none once the input has ended. `peer` names the other side in the
/// error for a line past the limit ("the client", "the pane").
base::async::Task<base::Result<std::optional<std::string>>> read_stream_line(IpcStream& stream, LineBuffer& buffer,
                                                                            std::string_view peer);

}  // namespace olva::core::pane
