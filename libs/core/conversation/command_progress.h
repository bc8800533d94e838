#pragma once
// The progress callback of a person's shell command: each call publishes the command's newest
// frame on a watch; releasing the callback closes the watch when it held its last sender.

#include <string>
#include <string_view>

#include "base/async/watch.h"
#include "core/conversation/command_report.h"

namespace olva::core::conversation {

class CommandProgressCallback {
 public:
  CommandProgressCallback(std::string command, base::async::watch::Sender<protocol::Frame> frame_watch)
      : command_(std::move(command)), frame_watch_(std::move(frame_watch)) {}

  /// Builds the command's frame and puts it in place of the watch's value; the replaced frame is
  /// dropped after the watch's lock is released.
  void publish_command_frame(std::string_view id, const CommandProgress& progress) &;
  /// The last call (`std::move(callback).publish_command_frame(...)`): publishes, then releases.
  void publish_command_frame(std::string_view id, const CommandProgress& progress) &&;

 private:
  std::string command_;
  base::async::watch::Sender<protocol::Frame> frame_watch_;
};

}  // namespace olva::core::conversation
