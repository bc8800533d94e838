#pragma once
// The conversation's turns and the queue of messages that wait for the agent: a prompt goes to the
// agent at once when it is free and waits in the queue otherwise; each turn's end sends the next
// waiting one. The agent's updates reach the history and the clients through the agent lifecycle.
//
//   auto turns = ConversationTurns::create(host);   // after the host exists, before its agent runs
//   turns->send_prompt({.text = "hello"});          // the `prompt` request
//
// The queue has its own lock, taken inside the conversation state lock and never around a wait.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/conversation/agent_lifecycle.h"

namespace olva::core::conversation {

/// A message that waits for the agent.
struct QueuedPrompt {
  std::string text;
  std::optional<protocol::MessageAuthor> author;
  std::vector<protocol::Attachment> attachments;
};

inline constexpr std::string_view kAgentNotRunning = "The agent is not running. Select the agent again to retry.";
inline constexpr std::string_view kRestartingSendAgain =
    "Olva is restarting this pane. Send the message again once it reconnects.";
inline constexpr std::string_view kNotInQueue = "That message is no longer in the queue";
inline constexpr std::string_view kRewindOwnMessage = "only a message you sent can be rewound to";
inline constexpr std::string_view kStopBeforeRewind = "Stop the current turn before rewinding the conversation.";
inline constexpr std::string_view kPermissionGone = "That permission request is no longer waiting";

class ConversationTurns : public std::enable_shared_from_this<ConversationTurns> {
 public:
  /// Turns for `host`; the host hands them every turn's end from now on.
  static std::shared_ptr<ConversationTurns> create(std::shared_ptr<AgentLifecycle> host);

  /// Starts a turn, or queues the message while the agent is busy.
  ConversationResult<> send_prompt(QueuedPrompt prompt);
  /// Sends the message as the very next turn: a running turn is cancelled for it.
  ConversationResult<> send_now_prompt(QueuedPrompt prompt);
  /// Stops the running turn, declining every permission request that waits.
  ConversationResult<> cancel_turn();
  /// Answers a waiting permission request with an option (none: declined).
  ConversationResult<> answer_permission(std::uint64_t id, std::optional<std::string> option);

  /// Takes every waiting message back: their texts in queue order with a blank line between.
  ConversationResult<std::string> take_back_queue();
  ConversationResult<> edit_queued_message(std::size_t index, std::string text,
                                           std::optional<protocol::MessageAuthor> author);
  ConversationResult<> remove_queued_message(std::size_t index);
  ConversationResult<> clear_queued_messages();

  /// Sets one of the agent's own session options (the host's own ids go to the agent lifecycle).
  ConversationResult<> set_agent_option(const std::string& id, const std::string& value);

  /// Rewinds the conversation to before the person's message at transcript position `index`: the
  /// transcript and the history are cut there, the agent starts again on a new session with a
  /// recap of what stayed, and `text` (when given) is sent as the message in its place.
  ConversationResult<> rewind_conversation(std::size_t index, std::optional<std::string> text,
                                           std::optional<protocol::MessageAuthor> author);

  /// Sends the oldest waiting message when the agent is free.
  void start_next_queued();

  std::vector<QueuedPrompt> queued() const;
  /// The queue as clients see it.
  protocol::update::Queued queued_update() const;

 private:
  explicit ConversationTurns(std::shared_ptr<AgentLifecycle> host) : host_(std::move(host)) {}

  /// With the state lock held: whether a new turn must wait.
  bool busy_locked(const AgentTurnState& state) const;
  /// With the state lock held: sends `prompt` as a turn and marks the agent at work.
  ConversationResult<> dispatch_locked(AgentTurnState& state, QueuedPrompt prompt);
  /// With the state lock held: sends the oldest waiting message.
  void send_head_locked(AgentTurnState& state);
  /// With the state lock held: publishes the queue and keeps its size in the state.
  void publish_queue_locked(AgentTurnState& state);

  std::shared_ptr<AgentLifecycle> host_;
  mutable std::mutex queue_mutex_;
  std::vector<QueuedPrompt> queue_;
};

}  // namespace olva::core::conversation
