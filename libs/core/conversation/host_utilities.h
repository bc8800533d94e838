#pragma once
// Small helpers the conversation host shares: identifiers, unique numbers, joining queued
// messages, the file test of program lookup, and the relay of app-control messages.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async/watch.h"
#include "core/pane/protocol/response.h"

namespace olva::core::conversation {

/// 16 lowercase hexadecimal digits from 8 bytes of the system's random generator.
std::string random_hex_id();

/// A number no other call in this process returns: rising by one from the first call's time in
/// milliseconds since 1970, times 1000.
std::uint64_t next_sequence_number();

/// The texts with a blank line (two line feeds) between each two.
std::string join_with_blank_lines(std::vector<std::string> texts);

/// The candidate when it names a file (links followed), not a folder; none otherwise.
std::optional<std::filesystem::path> keep_if_existing_file(std::filesystem::path candidate);

/// The relay between the agent tools that act on the product's interface and the pane's clients:
/// the renderers attached and the actions waiting for their end, behind one shared lock; the
/// signal that they changed; and how a control message becomes the response that carries it.
template <class Message>
struct ControlRelay {
  struct Tables {
    /// By the renderer's id.
    std::map<std::string, pane::protocol::Renderer> renderers;
    /// The renderer each action under way was sent to, by the action's id.
    std::map<std::string, std::string> waiting;
  };
  using Wrap = std::function<pane::protocol::Response(Message)>;

  std::shared_ptr<std::mutex> lock;
  std::shared_ptr<Tables> tables;
  std::shared_ptr<base::async::watch::Sender<std::uint64_t>> changed;
  Wrap wrap;
};

using AppControlRelay = ControlRelay<pane::protocol::app_control::Message>;
using BrowserControlRelay = ControlRelay<pane::protocol::browser_control::Message>;

/// A relay whose messages reach the clients as `app_control` responses.
AppControlRelay new_app_control_relay();
/// A relay whose messages reach the clients as `browser_control` responses.
BrowserControlRelay new_browser_control_relay();

}  // namespace olva::core::conversation
