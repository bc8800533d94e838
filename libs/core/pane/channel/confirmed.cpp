/*
 * Sends one request to a pane and waits for its answer, reusing a kept connection when it can. A
 * request takes the client's idle connection out of its slot, or opens a new one, writes its line,
 * reads the answer and then offers the connection back. An early return destroys the connection
 * instead, so the slot receives only connections whose exchange ended with an answer. Concurrent
 * requests share that slot under the client's mutex, which is not held across any wait.
 */
#include "core/pane/channel/confirmed.h"

#include "core/pane/channel/attachment_upload.h"

#include <sys/socket.h>

#include <cerrno>

namespace olva::core::pane {

namespace proto = protocol;
using base::async::Task;

namespace {

/// The failure as a person reads it: the display text, but what the session said is its message alone.
base::Error confirmed_error(const PaneSessionError& e, bool supplied) {
  if (!supplied && e.kind == PaneSessionError::Kind::said) return base::Error(base_error_kind(e), e.detail);
  return to_base_error(e);
}

}  // namespace

// The id must stay one path component, so '/' and '.' become '-' too. For example "é.b" is the
// bytes C3 A9 2E 62: C3 gives '-', A9 is skipped, 2E gives '-' and 'b' stays, making "--b".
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
  // Moving out of the optional would leave it engaged with an emptied connection; the exchange
  // clears the slot, so no other request can take the same one.
  return std::exchange(idle_, std::nullopt);
}

void PaneClient::give_back(LinkConnection connection) {
  std::lock_guard lock(mutex_);
  // When requests overlap, the first to finish fills the slot.
  if (!idle_) idle_.emplace(std::move(connection));
}

bool connection_is_quiet(LinkConnection& connection) {
  if (!connection.lines.bytes.empty() || !connection.stream.is_open()) return false;
  char byte;
  // Only "would block" means open and silent: 0 is the peer's end of stream, 1 is a byte nobody
  // asked for, and another error is a broken socket. Peeking leaves the byte unread.
  ssize_t n = ::recv(connection.stream.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

Task<std::expected<LinkConnection, PaneSessionError>> open_client_connection(PaneClient& client) {
  // The copied pointer keeps the supplied connection alive across the wait.
  if (auto supplied = client.supplied_connection) {
    auto stream = OLVA_CO_TRY(co_await supplied->open_endpoint(supplied_endpoint_path(*supplied, client.pane_id)));
    co_return LinkConnection(std::move(stream));
  }
  co_return co_await connect_local_pane(client.endpoint);
}

Task<base::Result<proto::Response>> send_confirmed_request(PaneClient& client, proto::Request request) {
  auto answer = co_await exchange_confirmed_request(client, std::move(request));
  if (!answer) co_return answer;
  // An `error` answer still completes the exchange, so its connection has already been offered
  // back to the slot.
  if (auto* e = std::get_if<proto::response::Error>(&*answer); e && !client.supplied_connection)
    co_return base::fail(base::ErrorKind::other, std::move(e->message));
  co_return answer;
}

Task<base::Result<proto::Response>> exchange_confirmed_request(PaneClient& client, proto::Request request) {
  const bool supplied = client.supplied_connection != nullptr;
  // Files go over a connection opened for this one request, ahead of it.
  const bool uploads = carries_file_attachments(request);
  std::optional<LinkConnection> connection;
  if (!uploads) connection = client.take_idle();
  // A connection on which anything unexpected arrived is never reused.
  if (connection && !connection_is_quiet(*connection)) connection.reset();
  if (!connection) connection.emplace(OLVA_CO_TRY_MAP(co_await open_client_connection(client), to_base_error));
  auto as_confirmed = [supplied](const PaneSessionError& e) { return confirmed_error(e, supplied); };
  if (uploads) request = OLVA_CO_TRY_MAP(co_await upload_attachments(*connection, std::move(request)), as_confirmed);
  OLVA_CO_TRY_MAP(co_await write_pane_line(*connection, request), as_confirmed);
  auto answer = OLVA_CO_TRY_MAP(co_await read_link_response(*connection), as_confirmed);
  // No answer and no error means the stream ended first, so whether the pane acted on the request
  // is unknown.
  if (!answer) {
    if (supplied)
      co_return base::fail(base::ErrorKind::closed,
                           "The connection dropped before this was confirmed. It may still have arrived.");
    if (connection->diagnostics && connection->diagnostics->errors) {
      if (auto text = read_error_text(*connection->diagnostics->errors))
        co_return base::fail(
            to_base_error(classify_connect_failure(connection->diagnostics->context, std::move(*text))));
    }
    co_return base::fail(to_base_error(PaneSessionError::closed()));
  }
  client.give_back(std::move(*connection));
  co_return std::move(*answer);
}

}  // namespace olva::core::pane
