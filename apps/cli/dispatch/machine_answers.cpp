/*
 * Turns the words of the `agents` subcommands into calls on this machine's agent connections and
 * model default. Each handler first matches the shape of its words, then parses the JSON argument
 * if there is one, and only then calls the core function that does the work. Bad words or
 * unreadable JSON therefore end in an error before anything is changed.
 */
#include "cli/dispatch/machine_answers.h"

#include "cli/dispatch/answered.h"
#include "core/acp/agent_sign_in.h"
#include "core/agents/agent_defaults.h"
#include "core/agents/builtin_agents.h"
#include "core/agents/machine_query.h"

namespace olva::cli::dispatch {

namespace agents = core::agents;

namespace {

CommandError usage(std::string text) { return base::Error(base::ErrorKind::invalid_input, std::move(text)); }

// Adapts the sign-out call to the two-argument callback that removing a connection takes, filling
// in the third argument as std::nullopt.
base::async::Task<base::Result<void>> sign_out_saved(std::string agent, std::string connection) {
  co_return co_await core::acp::sign_out_agent_on_machine(std::move(agent), std::move(connection), std::nullopt);
}

}  // namespace

// The words are taken by value so that they live in the coroutine's frame across each suspension.
base::async::Task<Outcome> run_agents_connections(std::vector<std::string> words) {
  if (words.empty()) {
    auto list = OLVA_CO_TRY(co_await agents::read_agent_connections(std::nullopt));
    co_return print(base::json::write(list) + "\n");
  }
  // The count is checked before words[0] and words[1] are used; a lone --set falls through to the
  // usage error at the end.
  if (words.size() == 2 && words[0] == "--set") {
    auto connection = base::json::read<agents::Connection>(words[1]);
    if (!connection) co_return std::unexpected(usage("Could not read the agent connection to save"));
    co_return co_await agents::save_agent_connection_on(std::nullopt, std::move(*connection));
  }
  if (words.size() == 2 && words[0] == "--remove") {
    auto id = OLVA_CO_TRY(co_await agents::resolve_agent_connection_id(std::nullopt, std::nullopt, words[1]));
    co_return co_await agents::remove_agent_connection_on(std::nullopt, std::move(id), &sign_out_saved);
  }
  co_return std::unexpected(usage("Use olva agents connections, with --set <connection> or --remove <name>"));
}

base::async::Task<Outcome> run_agents_settings(std::vector<std::string> words) {
  if (words.size() != 2 || words[0] != "--pick-model") co_return std::unexpected(not_available("agents settings"));
  auto pick = base::json::read<agents::ModelPick>(words[1]);
  if (!pick) co_return std::unexpected(usage("Could not read the model pick"));
  // This build keeps no account session yet, so the computer counts as not signed in: a pick of
  // the managed agent is refused with the sentence that asks to connect the account.
  constexpr bool kSignedIn = false;
  // The lambda reads kSignedIn without capturing it, which works only while that stays a
  // compile-time constant.
  co_return co_await base::async::blocking(
      [](agents::ModelPick p) { return agents::pick_model_for_new_chats(p, kSignedIn); }, std::move(*pick));
}

}  // namespace olva::cli::dispatch
