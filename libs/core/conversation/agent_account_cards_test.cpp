// An agent sign-in card run through the real agent account operations, against the SDK agent that
// asks for a method and a key over the agent protocol; and the card steps sign-in progress shows.

#include "core/conversation/agent_account_cards.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "base/testing/local_sshd.h"
#include "core/acp/peer_agent_test_support.h"

namespace olva::core::conversation {
namespace {

using acp::testing::rt;
namespace step = protocol::offer_step;
namespace o = protocol::offer;
namespace p = agents::progress;

// Both sides are compared as JSON text, so a failing case prints the two steps in full together
// with the event that led to them.
TEST(AgentAccountCards, SignInProgressBecomesTheCardStep) {
  struct Case {
    std::string agent;
    agents::SignInProgress event;
    std::optional<protocol::OfferStep> want;
  };
  // The table covers an agent with a key page and one without, the three events that become a
  // Browser step, and Completed, which must give no step.
  const std::vector<Case> cases = {
      {"codex", p::ApiKey{}, step::Key{"https://platform.openai.com/api-keys", {"API key"}}},
      {"kimi", p::ApiKey{}, step::Key{std::nullopt, {"API key"}}},
      {"codex", p::Browser{"https://x/device", "AB-12"}, step::Browser{"https://x/device", "AB-12", false}},
      {"claude", p::PasteCode{"https://x/code"}, step::Browser{"https://x/code", std::nullopt, true}},
      {"gemini", p::Callback{"https://x/cb"}, step::Browser{"https://x/cb", std::nullopt, false}},
      {"gemini", p::Checking{}, step::Verifying{}},
      {"codex", p::Starting{}, step::Preparing{}},
      {"codex", p::Completed{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = offer_step_for_sign_in_step(c.agent, c.event);
    EXPECT_EQ(base::json::write(base::json::to_value(got)), base::json::write(base::json::to_value(c.want)))
        << base::json::write(base::json::to_value(c.event));
  }
  // Checked apart from the table, because what matters here is that a method's description
  // survives the copy into the card's own type.
  auto chosen = offer_step_for_sign_in_step("gemini", p::Choose{{{"key", "API key", "Paste one"}}});
  ASSERT_TRUE(chosen && std::holds_alternative<step::Choose>(*chosen));
  EXPECT_EQ(std::get<step::Choose>(*chosen).methods.at(0).description, "Paste one");
}

// Follows one card from the choice of agent through Choose and Key until it is gone. Each answer
// waits for its step to appear, because progress arrives from tasks on the runtime's executor.
TEST(AgentAccountCards, ACardSignsTheAgentInOverTheAgentProtocol) {
  SKIP_WITHOUT_PEERS();
  acp::testing::PeerRun run;
  // Both variables point into the run's own folder for the length of the test, so lookups through
  // them do not land in the developer's home.
  base::testing::ScopedEnv home{"HOME", run.dir.path().string()};
  base::testing::ScopedEnv config{"XDG_CONFIG_HOME", run.dir.path().string()};
  std::filesystem::create_directories(run.dir.path() / "olva");
  const auto settings = run.dir.path() / "olva" / "config.toml";
  {
    // The enclosing block closes the stream, so the settings are on disk before the host is
    // created.
    std::ofstream out(settings);
    // The single quotes make a TOML literal string, in which backslashes and double quotes in the
    // command need no escaping.
    out << "[agents]\ngemini = '" << run.command("sign_in", "ACP_PEER_RESULTS=" + run.dir.file("results.json")) << "'\n";
  }
  AgentLifecycle::Setup setup;
  setup.agent = "full";
  setup.folder = {run.dir.path()};
  setup.settings_file = settings;
  auto host = AgentLifecycle::create(rt().executor(), std::move(setup));
  auto wait_for = [&](auto done) {
    // Up to 1000 polls with 10 ms between them, so a step has about ten seconds to appear.
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  // The null pointer only carries the step type for deduction and is not read.
  auto step_is = [&]<class S>(S*) {
    auto card = host->current_offer();
    return card && std::holds_alternative<S>(card->offer.step);
  };

  ASSERT_TRUE(host->answer_offer(o::Agent{"gemini"}));
  // Read once and sent with both later answers, so they name the card they belong to.
  const auto id = host->current_offer()->offer.id;
  ASSERT_TRUE(wait_for([&] { return step_is(static_cast<step::Choose*>(nullptr)); }));
  auto methods = std::get<step::Choose>(host->current_offer()->offer.step).methods;
  EXPECT_TRUE(std::any_of(methods.begin(), methods.end(), [](const auto& m) { return m.id == "gemini-api-key"; }));
  ASSERT_TRUE(host->answer_offer(o::Method{id, "gemini-api-key"}));
  ASSERT_TRUE(wait_for([&] { return step_is(static_cast<step::Key*>(nullptr)); }));
  auto key = std::get<step::Key>(host->current_offer()->offer.step);
  EXPECT_EQ(key.fields, std::vector<std::string>{"API key"});
  EXPECT_EQ(key.page, "https://aistudio.google.com/apikey");
  ASSERT_TRUE(host->answer_offer(o::Key{id, {{"API key", "good-key"}}}));
  ASSERT_TRUE(wait_for([&] { return !host->current_offer(); }))
      << base::json::write(base::json::to_value(host->current_offer()->offer.step));
  // The key reached the agent and nothing of it was put on the card.
  EXPECT_NE(base::testing::read_whole_file(run.dir.file("results.json")).find(R"("methodId":"gemini-api-key")"),
            std::string::npos);
  // Searching the transcript as text finds a leaked key in whichever frame it ended up.
  auto transcript = host->with_state([](AgentTurnState& s) { return base::json::write(base::json::to_value(s.transcript)); });
  EXPECT_NE(transcript.find("Connected"), std::string::npos) << transcript;
  EXPECT_EQ(transcript.find("good-key"), std::string::npos);
}

}  // namespace
}  // namespace olva::core::conversation
