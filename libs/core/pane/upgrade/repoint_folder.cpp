/*
 * Settles on one folder text by one of three routes, then writes that text into the session's
 * layout. A pane whose server answers a describe is asked to move, and its own wording of the
 * folder is kept. Without a server, a folder on another machine is kept as given and a local one
 * as the folder check resolved it. The layout is written last, so a failure on the way there
 * leaves it as it was.
 */
#include "core/pane/upgrade/repoint_folder.h"

#include "core/conversation/chosen_folder.h"
#include "core/pane/upgrade/pane_reach.h"
#include "core/pane/upgrade/pane_upgrade.h"
#include "wexel/placement.h"

namespace olva::core::pane {

namespace proto = protocol;
using base::async::Task;

namespace {

base::Error failure(std::string text) { return base::Error(base::ErrorKind::other, std::move(text)); }

// What the pane's server answered to `repoint`: the folder it now uses, or why not.
Task<base::Result<std::string>> tell_pane(const std::optional<std::string>& machine, const std::string& pane_id,
                                          const std::string& folder) {
  auto answer = co_await connect_content_link(proto::request::Repoint{folder}, pane_id, machine);
  if (!answer) {
    // An `error` answer comes back as what the session said; its message is the reason.
    if (answer.error().kind == PaneSessionError::Kind::said) co_return base::fail(failure(answer.error().detail));
    co_return base::fail(failure(answer.error().to_string()));
  }
  // Success rests on a `Folder` answer alone. An `Ok`, for example, falls through to the last line
  // and fails, because it does not say which folder the server settled on.
  if (const auto* confirmed = std::get_if<proto::response::Folder>(&*answer)) co_return confirmed->folder;
  if (const auto* dropped = std::get_if<proto::response::Dropped>(&*answer)) co_return base::fail(failure(dropped->message));
  if (const auto* refused = std::get_if<proto::response::Error>(&*answer)) co_return base::fail(failure(refused->message));
  co_return base::fail(failure("The pane did not confirm its new folder"));
}

}  // namespace

Task<base::Result<std::string>> repoint_pane_folder(std::optional<std::string> machine, std::string pane_id,
                                                    std::string folder) {
  std::string recorded;
  auto described = co_await describe_pane_kind(pane_id, machine);
  if (described) {
    recorded = OLVA_CO_TRY(co_await tell_pane(machine, pane_id, folder));
  } else if (described.error().kind != PaneSessionError::Kind::not_running) {
    // Going on without the server is right just for `not_running`. After another failure a server
    // may still be there with its old folder, and the layout would then disagree with it.
    co_return base::fail(failure(described.error().to_string()));
  } else if (machine) {
    recorded = folder;
  } else {
    auto resolved = conversation::check_chosen_folder(folder);
    if (!resolved) co_return base::fail(failure(resolved.error().message));
    recorded = resolved->string();
  }
  auto client = co_await wexel::terminal_client_for_machine(machine);
  if (!client) co_return base::fail(failure(client.error().to_string()));
  auto moved = co_await wexel::record_pane_folder(**client, pane_id, recorded);
  if (!moved) co_return base::fail(failure(moved.error().to_string()));
  co_return recorded;
}

}  // namespace olva::core::pane
