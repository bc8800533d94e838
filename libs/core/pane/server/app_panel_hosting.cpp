/*
 * Answers a browser pane's panel requests by keeping the panel in the pane's shared state and its
 * origin in the host. A submission is first tried on a copy of the panel, then delivered to the
 * originating conversation, and recorded in the shared state only after that conversation
 * acknowledges it. A failed delivery therefore records nothing, and the page can send the same
 * submission again. An async lock spans the whole sequence.
 */
#include "core/pane/server/app_panel_hosting.h"

#include <optional>

#include "base/async/mutex.h"
#include "base/async/timer.h"
#include "core/app_panel/panel_checks.h"
#include "core/pane/server/state_changes.h"
#include "core/pane/upgrade/pane_reach.h"

namespace olva::core::pane {

namespace proto = protocol;
using base::async::Task;

namespace {

base::Error refusal(std::string text) { return base::Error(base::ErrorKind::invalid_input, std::move(text)); }
// The unexpected value converts to a failed Result of whatever type the caller returns, so one
// helper serves them all.
auto refuse(std::string text) { return std::unexpected(refusal(std::move(text))); }

/// The record step of a submission, as the pane's state applies it.
base::Result<bool> apply_submission(proto::AppPanel& panel, std::string_view submission) {
  // A repeated submission gives false and not an error; a refused one returns its error from here.
  auto done = OLVA_TRY(app_panel::record_submission(panel, submission));
  return done == app_panel::Recorded::recorded;
}

/// One change of the pane's panel (a new panel, a submission, or a read), through the pane's state
/// so that watchers hear of a change.
base::Result<proto::AppPanel> store_app_panel(BrowserPane& pane, std::optional<proto::AppPanel> panel,
                                              std::optional<std::string> submission) {
  AppPanelOutcome outcome;
  // The callback moves both arguments out, so it can do its work only once. It hands the panel
  // back through `outcome`, because its return value goes to publish_shared_state.
  publish_shared_state(*pane.state, [&](proto::BrowserState& s) {
    return update_browser_app(s, std::move(panel), std::move(submission), &apply_submission, outcome);
  });
  if (!outcome) return refuse("This browser has no app panel");
  return std::move(*outcome);
}

class AppPanelHosting : public AppPanelHost {
 public:
  Task<base::Result<proto::AppPanel>> serve_app_panel_request(proto::request::AppPanel request,
                                                              BrowserPane& pane) override {
    if (pane.shows_desktop) co_return refuse("A remote desktop cannot host an app panel");
    // Held until this coroutine finishes, including while it waits for the conversation, so no
    // Show can replace the panel or its origin between the trial and the recording.
    auto held = co_await lock_.lock();
    namespace kind = proto::app_panel;
    if (std::holds_alternative<kind::Origin>(request.request) || std::holds_alternative<kind::Deliver>(request.request))
      co_return refuse("This panel request requires an agent conversation");
    if (auto* show = std::get_if<kind::Show>(&request.request)) {
      // A refused panel returns here, before origin_ changes, so the current panel keeps its own
      // origin.
      auto panel = OLVA_CO_TRY(app_panel::prepare_app_panel(show->json));
      origin_ = std::move(show->origin);
      co_return store_app_panel(pane, std::move(panel), std::nullopt);
    }
    if (std::holds_alternative<kind::Read>(request.request)) co_return store_app_panel(pane, std::nullopt, std::nullopt);
    // The other kinds have returned by now. A new request kind needs its own branch above, since
    // std::get throws on any other alternative.
    auto& submit = std::get<kind::Submit>(request.request);
    OLVA_CO_TRY(co_await deliver_submission(pane, submit));
    // The message is moved only now because deliver_submission still had to read it.
    co_return store_app_panel(pane, std::nullopt, std::move(submit.message));
  }

 private:
  /// Tries the submission on a copy of the pane's panel and, when it is new and the panel came from
  /// a conversation, hands it to that conversation and waits for its acknowledgement.
  Task<base::Result<void>> deliver_submission(BrowserPane& pane, const proto::app_panel::Submit& submit) {
    // Recording on this copy checks the submission and builds its event without changing what
    // watchers see.
    auto state = copy_pane_shared_state(*pane.state);
    if (state.closed) co_return refuse("This browser pane has closed");
    if (!state.app) co_return refuse("This browser has no app panel");
    proto::AppPanel trial = std::move(*state.app);
    auto done = OLVA_CO_TRY(app_panel::record_submission(trial, submit.message));
    // A repeat was recorded earlier and must not reach the agent twice; a panel without an origin
    // has nobody to tell. Both count as success, and the caller goes on to the store step.
    if (done == app_panel::Recorded::repeated || !origin_) co_return base::Result<void>{};
    // Guards the back() call below, which is undefined on an empty list.
    if (trial.events.empty()) co_return refuse("The panel has no submission");
    proto::app_panel::Deliver deliver{origin_->conversation, trial.id, trial.title, trial.events.back(),
                                      submit.author};
    // Two layers come back: the outer one is empty when the time limit passed, the inner one holds
    // the response or a session error.
    auto answer = co_await base::async::with_timeout(
        kSubmissionAckLimit, connect_content_link(proto::request::AppPanel{std::move(deliver)}, origin_->pane,
                                                  std::nullopt));
    if (!answer) co_return refuse("The agent did not acknowledge the submission. Try submitting again.");
    if (!*answer) {
      const PaneSessionError& error = answer->error();
      // The other side's own words are passed on unchanged; other session errors get a prefix
      // saying that sending failed.
      if (error.kind == PaneSessionError::Kind::said) co_return refuse(error.detail);
      co_return refuse("Could not send the submission to the agent: " + error.to_string());
    }
    if (!std::holds_alternative<proto::response::Ok>(**answer))
      co_return refuse("The agent did not acknowledge the submission");
    co_return base::Result<void>{};
  }

  base::async::AsyncMutex lock_;
  std::optional<proto::Origin> origin_;  // guarded by lock_
};

}  // namespace

std::shared_ptr<AppPanelHost> new_app_panel_hosting() { return std::make_shared<AppPanelHosting>(); }

}  // namespace olva::core::pane
