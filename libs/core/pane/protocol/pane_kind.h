#pragma once
// The kinds of pane, one list for the pane servers and the pane client.

#include <cstdint>

namespace olva::core::pane::protocol {

/// What a pane is and shows; its value is the pane kind number of messages and logs. A pane
/// server is one of chat, browser (a remote desktop too), machine, files or mirror, fixed for the
/// life of the server; new chat, remote desktop and terminal are kinds only the client tells apart.
enum class PaneKind : std::uint8_t {
  new_chat = 0,
  chat = 1,
  browser = 2,
  remote_desktop = 3,
  machine = 4,
  files = 5,
  mirror = 6,
  terminal = 7,
};

}  // namespace olva::core::pane::protocol
