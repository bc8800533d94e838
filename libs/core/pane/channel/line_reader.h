#pragma once
// The server's reading of a connection's lines: up to each "\n" (a last line without one still
// counts), one "\r" before it removed, no line longer than the pane line limit.

#include <optional>
#include <string>

#include "base/async/runtime.h"
#include "base/result.h"
#include "core/pane/channel/ipc.h"

namespace olva::core::pane {

class StreamLineReader {
 public:
  /// `buffered` holds bytes of the stream already read.
  explicit StreamLineReader(IpcStream& stream, std::string buffered = {})
      : stream_(stream), buffer_(std::move(buffered)) {}

  /// The next line; none once the input has ended.
  base::async::Task<base::Result<std::optional<std::string>>> next();
  /// What was read past the last line given, handed over to whoever reads on.
  std::string take_buffered() { return std::move(buffer_); }

 private:
  IpcStream& stream_;
  std::string buffer_;
  bool at_end_ = false;
};

}  // namespace olva::core::pane
