/*
 * Carries out one request for a pane client and gives back one answer or failure. A request is
 * first stamped with the author and, in a side conversation, rewritten; then it takes one of
 * several routes: a folder move by the caller's service, a note link, a file read, a command
 * queued on the link, or a confirmed exchange with the pane. The routes share the client's latest
 * snapshot, which they only read, and its command queue. The confirmed route may queue further
 * commands after the answer, and their order matters.
 */
#include "core/pane/client/pane_actions.h"

#include <atomic>
#include <filesystem>

#include "base/text.h"
#include "core/pane/client/pane_folder.h"
#include "core/pane/client/path_bookkeeping.h"

namespace olva::core::pane {

namespace proto = protocol;
namespace req = protocol::request;
using base::ErrorKind;
using base::async::Task;
using ActionResult = base::Result<proto::Response>;

namespace {

// One counter serves the whole process and is atomic, so actions on different clients or threads
// cannot draw the same number.
std::atomic<std::uint64_t> navigation_sequence{1};

/// A connection the action needs has gone.
ActionResult gone(std::string text) { return base::fail(ErrorKind::closed, std::move(text)); }

/// The side-conversation form of a request, or the refusal.
base::Result<proto::Request> side_form(proto::Request request) {
  // Text, author and attachments are carried over; the prompt's other fields are dropped.
  if (auto* p = std::get_if<req::Prompt>(&request))
    return proto::Request{req::BtwPrompt{std::move(p->text), std::move(p->author), std::move(p->attachments)}};
  if (std::holds_alternative<req::Cancel>(request)) return proto::Request{req::BtwCancel{}};
  if (auto* a = std::get_if<req::Answer>(&request)) return proto::Request{req::BtwAnswer{a->permission, std::move(a->option)}};
  if (std::holds_alternative<req::Clear>(request)) return proto::Request{req::BtwClear{}};
  // These two pass as they are. A BtwPrompt made directly is refused below, since that form is
  // produced only from a Prompt.
  if (std::holds_alternative<req::PreviewContent>(request) || std::holds_alternative<req::BtwFork>(request))
    return request;
  return base::fail(ErrorKind::invalid_input, "This action is not available in a side conversation");
}

// Null when the client has no replica, so callers test the snapshot before using it.
PaneSnapshot current(const PaneClient& client) {
  if (!client.replica) return nullptr;
  return *client.replica->borrow();
}

// False both when the client has no command queue and when the queue does not take the command.
bool push(PaneClient& client, LinkCommand command) {
  return client.commands && client.commands->try_send(std::move(command)).has_value();
}

// The empty first field means that no answer is awaited: success says the request was queued, not
// that the pane acted on it.
bool push_request(PaneClient& client, proto::Request request) {
  return push(client, LinkCommand{LinkCommand::Send{std::nullopt, std::move(request)}});
}

/// An `error` or `dropped` answer as a failure with its message.
base::Result<void> answer_message(const proto::Response& answer) {
  if (const auto* e = std::get_if<proto::response::Error>(&answer)) return base::fail(ErrorKind::other, e->message);
  if (const auto* d = std::get_if<proto::response::Dropped>(&answer)) return base::fail(ErrorKind::closed, d->message);
  return {};
}

// Resolves the link first, then performs an ordinary navigation to the path it gave. The link
// reference points into the request held by the calling coroutine, which stays suspended until
// this one ends.
Task<ActionResult> note_link_route(PaneClient& client, const req::PreviewNoteLink& link,
                                   const PaneActionServices& services) {
  auto [reply, answer] = base::async::oneshot::channel<PreviewAnswer>();
  OLVA_CO_TRY(co_await forward_in_pane_folder(client, link.root, proto::Request{link}, std::move(reply)));
  auto got = co_await answer.recv();
  // No value at all means the answering side has gone. A value may still be a failure, which is
  // passed on, or hold no path, in which case there is nowhere to navigate and the action is done.
  if (!got) co_return gone("The file preview connection closed");
  std::optional<std::string> path = OLVA_CO_TRY(std::move(*got));
  if (!path) co_return proto::Response{proto::response::Ok{}};
  req::FilesAt at;
  // The link's own root goes along, so the path is taken relative to the folder the link was
  // resolved in.
  at.root = link.root;
  at.request = std::make_unique<proto::Request>(req::NavigateFiles{std::move(*path)});
  co_return co_await perform_pane_action(client, proto::Request{std::move(at)}, services);
}

// Sends the request and waits for the answer. What the steps after the answer need is worked out
// beforehand, because the request is moved away by the exchange and the inner reference must not
// be read after that.
Task<ActionResult> confirmed_route(PaneClient& client, proto::Request request, const std::optional<std::string>& root) {
  const proto::Request& inner = [&]() -> const proto::Request& {
    if (auto* at = std::get_if<req::FilesAt>(&request); at && at->request) return *at->request;
    return request;
  }();
  // Holding the snapshot keeps the files pointer below valid across the waits, even if a newer
  // state is published meanwhile.
  PaneSnapshot snapshot = current(client);
  const proto::FilesState* files = snapshot && snapshot->files ? &*snapshot->files : nullptr;
  std::optional<std::string> selection;
  if (files && files->selected) selection = files->selected->path;

  bool describe_after = false;
  // Tells "the selection is now empty" from "ask the pane what is selected": deleting folder "a"
  // while "a/f" is selected leaves no expected path, yet that result must win over the pane's own
  // selection.
  bool expected_computed = false;
  std::optional<std::string> expected;
  std::optional<proto::Request> follow_up;
  if (const auto* d = std::get_if<req::DeleteEntry>(&inner)) {
    expected = forget_path_inside(selection, d->path);
    expected_computed = describe_after = true;
  } else if (const auto* r = std::get_if<req::RenameEntry>(&inner)) {
    expected = rebase_optional_path(selection, r->from, r->to);
    // Worked out from the entries as they stood before the rename: with "a", "a/x" and "c"
    // expanded, renaming "a" to "b" asks for "b", "b/x" and "c".
    follow_up = restore_expanded_after_rename(files, r->from, r->to);
    expected_computed = describe_after = true;
  } else if (std::holds_alternative<req::CreateEntry>(inner)) {
    describe_after = true;
  }
  const bool unchanged_answer = std::holds_alternative<req::SyncFile>(inner);
  const bool side_restart = client.side_conversation && std::holds_alternative<req::BtwClear>(inner);

  std::optional<std::uint64_t> announced;
  if (const auto* n = std::get_if<req::NavigateFiles>(&inner)) {
    auto base_folder = listing_root_or(root, client);
    // An absolute path replaces the base folder when joined, and without a base the path is shown
    // as given. The request itself keeps its original path.
    std::string target = base_folder ? base::valid_utf8((std::filesystem::path(*base_folder) / n->path).string()) : n->path;
    std::uint64_t sequence = next_navigation_sequence();
    auto notice = post_folder_notice(files, std::move(target), client, sequence);
    // The notice is posted before the exchange, so the busy state can show while the pane works.
    // Its number is kept only if it was posted, as otherwise there is nothing to withdraw.
    if (notice.first) announced = notice.second;
  }

  auto answer = co_await exchange_confirmed_request(client, std::move(request));
  // Anything but a plain ok withdraws the notice, a failed exchange included. After an ok it is
  // left standing here.
  if (announced && !(answer && std::holds_alternative<proto::response::Ok>(*answer)))
    (void)push(client, LinkCommand{LinkCommand::ClearBusy{*announced}});
  if (!answer) co_return answer;
  // A sync answer goes back even when it is an error, so the caller can read it; for other
  // requests an error or dropped answer becomes a failure.
  if (unchanged_answer) co_return answer;
  OLVA_CO_TRY(answer_message(*answer));
  if (side_restart && std::holds_alternative<proto::response::Ok>(*answer)) {
    if (!push_request(client, req::Btw{})) co_return gone("The side conversation disconnected");
  }
  // Queued ahead of the read at the end, so the expanded folders are asked for before the preview.
  if (follow_up && !push_request(client, std::move(*follow_up))) co_return gone("The files connection closed");
  if (describe_after) {
    // The description is asked of the same root as the change, so the state that comes back
    // belongs to the folder that was changed.
    proto::Request describe = req::Describe{};
    if (root) {
      req::FilesAt at;
      at.root = *root;
      at.request = std::make_unique<proto::Request>(req::Describe{});
      describe = std::move(at);
    }
    proto::Response described = OLVA_CO_TRY(co_await exchange_confirmed_request(client, std::move(describe)));
    OLVA_CO_TRY(answer_message(described));
    auto* attached = std::get_if<proto::response::FilesAttached>(&described);
    if (!attached) co_return base::fail(ErrorKind::other, "The pane did not return its file selection");
    const auto& state = attached->files.state;
    std::optional<std::string> path = expected;
    // Reached by a created entry, where the pane decides what is selected; a rename or delete
    // keeps the path computed above.
    if (!expected_computed && state.selected) path = state.selected->path;
    OLVA_CO_TRY(co_await read_pane_folder(client, state.root, std::move(path), false));
  }
  co_return answer;
}

}  // namespace

std::uint64_t next_navigation_sequence() { return navigation_sequence.fetch_add(1); }

base::Result<proto::Request> stamp_request_author(proto::Request request, const PaneActionServices& services) {
  // A variant holds one alternative, so at most one of these tests sets the slot. It points into
  // the request, which must stay in place until the author is written.
  std::optional<proto::MessageAuthor>* slot = nullptr;
  if (auto* r = std::get_if<req::Prompt>(&request)) slot = &r->author;
  if (auto* r = std::get_if<req::SendNow>(&request)) slot = &r->author;
  if (auto* r = std::get_if<req::EditQueued>(&request)) slot = &r->author;
  if (auto* r = std::get_if<req::Rewind>(&request)) slot = &r->author;
  if (auto* r = std::get_if<req::BtwPrompt>(&request)) slot = &r->author;
  if (auto* r = std::get_if<req::AppPanel>(&request)) {
    if (auto* submit = std::get_if<proto::app_panel::Submit>(&r->request)) slot = &submit->author;
  }
  if (!slot) return request;
  // The identity is needed only for requests with an author, so the others work without the
  // service. An author already present is overwritten.
  if (!services.local_author) return base::fail(ErrorKind::unavailable, "The local author identity is not available");
  *slot = OLVA_TRY(services.local_author());
  return request;
}

bool pane_can_repoint(const PaneState& state) {
  if (!state.session || state.session->via) return false;
  auto status = state.session->status;
  if (status != proto::ConversationStatus::idle && status != proto::ConversationStatus::ended) return false;
  // The loop below sees only the frames in the window, so a window that does not start at 0 is
  // refused here.
  if (state.first_frame != 0 || !state.queued.empty() || !state.runs.empty() || state.aside) return false;
  for (const auto& frame : state.frames) {
    // Only the agent's offered commands may stand in the window: nothing said or done yet.
    if (!frame || !std::holds_alternative<proto::frame::Commands>(*frame)) return false;
  }
  return true;
}

Task<ActionResult> perform_pane_action(PaneClient& client, proto::Request request, const PaneActionServices& services) {
  // The author is stamped before the side form is made, because that form takes its author from
  // the prompt.
  request = OLVA_CO_TRY(stamp_request_author(std::move(request), services));
  if (client.side_conversation) request = OLVA_CO_TRY(side_form(std::move(request)));

  // When one of these conditions or the snapshot test fails, the request is not refused: it falls
  // through to the confirmed route and the pane decides.
  if (auto* set = std::get_if<req::SetFolder>(&request);
      set && !client.supplied_connection && services.repoint_pane_folder) {
    PaneSnapshot snapshot = current(client);
    if (snapshot && pane_can_repoint(*snapshot)) {
      std::string folder =
          OLVA_CO_TRY(co_await services.repoint_pane_folder(client.pane_machine, client.pane_id, set->folder));
      co_return proto::Response{proto::response::Folder{std::move(folder)}};
    }
  }

  std::optional<std::string> root;
  // Points into the request, either at itself or at the wrapped one, and is valid only until the
  // request is moved.
  const proto::Request* inner = &request;
  if (auto* at = std::get_if<req::FilesAt>(&request); at && at->request) {
    root = at->root;
    inner = at->request.get();
  }

  if (const auto* link = std::get_if<req::PreviewNoteLink>(inner)) co_return co_await note_link_route(client, *link, services);
  if (const auto* load = std::get_if<req::LoadFilePreview>(inner)) {
    // The last argument picks the kind of read: true loads a file preview, false changes the
    // selection.
    OLVA_CO_TRY(co_await read_pane_folder(client, root, load->path, true));
    co_return proto::Response{proto::response::Ok{}};
  }
  if (const auto* select = std::get_if<req::SelectFile>(inner)) {
    OLVA_CO_TRY(co_await read_pane_folder(client, root, select->path, false));
    co_return proto::Response{proto::response::Ok{}};
  }
  if (std::holds_alternative<req::ClearFileSelection>(*inner)) {
    OLVA_CO_TRY(co_await read_pane_folder(client, root, std::nullopt, false));
    co_return proto::Response{proto::response::Ok{}};
  }
  if (std::holds_alternative<req::ToggleDirectory>(*inner) ||
      std::holds_alternative<req::SetAllDirectoriesExpanded>(*inner) || std::holds_alternative<req::RevealFile>(*inner)) {
    // The whole request is queued, not the inner one, so a root given with it reaches the pane.
    // The ok means queued, not confirmed.
    if (!push_request(client, std::move(request))) co_return gone("The files connection closed");
    co_return proto::Response{proto::response::Ok{}};
  }
  co_return co_await confirmed_route(client, std::move(request), root);
}

}  // namespace olva::core::pane
