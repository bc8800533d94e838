/*
 * Answers a chat pane's requests by turning them into calls on the conversation's agent lifecycle
 * and its turns, and resolves the folder names clients send. A request passes two gates, the
 * restart check and the refusals for this kind of pane, then goes down one if-chain: agent and
 * folder changes, then the turn and queue requests through serve_turn, then watching. Successful
 * answers are sent on the connection's `out`, while a refusal is the error the coroutine returns.
 * A watch first sends a snapshot of the current state, then leaves forward_updates carrying later
 * changes. The handler keeps no conversation state itself: host_ and turns_ work on the same
 * lifecycle.
 */
#include "core/pane/server/chat_pane.h"

#include "core/conversation/conversation_branch.h"
#include "core/conversation/conversation_turns.h"
#include "core/conversation/transcript.h"
#include "core/pane/protocol/routing.h"
#include "core/pane/server/pane_kinds.h"

namespace olva::core::pane {

using base::async::Task;
namespace r = protocol::request;

namespace {

constexpr std::string_view kUpgradingPane = "Olva is upgrading. Reconnect when the session returns.";

/// Forwards the host's updates to one connection until it goes away; a reader that fell behind
/// skips what it missed.
Task<void> forward_updates(base::async::broadcast::Receiver<protocol::Update> updates, Outgoing out) {
  for (;;) {
    auto update = co_await updates.recv();
    if (!update) {
      // Falling behind is the one receive error the loop survives; any other kind ends the task.
      if (update.error().kind == base::async::broadcast::RecvError::Kind::lagged) continue;
      co_return;
    }
    // A send that returns false means the connection takes no more, so the task ends here and
    // drops its receiver.
    if (!out.send(protocol::response::Update{std::move(*update)})) co_return;
  }
}

class ChatPaneHandler : public PaneRequestHandler {
 public:
  // turns_ is built from the member host_, not from the parameter `host`, which has been moved
  // from by then. This relies on host_ being declared before turns_, because members are
  // initialized in declaration order.
  ChatPaneHandler(std::shared_ptr<conversation::AgentLifecycle> host, PeerAuthor peer_author)
      : host_(std::move(host)),
        turns_(conversation::ConversationTurns::create(host_)),
        peer_author_(std::move(peer_author)) {}

  // The order of the branches matters: the "olva:" options must be tested before serve_turn, which
  // takes any SetOption and hands it to the agent.
  Task<Handled> serve(protocol::Request request, PaneConnection& connection) override {
    // While the pane's server is being replaced nothing is served, whatever was asked.
    if (host_->with_state([](conversation::AgentTurnState& s) { return s.restarting; }))
      co_return base::fail(base::ErrorKind::unavailable, std::string(kUpgradingPane));
    if (auto refusal = protocol::handler_refusal(protocol::PaneKind::chat, request))
      co_return base::fail(base::ErrorKind::invalid_input, std::string(*refusal));
    if (auto* retry = std::get_if<r::RetryAgent>(&request)) {
      // The answer waits for the retry to finish, so a client that gets Ok can count on the retry
      // having been carried out.
      auto done = co_await host_->retry_agent(std::move(retry->agent));
      if (!done) co_return base::fail(base::ErrorKind::invalid_input, done.error().to_string());
      connection.out.send(protocol::response::Ok{});
    } else if (auto* set = std::get_if<r::SetAgent>(&request)) {
      // Every outcome of an agent change reaches the clients as updates.
      host_->change_agent(set->agent);
      connection.out.send(protocol::response::Ok{});
    } else if (auto* folder = std::get_if<r::SetFolder>(&request)) {
      std::string resolved = folder->folder;
      // With a machine set, the text goes to the host as it was sent, since resolving it here
      // would look it up in this computer's file system.
      if (!host_->machine()) {
        auto local = resolve_local_folder(folder->folder, host_->folder_record().path);
        // The resolver's own error is passed on, so a missing folder stays not_found instead of
        // becoming invalid_input like the refusal below.
        if (!local) co_return std::unexpected(local.error());
        resolved = *local;
      }
      auto changed = host_->change_folder(resolved);
      if (!changed) co_return base::fail(base::ErrorKind::invalid_input, changed.error().to_string());
      // The client gets back the path in use, not what it typed: "sub" under /work is answered as
      // /work/sub when no links are involved.
      connection.out.send(protocol::response::Folder{resolved});
    } else if (auto* offer = std::get_if<r::Offer>(&request)) {
      auto answered = host_->answer_offer(offer->action);
      if (!answered) co_return base::fail(base::ErrorKind::invalid_input, answered.error().to_string());
      connection.out.send(protocol::response::Ok{});
    } else if (auto* option = std::get_if<r::SetOption>(&request); option && option->option == "olva:agent") {
      host_->change_agent(option->value);
      connection.out.send(protocol::response::Ok{});
    } else if (option && option->option == "olva:connection") {
      // `option` was declared in the condition of the branch before and is still in scope here; it
      // is null when the request is not a SetOption, hence the null test ahead of the comparison.
      auto set = host_->set_agent_connection(option->value);
      if (!set) co_return base::fail(base::ErrorKind::invalid_input, set.error().to_string());
      connection.out.send(protocol::response::Ok{});
    } else if (std::holds_alternative<r::Fork>(request)) {
      auto branch = co_await conversation::fork_conversation(host_);
      if (!branch) co_return base::fail(base::ErrorKind::invalid_input, branch.error().to_string());
      connection.out.send(protocol::response::Forked{std::move(*branch)});
    } else if (auto turn = serve_turn(request, connection)) {
      // `turn` has two layers: an empty optional means the request was not a turn request and the
      // chain goes on, while a filled one holds either a response or a refusal.
      if (!*turn) co_return base::fail(base::ErrorKind::invalid_input, turn->error().to_string());
      connection.out.send(std::move(**turn));
    } else if (std::holds_alternative<r::Watch>(request)) {
      // Subscribing comes before the state is read, so a change made while the snapshot is being
      // sent waits in the receiver. Subscribing afterwards would leave a gap; this way a watcher
      // may instead see a change twice.
      auto updates = host_->subscribe();
      if (auto live = host_->live_agent_copy())
        connection.out.send(protocol::response::Update{
            protocol::update::Agent{host_->current_agent(), live->session_id, live->can_fork}});
      connection.out.send(protocol::response::Update{protocol::update::Status{host_->reported_status()}});
      if (auto failure = host_->with_state([](conversation::AgentTurnState& s) { return s.shown_failure; }))
        connection.out.send(protocol::response::Update{protocol::update::SetupRequired{std::move(*failure)}});
      connection.out.send(protocol::response::Update{protocol::update::Options{host_->current_session_options()}});
      connection.out.send(opening_history());
      if (auto card = host_->current_offer())
        connection.out.send(protocol::response::Update{protocol::update::Offer{std::move(card->offer)}});
      // Forwarding starts after the snapshot has been handed to `out`, so later changes follow the
      // state they apply to.
      co_await connection.watch.replace(forward_updates(std::move(updates), connection.out));
    } else {
      co_return base::fail(base::ErrorKind::unavailable, std::string(kNoConversationHost));
    }
    co_return Handled{};
  }

  std::optional<std::filesystem::path> content_folder() override { return host_->folder_record().path; }

 private:
  using TurnAnswer = conversation::ConversationResult<protocol::Response>;

  /// The turn and queue requests: their answer or refusal; none for any other request.
  std::optional<TurnAnswer> serve_turn(protocol::Request& request, const PaneConnection& connection) {
    // This must run before the branches below, which move the author out of the request.
    stamp_author(request, connection);
    auto ok = [](conversation::ConversationResult<> done) -> TurnAnswer {
      if (!done) return std::unexpected(std::move(done.error()));
      return protocol::Response{protocol::response::Ok{}};
    };
    if (auto* prompt = std::get_if<r::Prompt>(&request))
      return ok(turns_->send_prompt({std::move(prompt->text), std::move(prompt->author), std::move(prompt->attachments)}));
    if (auto* now = std::get_if<r::SendNow>(&request))
      return ok(turns_->send_now_prompt({std::move(now->text), std::move(now->author), std::move(now->attachments)}));
    if (std::holds_alternative<r::Cancel>(request)) return ok(turns_->cancel_turn());
    if (auto* answer = std::get_if<r::Answer>(&request))
      return ok(turns_->answer_permission(answer->permission, std::move(answer->option)));
    if (std::holds_alternative<r::Unqueue>(request)) {
      auto taken = turns_->take_back_queue();
      if (!taken) return std::unexpected(std::move(taken.error()));
      return protocol::Response{protocol::response::Unqueued{std::move(*taken)}};
    }
    if (auto* edit = std::get_if<r::EditQueued>(&request))
      return ok(turns_->edit_queued_message(edit->index, std::move(edit->text), std::move(edit->author)));
    if (auto* remove = std::get_if<r::RemoveQueued>(&request)) return ok(turns_->remove_queued_message(remove->index));
    if (std::holds_alternative<r::ClearQueue>(request)) return ok(turns_->clear_queued_messages());
    // The "olva:agent" and "olva:connection" options were taken by serve before this call, so what
    // arrives here is meant for the agent itself.
    if (auto* option = std::get_if<r::SetOption>(&request))
      return ok(turns_->set_agent_option(option->option, option->value));
    if (auto* older = std::get_if<r::Older>(&request)) {
      // The page repeats `before` as the client sent it, even when it lies past the end, so the
      // client can match the answer to its request.
      protocol::response::Older page{older->before, {}};
      host_->with_state([&](conversation::AgentTurnState& s) {
        // `end` is cut to the transcript's size, and the comparison keeps the unsigned subtraction
        // from wrapping. With 10 frames, before 50 and count 2 give frames 8 and 9; before 3 and
        // count 5 give frames 0 to 2.
        const std::size_t end = std::min<std::size_t>(older->before, s.transcript.size());
        const std::size_t start = end >= older->count ? end - older->count : 0;
        for (std::size_t i = start; i < end; ++i) page.frames.emplace_back(s.transcript[i]);
      });
      return protocol::Response{std::move(page)};
    }
    if (auto* find = std::get_if<r::Find>(&request)) {
      protocol::response::Found found{find->query, {}};
      auto hits = host_->with_state(
          [&](conversation::AgentTurnState& s) { return conversation::search_transcript(s.transcript, find->query); });
      for (auto& hit : hits) found.matches.push_back({static_cast<std::uint32_t>(hit.index), std::move(hit.excerpt)});
      return protocol::Response{std::move(found)};
    }
    if (std::holds_alternative<r::Jobs>(request))
      return protocol::Response{protocol::response::Jobs{host_->with_state([](conversation::AgentTurnState& s) { return s.jobs; })}};
    if (auto* rewind = std::get_if<r::Rewind>(&request))
      return ok(turns_->rewind_conversation(rewind->index, std::move(rewind->text), std::move(rewind->author)));
    // An empty answer sends serve on to its remaining branches.
    return std::nullopt;
  }

  /// A message's author is who the server knows is connected: a client cannot write as another.
  void stamp_author(protocol::Request& request, const PaneConnection& connection) const {
    // Stays null for requests that carry no author, which are then left untouched.
    std::optional<protocol::MessageAuthor>* slot = nullptr;
    if (auto* q = std::get_if<r::Prompt>(&request)) slot = &q->author;
    if (auto* q = std::get_if<r::SendNow>(&request)) slot = &q->author;
    if (auto* q = std::get_if<r::EditQueued>(&request)) slot = &q->author;
    if (auto* q = std::get_if<r::Rewind>(&request)) slot = &q->author;
    if (!slot) return;
    // The claimed author is cleared first, so it is gone even when there is no peer to ask about.
    // The test of peer_author_ is needed because calling an empty std::function throws.
    slot->reset();
    if (connection.peer && peer_author_) *slot = peer_author_(*connection.peer);
  }

  /// What a new watcher is shown of the conversation so far.
  protocol::response::History opening_history() {
    protocol::response::History history;
    // Frames and waiting permissions are copied in one with_state call, so they describe the same
    // moment; the queue and the options are read in separate calls after it.
    host_->with_state([&](conversation::AgentTurnState& s) {
      for (const auto& f : s.transcript) history.frames.emplace_back(f);
      history.permissions = s.waiting_permissions;
    });
    auto queued = turns_->queued_update();
    history.queued = std::move(queued.messages);
    history.queued_attachment_counts = std::move(queued.attachment_counts);
    history.options = host_->current_session_options();
    return history;
  }

  std::shared_ptr<conversation::AgentLifecycle> host_;
  // Built from host_, so it must stay declared after it.
  std::shared_ptr<conversation::ConversationTurns> turns_;
  PeerAuthor peer_author_;
};

}  // namespace

base::Result<std::string> resolve_local_folder(const std::string& text, const std::filesystem::path& base) {
  std::filesystem::path path(text);
  // An absolute text ignores `base`, and an empty one is relative and so names `base` itself.
  if (path.is_relative()) path = base / path;
  std::error_code ec;
  // canonical() resolves links and ".." and needs the path to exist; any failure it reports, not
  // just a missing entry, is answered as no folder.
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return base::fail(base::ErrorKind::not_found, "There is no folder at " + text);
  if (!std::filesystem::is_directory(canonical, ec)) return base::fail(base::ErrorKind::invalid_input, text + " is not a folder");
  return canonical.string();
}

std::shared_ptr<PaneRequestHandler> chat_pane_requests(std::shared_ptr<conversation::AgentLifecycle> host,
                                                       PeerAuthor peer_author) {
  return std::make_shared<ChatPaneHandler>(std::move(host), std::move(peer_author));
}

}  // namespace olva::core::pane
