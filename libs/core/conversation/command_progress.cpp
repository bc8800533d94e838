#include "core/conversation/command_progress.h"

#include <utility>

namespace olva::core::conversation {

void CommandProgressCallback::publish_command_frame(std::string_view id, const CommandProgress& progress) & {
  protocol::Frame next = command_frame(id, command_, progress);
  frame_watch_.send_modify([&](protocol::Frame& current) { std::swap(current, next); });
  // `next` now holds the replaced frame and is dropped here, outside the lock.
}

void CommandProgressCallback::publish_command_frame(std::string_view id, const CommandProgress& progress) && {
  publish_command_frame(id, progress);
  auto released = std::move(frame_watch_);
  command_.clear();
}

}  // namespace olva::core::conversation
