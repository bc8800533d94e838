#include "core/pane/channel/confirmed.h"

#include <sys/socket.h>

#include <cerrno>

namespace olva::core::pane {

namespace proto = protocol;
using base::async::Task;

std::optional<LinkConnection> PaneClient::take_idle() {
  std::lock_guard lock(mutex_);
  return std::exchange(idle_, std::nullopt);
}

void PaneClient::give_back(LinkConnection connection) {
  std::lock_guard lock(mutex_);
  if (!idle_) idle_.emplace(std::move(connection));
}

bool connection_is_quiet(LinkConnection& connection) {
  if (!connection.buffer.empty() || !connection.stream.is_open()) return false;
  char byte;
  ssize_t n = ::recv(connection.stream.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

Task<std::expected<proto::Response, std::string>> send_confirmed_request(PaneClient& client, proto::Request request) {
  std::optional<LinkConnection> connection = client.take_idle();
  // A connection on which anything unexpected arrived is never reused.
  if (connection && !connection_is_quiet(*connection)) connection.reset();
  if (!connection) {
    auto fresh = co_await connect_local_pane(client.endpoint());
    if (!fresh) co_return std::unexpected(fresh.error().to_string());
    connection.emplace(std::move(*fresh));
  }
  if (auto w = co_await write_pane_line(*connection, request); !w) co_return std::unexpected(w.error().to_string());
  auto answer = co_await read_link_answer(*connection);
  if (!answer) co_return std::unexpected(answer.error().to_string());
  if (!*answer) co_return std::unexpected(PaneSessionError::closed().to_string());
  client.give_back(std::move(*connection));
  if (auto* e = std::get_if<proto::response::Error>(&**answer)) co_return std::unexpected(e->message);
  co_return std::move(**answer);
}

}  // namespace olva::core::pane
