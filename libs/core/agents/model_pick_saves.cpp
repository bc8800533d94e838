/*
 * Chains model saves for one conversation: each pick starts a task that holds the receiver for the
 * previous task's end.
 */
#include "core/agents/model_pick_saves.h"

#include "core/agents/machine_query.h"

namespace olva::core::agents {

namespace async = base::async;

async::Task<void> save_model_pick_on_machine(std::string machine, ModelPick pick, PublishText publish,
                                             std::optional<PreviousSave> previous, SaveEnded ended) {
  if (previous) {
    // Receiving fails when the earlier sender was dropped unsent; that is published, and this save
    // goes on.
    auto waited = co_await previous->recv();
    if (!waited) publish("Could not finish saving the previous model: " + waited.error().message);
  }
  auto saved = co_await ask_machine_json(std::move(machine), pick_model_command_line(pick));
  if (!saved) publish("Could not save the model for new chats: " + saved.error().message);
  (void)ended.send(std::monostate{});
}

void ModelPickSaves::pick(std::string machine, ModelPick pick) {
  auto [ended, next] = async::oneshot::channel<std::monostate>();
  // The exchange hands over the old receiver and stores this save's own for the next pick.
  tasks_.spawn(save_model_pick_on_machine(std::move(machine), std::move(pick), publish_, std::exchange(last_, std::move(next)),
                                          std::move(ended)));
}

}  // namespace olva::core::agents
