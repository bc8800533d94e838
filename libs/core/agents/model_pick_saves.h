#pragma once
// A model picked in a conversation whose agent runs on another machine becomes the default for new
// chats there: each pick is one save on that machine, run after the conversation's previous save
// ended, so the machine ends with the last pick. Problems go to the conversation's updates.

#include <functional>
#include <optional>
#include <string>

#include "base/async/oneshot.h"
#include "base/async/runtime.h"
#include "base/async/task_set.h"
#include "core/agents/agent_defaults.h"

namespace olva::core::agents {

/// Publishes one text on the conversation's update channel.
using PublishText = std::function<void(std::string)>;

/// Tells the next save that this one has ended (dropped unsent when the save was cancelled).
using SaveEnded = base::async::oneshot::Sender<std::monostate>;
using PreviousSave = base::async::oneshot::Receiver<std::monostate>;

/// One save: waits for the previous one, then runs `olva agents settings --pick-model <json>` on
/// the machine. "Could not finish saving the previous model: <why>" when the previous save did not
/// end normally (this one still runs); "Could not save the model for new chats: <why>" when it fails.
base::async::Task<void> save_model_pick_on_machine(std::string machine, ModelPick pick, PublishText publish,
                                                   std::optional<PreviousSave> previous, SaveEnded ended);

/// The saves of one conversation, one after the other in the order of the picks.
class ModelPickSaves {
 public:
  explicit ModelPickSaves(PublishText publish) : publish_(std::move(publish)) {}
  /// Starts the save of a pick on `machine`, after the saves started before it.
  void pick(std::string machine, ModelPick pick);
  /// Waits until every save started so far has ended.
  base::async::Task<void> join() { co_await tasks_.join(); }

 private:
  PublishText publish_;
  std::optional<PreviousSave> last_;
  base::async::TaskSet tasks_;  // last: its saves end before what they use
};

}  // namespace olva::core::agents
