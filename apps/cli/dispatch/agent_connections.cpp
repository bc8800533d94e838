#include "cli/dispatch/agent_connections.h"

#include "cli/dispatch/answered.h"
#include "core/agents/builtin_agents.h"
#include "core/agents/machine_query.h"

namespace olva::cli::dispatch {

namespace agents = core::agents;

namespace {

CommandError usage(std::string text) { return base::Error(base::ErrorKind::invalid_input, std::move(text)); }

// Signing an agent out of its vendor account belongs to the agent sign-in flows, which this build
// does not have: a subscription connection is kept rather than dropped while still signed in.
base::Result<void> sign_out_unavailable(const std::string& agent, const std::string&) {
  return base::fail(base::ErrorKind::unavailable,
                    "Signing " + std::string(agents::agent_display_name(agent)) +
                        " out of a saved account is not available in this build, so the account was kept");
}

}  // namespace

base::async::Task<Outcome> run_agents_connections(std::vector<std::string> words) {
  if (words.empty()) {
    auto list = OLVA_CO_TRY(co_await agents::read_agent_connections(std::nullopt));
    co_return print(base::json::write(list) + "\n");
  }
  if (words.size() == 2 && words[0] == "--set") {
    auto connection = base::json::read<agents::Connection>(words[1]);
    if (!connection) co_return std::unexpected(usage("Could not read the agent connection to save"));
    co_return co_await agents::save_agent_connection_on(std::nullopt, std::move(*connection));
  }
  if (words.size() == 2 && words[0] == "--remove") {
    auto id = OLVA_CO_TRY(co_await agents::resolve_agent_connection_id(std::nullopt, std::nullopt, words[1]));
    co_return co_await agents::remove_agent_connection_on(std::nullopt, std::move(id), &sign_out_unavailable);
  }
  co_return std::unexpected(usage("Use olva agents connections, with --set <connection> or --remove <name>"));
}

}  // namespace olva::cli::dispatch
