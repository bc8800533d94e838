#include "core/pane/channel/confirmed.h"

#include <sys/socket.h>

#include <cerrno>

namespace olva::core::pane {

namespace proto = protocol;
using base::async::Task;

namespace {

/// The text a failure shows: the display text, but what the session said is its message alone.
std::string error_text(const PaneSessionError& e, bool supplied) {
  if (!supplied && e.kind == PaneSessionError::Kind::said) return e.detail;
  return e.to_string();
}

}  // namespace

std::string supplied_endpoint_path(const SuppliedConnection& supplied, const std::string& pane_id) {
  std::string id;
  // One '-' per character, whatever its encoded length: skip UTF-8 continuation bytes.
  for (unsigned char c : pane_id) {
    if ((c & 0xC0) == 0x80) continue;
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    id.push_back(keep ? static_cast<char>(c) : '-');
  }
  return supplied.home() + "/.olva/panes/" + supplied.session() + "/" + id + ".sock";
}

std::optional<LinkConnection> PaneClient::take_idle() {
  std::lock_guard lock(mutex_);
  return std::exchange(idle_, std::nullopt);
}

void PaneClient::give_back(LinkConnection connection) {
  std::lock_guard lock(mutex_);
  if (!idle_) idle_.emplace(std::move(connection));
}

bool connection_is_quiet(LinkConnection& connection) {
  if (!connection.lines.bytes.empty() || !connection.stream.is_open()) return false;
  char byte;
  ssize_t n = ::recv(connection.stream.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

Task<std::expected<LinkConnection, PaneSessionError>> open_client_connection(PaneClient& client) {
  if (auto supplied = client.supplied_connection) {
    auto stream = co_await supplied->open_endpoint(supplied_endpoint_path(*supplied, client.pane_id));
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    co_return LinkConnection(std::move(*stream));
  }
  co_return co_await connect_local_pane(client.endpoint);
}

Task<std::expected<proto::Response, std::string>> send_confirmed_request(PaneClient& client, proto::Request request) {
  auto answer = co_await exchange_confirmed_request(client, std::move(request));
  if (!answer) co_return answer;
  if (auto* e = std::get_if<proto::response::Error>(&*answer); e && !client.supplied_connection)
    co_return std::unexpected(std::move(e->message));
  co_return answer;
}

Task<std::expected<proto::Response, std::string>> exchange_confirmed_request(PaneClient& client, proto::Request request) {
  const bool supplied = client.supplied_connection != nullptr;
  std::optional<LinkConnection> connection = client.take_idle();
  // A connection on which anything unexpected arrived is never reused.
  if (connection && !connection_is_quiet(*connection)) connection.reset();
  if (!connection) {
    auto fresh = co_await open_client_connection(client);
    if (!fresh) co_return std::unexpected(fresh.error().to_string());
    connection.emplace(std::move(*fresh));
  }
  if (auto w = co_await write_pane_line(*connection, request); !w) co_return std::unexpected(error_text(w.error(), supplied));
  auto answer = co_await read_link_response(*connection);
  if (!answer) co_return std::unexpected(error_text(answer.error(), supplied));
  if (!*answer) {
    if (supplied) co_return std::unexpected(std::string("The connection dropped before this was confirmed. It may still have arrived."));
    if (connection->diagnostics && connection->diagnostics->errors) {
      if (auto text = read_error_text(*connection->diagnostics->errors))
        co_return std::unexpected(classify_connect_failure(connection->diagnostics->context, std::move(*text)).to_string());
    }
    co_return std::unexpected(PaneSessionError::closed().to_string());
  }
  client.give_back(std::move(*connection));
  co_return std::move(**answer);
}

}  // namespace olva::core::pane
