/*
 * Carries app panel requests to panes and turns their answers into panels or refusals. Requests
 * pass through one link helper, then a step that turns link failures into refusals, and then a
 * caller that picks out the answer type it expects. Showing a panel first asks the origin pane for
 * its conversation and sends that along with the input. Opening a content pane goes through a
 * process-wide opener, guarded by a mutex, that must be installed beforehand. The last two
 * functions do no pane traffic: they build the JSON an agent reads and the text of a submission.
 */
#include "core/browser_mcp/app_panel_client.h"

#include <limits>
#include <mutex>

#include "base/json/parse.h"
#include "base/json/write.h"
#include "core/app_panel/panel_checks.h"
#include "core/pane/upgrade/pane_reach.h"

namespace olva::core::browser_mcp {

namespace json = base::json;
namespace proto = core::pane::protocol;
using base::async::Task;
using core::pane::PaneSessionError;

namespace {

base::Error refusal(std::string text) { return base::Error(base::ErrorKind::invalid_input, std::move(text)); }
auto refuse(std::string text) { return std::unexpected(refusal(std::move(text))); }

std::mutex opener_mutex;
ContentPaneOpener& installed_opener() {
  // Built on first use, so installing an opener does not depend on the order in which globals are
  // initialised. Touch it only with the mutex held.
  static ContentPaneOpener opener;
  return opener;
}

/// The pane's answer; a pane's own `error` answer comes back as that answer, not as a failure.
Task<std::expected<proto::Response, PaneSessionError>> link(std::string pane, proto::Request request) {
  // Only the "said" kind means that the pane itself answered with an error. Other kinds, where the
  // exchange failed, stay errors.
  auto answer = co_await core::pane::connect_content_link(std::move(request), std::move(pane), std::nullopt);
  if (!answer && answer.error().kind == PaneSessionError::Kind::said)
    co_return proto::Response{proto::response::Error{answer.error().detail}};
  co_return answer;
}

}  // namespace

void set_content_pane_opener(ContentPaneOpener opener) {
  std::lock_guard lock(opener_mutex);
  installed_opener() = std::move(opener);
}

Task<base::Result<std::string>> show_in_content_pane(std::string source_pane, std::string address) {
  // The opener is copied under the lock and awaited after its release. Holding the mutex across
  // the suspension could block other callers, and the coroutine might resume on another thread,
  // which may not unlock it.
  ContentPaneOpener opener;
  {
    std::lock_guard lock(opener_mutex);
    opener = installed_opener();
  }
  // Calling an empty std::function would throw, so a missing opener is refused here.
  if (!opener)
    co_return refuse("The content pane did not start: this program does not open panes in the workspace");
  co_return co_await opener(std::move(source_pane), std::move(address));
}

// Success means only that an answer arrived. It can still be the pane's error response, so callers
// must test for that type as well as the one they want.
Task<base::Result<proto::Response>> ask_pane(std::string pane, proto::Request request) {
  auto answer = co_await link(std::move(pane), std::move(request));
  if (!answer) co_return refuse(answer.error().to_string());
  co_return std::move(*answer);
}

Task<base::Result<std::optional<proto::Origin>>> find_panel_origin(std::optional<std::string> origin_pane) {
  // Having no origin pane is a valid case, answered without any request.
  if (!origin_pane) co_return std::optional<proto::Origin>();
  auto answer = OLVA_CO_TRY(co_await ask_pane(*origin_pane, proto::request::AppPanel{proto::app_panel::Origin{}}));
  if (auto* origin = std::get_if<proto::response::AppPanelOrigin>(&answer))
    co_return std::optional<proto::Origin>(proto::Origin{*origin_pane, std::move(origin->conversation)});
  if (auto* error = std::get_if<proto::response::Error>(&answer)) co_return refuse(std::move(error->message));
  co_return refuse("The originating pane did not identify its conversation");
}

Task<base::Result<proto::AppPanel>> request_panel(std::string pane, proto::app_panel::Request request,
                                                  const core::pane::PaneActionServices* services) {
  // The request is wrapped before the check because stamping takes and returns the whole request.
  // Only a submission is stamped; other requests go out unchanged.
  proto::Request whole = proto::request::AppPanel{std::move(request)};
  if (std::holds_alternative<proto::app_panel::Submit>(std::get<proto::request::AppPanel>(whole).request)) {
    static const core::pane::PaneActionServices kNone;
    whole = OLVA_CO_TRY(core::pane::stamp_request_author(std::move(whole), services ? *services : kNone));
  }
  auto answer = OLVA_CO_TRY(co_await ask_pane(std::move(pane), std::move(whole)));
  if (auto* panel = std::get_if<proto::response::AppPanel>(&answer)) co_return std::move(panel->panel);
  if (auto* error = std::get_if<proto::response::Error>(&answer)) co_return refuse(std::move(error->message));
  co_return refuse("The pane did not return an app panel");
}

Task<base::Result<proto::AppPanel>> show_panel_in_pane(std::string input, std::string target,
                                                       std::optional<std::string> origin_pane) {
  // The origin is settled first, so a failed lookup ends here and the target pane is never asked
  // to show anything.
  auto origin = OLVA_CO_TRY(co_await find_panel_origin(std::move(origin_pane)));
  co_return co_await request_panel(std::move(target), proto::app_panel::Show{std::move(input), std::move(origin)});
}

Task<base::Result<std::pair<std::string, proto::AppPanel>>> show_panel_in_content_pane(
    std::string input, std::optional<std::string> origin_pane) {
  // Checked here first so that nothing is opened for an input the pane would refuse.
  OLVA_CO_TRY(app_panel::prepare_app_panel(input));
  // A pane id starting with "local-" is refused just like a missing one, before any pane is
  // contacted.
  if (!origin_pane || origin_pane->starts_with("local-"))
    co_return refuse("Run this command inside a Olva pane, or use --pane with an existing browser pane");
  // Looked up before the pane is opened, so an origin that cannot be identified leaves no blank
  // pane behind.
  auto origin = OLVA_CO_TRY(co_await find_panel_origin(origin_pane));
  std::string pane = OLVA_CO_TRY(co_await show_in_content_pane(*origin_pane, "about:blank"));
  // The pane id is passed as a copy because it is returned with the panel; the input is moved,
  // this being its last use.
  auto panel = OLVA_CO_TRY(co_await request_panel(pane, proto::app_panel::Show{std::move(input), std::move(origin)}));
  co_return std::pair{std::move(pane), std::move(panel)};
}

// Relies on the events being in ascending sequence, as it reads the first and last as the range
// still held.
json::Value panel_read_answer(const proto::AppPanel& panel, std::uint64_t after) {
  auto values = json::parse(panel.values);
  // The cursor is the newest recorded sequence whatever "after" was, and 0 when there are no
  // events.
  std::uint64_t cursor = panel.events.empty() ? 0 : panel.events.back().sequence;
  // Stays at the maximum, where adding one would wrap to 0 and make recorded events look missed.
  std::uint64_t next = after == std::numeric_limits<std::uint64_t>::max() ? after : after + 1;
  // With after = 3 and a first event of 6, next is 4, so 4 and 5 are gone and this is true. With
  // after = 5 nothing is missing.
  bool missed = !panel.events.empty() && panel.events.front().sequence > next;
  return json::Object{{"document", panel.id},
                      {"title", panel.title},
                      {"values", values && values->is_object() ? std::move(*values) : json::Value(nullptr)},
                      {"cursor", cursor},
                      {"missedEvents", missed},
                      {"events", app_panel::collect_submission_events(panel.events, after)}};
}

base::Result<std::string> make_submission_text(const std::string& document, const std::string& action,
                                               std::string_view values, std::optional<std::string> id) {
  // Parsing first refuses anything but an object and lets the values be nested as JSON instead of
  // as a quoted string.
  auto object = OLVA_TRY(app_panel::parse_app_values(values));
  json::Object submission{{"document", document},
                          {"id", id ? std::move(*id) : app_panel::new_document_id()},
                          {"action", action},
                          {"values", std::move(object)}};
  return json::write(json::Value(std::move(submission)));
}

}  // namespace olva::core::browser_mcp
