/*
 * Delivers one request to a pane whose program may still be starting, and turns the ways this can
 * end into one outcome value. A first connection attempt settles the matter unless it reports
 * not_running. Only then does a race start between polling the endpoint and watching the pane
 * through a wexel client. The winner gives a link, on which the request is exchanged, or a
 * sentence saying why the program will not serve. That sentence travels as an error of kind
 * failure, the kind that makes link_note_to_pane retire the pane and look for a printed line.
 */
#include "core/pane/upgrade/note_link.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async/timer.h"
#include "base/text.h"
#include "core/pane/channel/link.h"
#include "core/pane/upgrade/pane_reach.h"
#include "wexel/placement.h"
#include "wexel/terminal_session.h"

namespace olva::core::pane {

namespace proto = protocol;
using base::async::Task;
using wexel::WexelClient;
using wexel::WexelClientError;
using Link = std::expected<LinkConnection, PaneSessionError>;

namespace {

// How often a pane's endpoint is tried again while its program starts.
constexpr std::chrono::milliseconds kEndpointPoll{25};

Task<base::Result<std::shared_ptr<WexelClient>>> session_client(std::optional<std::string> machine) {
  if (machine) co_return co_await wexel::open_wexel_connection(*machine);
  // The local path fails with a wexel error, mapped here so that callers see one error type
  // whichever way the client was opened.
  std::shared_ptr<WexelClient> client =
      OLVA_CO_TRY_MAP(co_await wexel::start_local_session_server(), wexel::to_base_error);
  co_return client;
}

// Branch 0: the pane's endpoint, as soon as it accepts.
Task<Link> connect_pane_when_present(std::string pane_id, std::optional<std::string> machine) {
  for (;;) {
    auto link = co_await connect_to_pane(pane_id, machine);
    // Only not_running is worth another try. Any other error is returned as a value, which also
    // finishes this branch and so wins the race.
    if (link || link.error().kind != PaneSessionError::Kind::not_running) co_return link;
    co_await base::async::sleep(kEndpointPoll);
  }
}

// Errors outside these two forms do not prove that the pane is gone, so watch_pane_program treats
// them separately.
bool pane_is_gone(const WexelClientError& e) {
  if (e.kind == WexelClientError::Kind::layout) return true;
  return e.kind == WexelClientError::Kind::core && e.core_kind == "not_found";
}

// Branch 1: why the pane's program will never serve it.
Task<std::string> watch_pane_program(std::shared_ptr<WexelClient> client, std::string pane_id) {
  // Subscribing has to come before the first read. A change between a read and the wait then still
  // arrives as an event; the other way round it could be missed and the loop would keep waiting.
  auto feed = client->subscribe_events();
  if (!feed) co_return feed.error().to_string();
  for (;;) {
    auto pane = co_await read_session_pane(*client, pane_id);
    if (!pane) {
      if (pane_is_gone(pane.error())) co_return "its pane closed";
      // A missing record is not final: the loop waits for the next event and reads again.
      if (pane.error().kind != WexelClientError::Kind::no_record) co_return pane.error().to_string();
    } else if (pane->ended) {
      // An exit code wins over a signal. With exit_code 1 the text is "its program ended with
      // status 1".
      if (pane->exit_code) co_return "its program ended with status " + std::to_string(*pane->exit_code);
      if (pane->signal) co_return "its program was ended by signal " + std::to_string(*pane->signal);
      co_return "its program ended";
    }
    // Events only wake the loop; their content is ignored and the pane is read afresh. Once the
    // feed gives nothing, no further wake-up can come.
    auto event = co_await feed->recv();
    if (!event) co_return "the connection to its machine ended";
  }
}

Task<Link> pane_readiness_race(std::shared_ptr<WexelClient> client, std::string pane_id,
                               std::optional<std::string> machine) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The operator takes the first branch to return and cancels the other. Index 0 then holds the
  // Link and index 1 the watcher's sentence.
  auto outcome = co_await (connect_pane_when_present(pane_id, machine) || watch_pane_program(client, pane_id));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  // Branch 0 comes first: an endpoint that appeared together with the end still counts.
  auto late = co_await connect_to_pane(pane_id, machine);
  // The error of this last attempt is dropped in favour of the watcher's reason.
  if (late) co_return late;
  co_return std::unexpected(PaneSessionError::failure(std::move(std::get<1>(outcome))));
}

Task<Link> wait_for_pane_link(std::string pane_id, std::optional<std::string> machine) {
  auto first = co_await connect_to_pane(pane_id, machine);
  if (first || first.error().kind != PaneSessionError::Kind::not_running) co_return first;
  auto client = co_await session_client(machine);
  if (!client) co_return std::unexpected(PaneSessionError::failure(client.error().to_string()));
  co_return co_await pane_readiness_race(std::move(*client), std::move(pane_id), std::move(machine));
}

Task<std::expected<proto::Response, PaneSessionError>> send_when_pane_ready(proto::Request request, std::string pane_id,
                                                                           std::optional<std::string> machine) {
  auto link = OLVA_CO_TRY(co_await wait_for_pane_link(std::move(pane_id), std::move(machine)));
  // The request is written only on the link that the wait returned, so repeated connection
  // attempts do not send it repeatedly.
  co_return co_await exchange_on_link(link, request);
}

// Takes down the terminal of a pane whose program ended; its first printed line, when one reads.
Task<std::optional<std::string>> clean_up_ended_pane(std::string pane_id, std::optional<std::string> machine) {
  auto client = co_await session_client(machine);
  if (!client) co_return std::nullopt;
  auto pane = co_await read_session_pane(**client, pane_id);
  if (!pane) co_return std::nullopt;
  // The pane goes back to a new chat while its last lines are read; the terminal ends after both.
  auto retired = co_await wexel::update_layout_and_read_terminal(
      wexel::replace_pane_view(**client, pane_id, pane->terminal, wexel::shows::NewChat{pane->folder}),
      read_terminal(**client, pane->terminal, 40));
  // Without the layout change the pane may still be showing this terminal, so it is left alone.
  if (!retired.layout) co_return std::nullopt;
  // Comes before the check of the text, so that unreadable output does not leave the terminal
  // behind.
  co_await end_wexel_terminal(**client, pane->terminal);
  if (!retired.text) co_return std::nullopt;
  co_return first_text_line(*retired.text);
}

}  // namespace

std::optional<std::string> first_text_line(std::string_view text) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Without a newline the line above already took the whole rest, and emptying the text ends the
    // loop. For "\n  \n hi \nx" the first two lines trim to nothing and the result is "hi".
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    line = base::trim_unicode_space(line);
    if (!line.empty()) return std::string(line);
  }
  return std::nullopt;
}

Task<NoteLinkOutcome> link_note_to_pane(proto::Request request, std::string pane_id, std::optional<std::string> machine,
                                        std::function<std::string(std::string)> describe_failure) {
  // The pane id and machine are copied, not moved, because the clean-up below needs them again.
  auto answer = co_await send_when_pane_ready(std::move(request), pane_id, machine);
  if (answer) co_return NoteLinkOutcome{NoteLinkOutcome::Delivered{}};
  if (answer.error().kind == PaneSessionError::Kind::failure) {
    // Kept as the fallback for when the clean-up finds no printed line. Neither text passes
    // through describe_failure, which words only the NotReached case.
    std::string reason = answer.error().to_string();
    auto line = co_await clean_up_ended_pane(pane_id, machine);
    co_return NoteLinkOutcome{NoteLinkOutcome::PaneEnded{line ? std::move(*line) : std::move(reason)}};
  }
  co_return NoteLinkOutcome{NoteLinkOutcome::NotReached{describe_failure(answer.error().to_string())}};
}

}  // namespace olva::core::pane
