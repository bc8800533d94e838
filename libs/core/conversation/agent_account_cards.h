#pragma once
// The agent account work behind a conversation's sign-in card: the real sign-in, API-key save and
// sign-out of an agent on its machine, with the sign-in's progress shown as the card's steps.

#include <optional>
#include <string>

#include "core/agents/sign_in_progress.h"
#include "core/conversation/agent_lifecycle.h"

namespace olva::core::conversation {

/// The card step a sign-in progress event shows; none for the end of the sign-in, which the card
/// task settles itself.
std::optional<protocol::OfferStep> offer_step_for_sign_in_step(const std::string& agent,
                                                               const agents::SignInProgress& event);

/// The vendor's API-key page for the agent's key field, if it has one.
std::optional<std::string> agent_api_key_page(const std::string& agent);

/// The host's default for `CardServices::agent_account`.
decltype(CardServices::agent_account) agent_account_on_machine();

}  // namespace olva::core::conversation
