/*
 * Shows an agent's sign-in as steps on a conversation's card. The function handed out at the end
 * picks sign-out, API-key save or sign-in by mode. For the last two it opens a channel, gives the
 * sending end to the operation and runs a reader beside it. The reader turns each event into a
 * card step and sets that step on the host, which it holds only weakly while it waits.
 */
#include "core/conversation/agent_account_cards.h"

#include "base/async/task_set.h"
#include "core/acp/agent_sign_in.h"

namespace olva::core::conversation {

namespace step = protocol::offer_step;
namespace progress = agents::progress;
using base::async::Task;

// Matches exact names, so "kimi" yields nullopt and its Key step carries no page.
std::optional<std::string> agent_api_key_page(const std::string& agent) {
  if (agent == "gemini" || agent == "antigravity-cli") return "https://aistudio.google.com/apikey";
  if (agent == "claude") return "https://console.anthropic.com/settings/keys";
  if (agent == "codex") return "https://platform.openai.com/api-keys";
  return std::nullopt;
}

std::optional<protocol::OfferStep> offer_step_for_sign_in_step(const std::string& agent,
                                                               const agents::SignInProgress& event) {
  return std::visit(
      [&](const auto& e) -> std::optional<protocol::OfferStep> {
        using E = std::decay_t<decltype(e)>;
        // The branch is chosen at compile time, so each one may use fields that only its own event
        // type has, such as e.methods or e.fingerprint.
        if constexpr (std::is_same_v<E, progress::Starting>) {
          return step::Preparing{};
        } else if constexpr (std::is_same_v<E, progress::Choose>) {
          std::vector<protocol::AuthChoice> methods;
          for (const auto& m : e.methods) methods.push_back({m.id, m.name, m.description});
          return step::Choose{std::move(methods)};
        } else if constexpr (std::is_same_v<E, progress::ApiKey>) {
          return step::Key{agent_api_key_page(agent), {"API key"}};
        } else if constexpr (std::is_same_v<E, progress::Browser>) {
          // Three events share this step. Only PasteCode sets the last field to true, and only
          // this one passes on a code.
          return step::Browser{e.url, e.code, false};
        } else if constexpr (std::is_same_v<E, progress::Device>) {
          return step::Device{e.url, e.fingerprint};
        } else if constexpr (std::is_same_v<E, progress::PasteCode>) {
          return step::Browser{e.url, std::nullopt, true};
        } else if constexpr (std::is_same_v<E, progress::Callback>) {
          return step::Browser{e.url, std::nullopt, false};
        } else if constexpr (std::is_same_v<E, progress::Checking>) {
          return step::Verifying{};
        } else if constexpr (std::is_same_v<E, progress::SigningOut>) {
          return step::SigningOut{};
        } else {
          // Completed ends up here; the reader below skips an event without a step and waits for
          // the next.
          return std::nullopt;
        }
      },
      static_cast<const agents::SignInProgress::variant&>(event));
}

namespace {

/// Shows each progress event on the card until the sign-in drops its sender.
Task<void> show_progress_on_card(std::weak_ptr<AgentLifecycle> host, std::uint64_t card, std::string agent,
                                 base::async::mpsc::Receiver<agents::SignInProgress> events) {
  while (auto event = co_await events.recv()) {
    auto shown = offer_step_for_sign_in_step(agent, *event);
    if (!shown) continue;
    // Locked afresh for each event and released at the end of the pass, so a reader waiting for
    // progress does not keep the conversation alive.
    auto self = host.lock();
    if (!self) co_return;
    self->set_offer_step(card, std::move(*shown));
  }
}

Task<base::Result<void>> run_agent_account(SignInMode mode, std::string agent, std::optional<std::string> connection,
                                           std::optional<std::string> machine, std::weak_ptr<AgentLifecycle> host,
                                           std::uint64_t card, CardServices::Answers answers, bool sign_in_requested) {
  // Returns before the channel is made, since signing out is given no progress sender.
  if (mode == SignInMode::sign_out) co_return co_await acp::sign_out_agent_on_machine(agent, connection, machine);
  auto [tx, rx] = base::async::mpsc::unbounded_channel<agents::SignInProgress>();
  co_return co_await base::async::with_task_scope([&](base::async::TaskScope& scope) -> Task<base::Result<void>> {
    scope.spawn(show_progress_on_card(host, card, agent, std::move(rx)));
    // Moved on into the operation, not copied: a sender left behind here would keep the reader's
    // loop waiting.
    std::optional<agents::ProgressSender> sender(std::move(tx));
    if (mode == SignInMode::api_key)
      co_return co_await acp::save_agent_api_key(agent, machine, std::move(answers), std::move(sender));
    co_return co_await acp::sign_in_agent_connection(agent, connection, machine, std::move(answers), std::move(sender),
                                                     sign_in_requested);
  });
}

}  // namespace

decltype(CardServices::agent_account) agent_account_on_machine() { return &run_agent_account; }

}  // namespace olva::core::conversation
