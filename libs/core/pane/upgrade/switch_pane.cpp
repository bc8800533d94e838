/*
 * Replaces what a pane runs through one ordered sequence: connect, settle the folder and program,
 * ask the old program to quit, wait for its session to end, start the new terminal, then write
 * that terminal into the layout document. Failures up to the wait return with the pane still in
 * the layout. From the attempt to start the new terminal onwards, failures also close the pane,
 * and the caller still receives the failure that came first. The old terminal is ended only once
 * the document names the new one.
 */
#include "core/pane/upgrade/switch_pane.h"

#include "base/async/timer.h"
#include "base/log/log.h"
#include "base/paths.h"
#include "core/pane/upgrade/pane_reach.h"
#include "wexel/placement.h"
#include "wexel/spaces.h"
#include "wexel/terminal_session.h"

namespace olva::core::pane {

namespace proto = protocol;
using base::async::Task;
using wexel::Document;
using wexel::LayoutEditError;
using wexel::WexelClient;
using wexel::WexelClientError;

namespace {

// Only a bare tilde or a tilde followed by a separator counts; `~other/src` does not match and
// passes through as an ordinary path.
bool tilde_form(std::string_view path) {
  return path == "~" || path.starts_with("~/") || path.starts_with("~\\");
}

// Needs a path that starts with the tilde. Trailing separators are stripped from the home folder
// because the path brings its own: `/home/u/` and `~/src` give `/home/u/src`.
std::string join_home(std::string home, std::string_view path) {
  while (!home.empty() && (home.back() == '/' || home.back() == '\\')) home.pop_back();
  return home + std::string(path.substr(1));
}

// Closes the pane after a failed switch; the switch reports the failure that led here.
Task<base::Error> close_after_failure(WexelClient& client, std::string pane_id, WexelClientError failure) {
  auto closed = co_await wexel::close_pane(client, pane_id);
  if (!closed)
    OLVA_WARN("olva_core::pane_client", "A pane that could not be switched could not be closed", {"pane", pane_id},
              {"error", fmt_wexel_client_error(closed.error())});
  co_return to_base_error(failure);
}

}  // namespace

base::Result<std::string> expand_home_folder(std::string_view path) {
  // Other paths return before the home folder is looked up, so an absolute path works even where
  // there is no home folder.
  if (!tilde_form(path)) return std::string(path);
  auto home = base::user_home();
  if (home.empty()) return base::fail(base::ErrorKind::not_found, "This machine has no home folder");
  return join_home(home.string(), path);
}

Task<base::Result<void>> switch_pane(std::string pane_id, std::optional<std::string> machine,
                                     std::vector<std::string> command, protocol::PaneKind kind,
                                     std::optional<std::string> folder) {
  std::shared_ptr<WexelClient> client = OLVA_CO_TRY(co_await wexel::terminal_client_for_machine(machine));

  std::optional<std::string> working;
  if (folder && machine) {
    // Panes of another machine are refused above; their home folder would be read here.
    working = *folder;
  } else if (folder) {
    working = OLVA_CO_TRY(expand_home_folder(*folder));
  } else {
    auto activity = co_await agent_activity_for(*client, pane_id);
    if (activity) {
      // The first folder field that is set decides, even when it is empty.
      std::optional<std::string> recorded = activity->cwd ? activity->cwd : activity->foreground_cwd;
      // With cwd "" and foreground_cwd "/src", the recorded folder is "" and `working` stays
      // unset.
      if (recorded && !recorded->empty()) working = std::move(recorded);
    }
  }

  // Checked before the quit request, so a kind without a program is refused while the old program
  // still runs.
  auto program = pane_kind_program(kind);
  if (!program)
    co_return base::fail(base::ErrorKind::invalid_input,
                         "A " + std::string(pane_kind_name(kind)) + " pane runs nothing");

  auto quit = co_await connect_content_link(proto::request::Quit{std::string("switching what this pane shows"), true},
                                           pane_id, machine);
  // A pane whose program is not running has nothing left to quit, so that one error lets the
  // switch go on.
  if (!quit && quit.error().kind != PaneSessionError::Kind::not_running)
    co_return base::fail(to_base_error(quit.error()));
  if (quit) {
    auto gone = co_await base::async::with_timeout(kSwitchCloseLimit, wait_for_pane_session_end(pane_id, machine));
    if (!gone) co_return base::fail(base::ErrorKind::timed_out, "The pane did not close what it was showing");
  }

  wexel::TerminalSpec spec{std::move(command), {}, working, std::nullopt, std::string(*program)};
  auto started = co_await start_pane_terminal(*client, std::move(spec));
  // The old program has stopped by now, so a failed start would leave the pane with nothing
  // running in it.
  if (!started) co_return base::fail(co_await close_after_failure(*client, pane_id, started.error()));
  std::string terminal = started->address;

  std::optional<wexel::Shows> previous;
  auto change = [&previous, pane_id, terminal, program](Document& document) -> std::expected<void, WexelClientError> {
    // Each run of the callback starts afresh; otherwise a run that ends in the already-placed
    // branch would keep the content noted by an earlier run.
    previous.reset();
    auto before = set_pane_shows(document, pane_id, wexel::shows::Running{std::string(*program), terminal});
    if (before) {
      previous = std::move(*before);
      return {};
    }
    // Another writer placed the new terminal in this very pane already.
    const auto* shown = std::get_if<LayoutEditError::TerminalShown>(&before.error().what);
    // `previous` stays empty here, so no old terminal is ended below. The same error naming a
    // different pane is still a failure.
    if (shown && shown->pane.text == pane_id) return {};
    return std::unexpected(WexelClientError::from_layout(before.error()));
  };
  auto changed = co_await update_versioned_document(*client, std::move(change));
  if (!changed) {
    // The layout does not name the new terminal after a failed update, so closing the pane alone
    // is not relied on to end it.
    co_await end_wexel_terminal(*client, terminal);
    co_return base::fail(co_await close_after_failure(*client, pane_id, changed.error()));
  }

  co_await mark_terminal_placed(*client, terminal);
  // The address comparison keeps the terminal just placed from being ended when the pane already
  // showed it.
  if (previous)
    if (const auto* old = std::get_if<wexel::shows::Running>(&*previous); old && old->terminal != terminal)
      co_await end_wexel_terminal(*client, old->terminal);

  // The pane may have gone while the switch was under way. No activity record is taken to mean
  // just that, and success is reported only when one is found.
  auto still = co_await agent_activity_for(*client, pane_id);
  if (!still) {
    auto missing = WexelClientError::from_layout(LayoutEditError::no_pane(pane_id));
    co_return base::fail(co_await close_after_failure(*client, pane_id, std::move(missing)));
  }
  co_return base::Result<void>{};
}

}  // namespace olva::core::pane
