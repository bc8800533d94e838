#pragma once
// Shared by this folder's tests: a connection whose answers land in a queue the test reads, and
// one request of every kind.

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/mpsc.h"
#include "base/async/runtime.h"
#include "base/async/timer.h"
#include "base/testing/co_assert.h"
#include "core/pane/channel/serve.h"
#include "core/pane/protocol/request.h"
#include "core/pane/protocol/response.h"

namespace olva::core::pane::testing {

/// A connection as a kind handler sees it, with its answers kept for the test. Make it inside a
/// task of the runtime (the watch slot runs on that task's executor).
struct QueuedConnection {
  explicit QueuedConnection(base::async::Executor ex, std::unique_ptr<ConnectionState> kind = nullptr)
      : QueuedConnection(ex, base::async::mpsc::channel<protocol::Response>(kOutgoingLimit), std::move(kind)) {}

  /// Every answer queued so far, without waiting.
  std::vector<protocol::Response> drain() {
    std::vector<protocol::Response> got;
    while (auto next = rx.try_recv()) got.push_back(std::move(*next));
    return got;
  }

  /// The next answer, waiting at most two seconds for it.
  base::async::Task<std::optional<protocol::Response>> next() {
    auto got = co_await base::async::with_timeout(std::chrono::seconds(2), rx.recv());
    if (!got) co_return std::nullopt;
    co_return std::move(*got);
  }

  base::async::mpsc::Receiver<protocol::Response> rx;
  WatchSlot slot;
  UploadTable uploads;
  std::unique_ptr<ConnectionState> kind_state;
  PaneConnection connection;

 private:
  QueuedConnection(base::async::Executor ex,
                   std::pair<base::async::mpsc::Sender<protocol::Response>, base::async::mpsc::Receiver<protocol::Response>> ch,
                   std::unique_ptr<ConnectionState> kind)
      : rx(std::move(ch.second)),
        slot(ex),
        kind_state(std::move(kind)),
        connection{Outgoing::for_queue(std::move(ch.first)), slot, uploads, kind_state.get()} {}
};

template <std::size_t... I>
std::deque<protocol::Request> every_request(std::index_sequence<I...>) {
  std::deque<protocol::Request> all;
  (all.emplace_back(std::in_place_index<I>), ...);
  return all;
}

/// One default request of each of the 90 kinds, in the union's order.
inline std::deque<protocol::Request> every_request() {
  return every_request(std::make_index_sequence<std::variant_size_v<protocol::Request::variant>>());
}

/// The requests every connection serves itself; a kind handler that sees one refuses it.
inline const std::vector<std::string_view> kConnectionRequests = {
    "resource_health", "sync_file",        "read_presence",    "watch_presence",  "publish_presence",
    "preview_file",    "preview_note_link", "load_file_preview", "preview_content", "resolve_file_link"};

}  // namespace olva::core::pane::testing
