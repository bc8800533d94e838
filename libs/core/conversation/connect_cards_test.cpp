// The card slot with stand-ins for the work behind the cards: records and publication, the
// person's answers, the tasks' reports, and the agent account cards' refusals and outcomes.

#include <gtest/gtest.h>

#include <thread>

#include "base/async/timer.h"
#include "core/acp/peer_agent_test_support.h"
#include "core/conversation/agent_lifecycle.h"

namespace olva::core::conversation {
namespace {

using acp::testing::rt;
namespace step = protocol::offer_step;
namespace intent = protocol::connection_intent;
namespace o = protocol::offer;
using protocol::ConnectionStatus;
using base::async::Task;

// Runs one host over a temporary folder, with the services each test supplies. The folder is
// declared first so that it is destroyed last, after this struct has let go of the host. Tests
// drive the host through its public calls and read the result back through the helpers below.
struct Cards {
  base::testing::TempDir dir{"olva-cards"};
  std::shared_ptr<AgentLifecycle> host;
  std::optional<base::async::broadcast::Receiver<protocol::Update>> updates;
  std::vector<protocol::Update> seen;

  explicit Cards(CardServices services) {
    AgentLifecycle::Setup setup;
    setup.agent = "full";
    setup.folder = {dir.path()};
    setup.settings_file = dir.file("none.toml");
    setup.cards = std::move(services);
    host = AgentLifecycle::create(rt().executor(), std::move(setup));
    // Subscribed before a test makes its first card, so updates about that card can reach the
    // receiver.
    updates.emplace(host->subscribe());
  }
  // Card work runs as tasks, so tests poll for its outcome. Pending updates are moved into seen
  // before done is asked, which lets a condition search seen as well as the host's state.
  template <class F>
  bool wait_for(F done) {
    // 500 rounds of 10 ms give a condition about five seconds; after that the result is false and
    // the caller's ASSERT_TRUE stops the test.
    for (int i = 0; i < 500; ++i) {
      while (auto u = updates->try_recv()) seen.push_back(std::move(*u));
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::optional<protocol::OfferStep> step_now() {
    auto card = host->current_offer();
    if (!card) return std::nullopt;
    return card->offer.step;
  }
  // False both when there is no card and when the card is at another step, so a false result alone
  // does not show that a card has ended.
  template <class S>
  bool at() {
    auto s = step_now();
    return s && std::holds_alternative<S>(*s);
  }
  // An unset note and an empty one both read as an empty string.
  std::string notes() {
    return host->with_state([](AgentTurnState& s) { return s.agent_notes.value_or(""); });
  }
  // Statuses come in transcript order, so back() is the latest one for the card; a card without a
  // record gives an empty vector.
  std::vector<ConnectionStatus> recorded(std::uint64_t id) {
    return host->with_state([&](AgentTurnState& s) {
      std::vector<ConnectionStatus> out;
      for (const auto& f : s.transcript)
        if (const auto* c = std::get_if<protocol::frame::Connection>(&f); c && c->record.id == id) out.push_back(c->record.status);
      return out;
    });
  }
};

// The label set here turns up in the notes the tests expect, whatever the intent is: the Grafana
// install below still ends with "GitHub installed on this machine."
OfferCard card_of(std::uint64_t id, protocol::ConnectionIntent what, protocol::OfferStep first = step::Ready{}) {
  OfferCard card;
  card.offer.id = id;
  card.offer.connection = "github";
  card.offer.label = "GitHub";
  card.offer.machine = "this machine";
  card.offer.step = std::move(first);
  card.intent = std::move(what);
  return card;
}

// Success gives an empty string, so comparing with an expected message also fails when the call
// was wrongly accepted.
std::string error_of(const ConversationResult<>& r) { return r ? "" : r.error().to_string(); }

TEST(ConnectCards, ASecretCardStoresTheValueAndTellsTheAgent) {
  // Shared between the test and the copies of the service. The first call swaps true for false and
  // fails; later calls go on to check the name and value.
  auto fail_next = std::make_shared<std::atomic<bool>>(true);
  CardServices services;
  services.store_secret = [fail_next](std::string, std::string name, std::string value) -> Task<base::Result<void>> {
    if (fail_next->exchange(false)) co_return base::fail(base::ErrorKind::invalid_input, "Nothing was given, so nothing was stored");
    EXPECT_EQ(name, "DB_PASSWORD");
    EXPECT_EQ(value, "hunter2");
    co_return base::Result<void>{};
  };
  Cards c(services);
  auto card = card_of(7, intent::Secret{"acme", "DB_PASSWORD"});
  card.offer.label = "DB_PASSWORD";
  ASSERT_TRUE(c.host->create_offer(card));
  ASSERT_TRUE(c.host->answer_offer(o::Start{7}));
  ASSERT_TRUE(c.at<step::Key>());
  // The one field asked for takes its name from the intent.
  EXPECT_EQ(std::get<step::Key>(*c.step_now()).fields, std::vector<std::string>{"DB_PASSWORD"});
  // An answer lacking the wanted field is refused at once and leaves the card at its Key step, so
  // the next answer can follow without another Start.
  EXPECT_EQ(error_of(c.host->answer_offer(o::Key{7, {{"other", "x"}}})), "Fill in DB_PASSWORD first");
  // A failure stays on the card, which can be answered again.
  ASSERT_TRUE(c.host->answer_offer(o::Key{7, {{"DB_PASSWORD", " "}}}));
  ASSERT_TRUE(c.wait_for([&] { return c.at<step::Failed>(); }));
  EXPECT_EQ(std::get<step::Failed>(*c.step_now()).message, "Nothing was given, so nothing was stored");
  // A failed card takes no key directly: Start has to bring it back to the Key step first.
  EXPECT_EQ(error_of(c.host->answer_offer(o::Key{7, {{"DB_PASSWORD", "hunter2"}}})), "Complete this sign-in in your browser");
  ASSERT_TRUE(c.host->answer_offer(o::Start{7}));
  ASSERT_TRUE(c.host->answer_offer(o::Key{7, {{"DB_PASSWORD", "hunter2"}}}));
  ASSERT_TRUE(c.wait_for([&] { return !c.host->current_offer(); }));
  EXPECT_EQ(c.notes(), "DB_PASSWORD set on this machine. Continue with what needed it.");
  // Exactly one status is expected, so the failed first attempt must leave no record of its own.
  EXPECT_EQ(c.recorded(7), std::vector<ConnectionStatus>{ConnectionStatus::set});
  // The card has ended: answers on it are refused.
  EXPECT_EQ(error_of(c.host->answer_offer(o::Dismiss{7})), "That sign-in has ended. Connect again.");
  EXPECT_EQ(error_of(c.host->answer_offer(o::Start{7})), "That Connect card has ended. Ask the agent again.");
  // Cancel differs from the two answers above: on a card that has ended it still succeeds.
  EXPECT_TRUE(c.host->answer_offer(o::Cancel{7}));
}

TEST(ConnectCards, DismissOpenCancelAndOneCardAtATime) {
  CardServices services;
  Cards c(services);
  ASSERT_TRUE(c.host->create_offer(card_of(1, intent::Account{})));
  // Dismissing only sets a flag. The card stays current, and Open clears the flag again.
  ASSERT_TRUE(c.host->answer_offer(o::Dismiss{1}));
  EXPECT_TRUE(c.host->current_offer()->offer.dismissed);
  ASSERT_TRUE(c.host->answer_offer(o::Open{1}));
  EXPECT_FALSE(c.host->current_offer()->offer.dismissed);
  // Without a connection flow the card fails, and says why.
  ASSERT_TRUE(c.host->answer_offer(o::Start{1}));
  ASSERT_TRUE(c.wait_for([&] { return c.at<step::Failed>(); }));
  EXPECT_EQ(std::get<step::Failed>(*c.step_now()).message, "Connecting accounts is not available in this build");
  // A settled card may be replaced; it is recorded as dismissed.
  ASSERT_TRUE(c.host->create_offer(card_of(2, intent::Account{})));
  EXPECT_EQ(c.recorded(1).back(), ConnectionStatus::dismissed);
  // Cancel ends the card before the call returns, so there is no wait here, and it leaves the
  // agent a note not to ask again.
  ASSERT_TRUE(c.host->answer_offer(o::Cancel{2}));
  EXPECT_FALSE(c.host->current_offer());
  EXPECT_EQ(c.notes(), "GitHub connection cancelled on this machine by the user. Do not ask for it again unless they do.");
  // A dismissed card can be reopened from its record in the transcript.
  ASSERT_TRUE(c.host->answer_offer(o::Open{1}));
  EXPECT_EQ(c.host->current_offer()->offer.id, 1u);
  // The card had failed before it was replaced, yet reopening puts it back at Ready.
  EXPECT_TRUE(c.at<step::Ready>());
  // Card 2 was cancelled rather than dismissed, and its record cannot be reopened.
  EXPECT_EQ(error_of(c.host->answer_offer(o::Open{2})), "This connection request is no longer pending");
}

TEST(ConnectCards, AnInstallCardIsReviewedThenInstalledWithItsValues) {
  CardServices services;
  // The field has a name, "token", and a label, "Token". The refusal "Fill in token first" uses
  // the name, the failure "Token needs a value." the label.
  services.review = [](intent::App) -> Task<base::Result<AppReview>> {
    AppReview review;
    review.organization = "acme";
    review.subject = "Grafana";
    review.lines = {"Install Grafana"};
    review.fields = {{"token", "Token", std::nullopt}};
    co_return review;
  };
  services.install = [](AppReview, std::map<std::string, std::string> values) -> Task<base::Result<void>> {
    EXPECT_EQ(values.at("token"), "t0k");
    co_return base::Result<void>{};
  };
  Cards c(services);
  // A card created at Planning goes on to its review without a Start from the person.
  ASSERT_TRUE(c.host->create_offer(card_of(3, intent::App{"acme", "box", "grafana"}, step::Planning{})));
  ASSERT_TRUE(c.wait_for([&] { return c.at<step::Review>(); }));
  EXPECT_EQ(error_of(c.host->answer_offer(o::Start{3})), "Fill in token first");
  // Spaces count as a given field, so the answer is accepted; the value is turned down afterwards,
  // as a failure on the card.
  ASSERT_TRUE(c.host->answer_offer(o::Key{3, {{"token", "   "}}}));
  ASSERT_TRUE(c.wait_for([&] { return c.at<step::Failed>(); }));
  EXPECT_EQ(std::get<step::Failed>(*c.step_now()).message, "Token needs a value.");
  // The failed install kept no review: starting again reviews again.
  ASSERT_TRUE(c.host->answer_offer(o::Start{3}));
  ASSERT_TRUE(c.wait_for([&] { return c.at<step::Review>(); }));
  ASSERT_TRUE(c.host->answer_offer(o::Key{3, {{"token", "t0k"}}}));
  ASSERT_TRUE(c.wait_for([&] { return !c.host->current_offer(); }));
  EXPECT_EQ(c.notes(), "GitHub installed on this machine. Continue with what needed it.");
}

TEST(ConnectCards, AgentAccountCards) {
  auto slow = std::make_shared<std::atomic<bool>>(false);
  CardServices services;
  services.sign_in_limit = std::chrono::milliseconds(100);
  services.agent_account = [slow](SignInMode mode, std::string, std::optional<std::string>, std::optional<std::string>,
                                  std::weak_ptr<AgentLifecycle>, std::uint64_t, CardServices::Answers,
                                  bool) -> Task<base::Result<void>> {
    if (*slow) co_await base::async::sleep(std::chrono::seconds(5));
    // Only plain sign-in fails here; other modes, such as signing out, succeed.
    if (mode == SignInMode::sign_in) co_return base::fail(base::ErrorKind::invalid_input, "the vendor said no");
    co_return base::Result<void>{};
  };
  Cards c(services);
  EXPECT_EQ(error_of(c.host->begin_agent_sign_in("gemini", SignInMode::sign_out, false, 0)),
            "Olva cannot sign out of gemini automatically");
  EXPECT_EQ(error_of(c.host->begin_agent_sign_in("mine", SignInMode::sign_in, false, 0)),
            "Olva cannot connect mine automatically");
  // The status is set by hand to imitate a running turn, then put back to idle so that the later
  // sign-ins are not refused for it.
  c.host->with_state([](AgentTurnState& s) { s.status = AgentStatus::working; });
  EXPECT_EQ(error_of(c.host->begin_agent_sign_in("claude", SignInMode::sign_in, false, 0)),
            "Stop the current turn before changing the agent account");
  c.host->with_state([](AgentTurnState& s) { s.status = AgentStatus::idle; });

  // A failed sign-in stays on the card and becomes the shown setup failure.
  ASSERT_TRUE(c.host->answer_offer(o::Agent{"claude"}));
  // The answer makes the card itself, with no create_offer, and the card is already current when
  // the call returns.
  EXPECT_EQ(c.host->current_offer()->offer.keys, "Use API key");
  ASSERT_TRUE(c.wait_for([&] { return c.at<step::Failed>(); }));
  // Waited for separately, so the test does not depend on the step and the shown failure changing
  // together.
  ASSERT_TRUE(c.wait_for([&] { return c.host->with_state([](AgentTurnState& s) { return s.shown_failure.has_value(); }); }));
  auto failure = c.host->with_state([](AgentTurnState& s) { return *s.shown_failure; });
  EXPECT_EQ(failure.agent, "claude");
  EXPECT_EQ(failure.message, "the vendor said no");
  EXPECT_TRUE(std::holds_alternative<protocol::recovery::SignIn>(failure.recovery));

  // No key for an agent that keeps none; a sign-in past its limit expires.
  ASSERT_TRUE(c.host->answer_offer(o::AgentKey{"gemini"}));
  // The message is checked along with the step, because the failed claude card would satisfy the
  // step check alone.
  ASSERT_TRUE(c.wait_for([&] {
    return c.at<step::Failed>() && std::get<step::Failed>(*c.step_now()).message == "Olva cannot save an API key for gemini";
  }));
  *slow = true;
  ASSERT_TRUE(c.host->begin_agent_sign_in("codex", SignInMode::sign_in, false, 0));
  // This has to come while the codex sign-in is still running, within its 100 ms limit.
  EXPECT_EQ(error_of(c.host->begin_agent_sign_in("claude", SignInMode::sign_in, false, 0)),
            "Finish or cancel the current sign-in first");
  ASSERT_TRUE(c.wait_for([&] {
    return c.at<step::Failed>() &&
           std::get<step::Failed>(*c.step_now()).message == "Sign-in expired. Connect again to try another time.";
  }));
  *slow = false;

  // Signing out of another agent's account settles the card and says so; nothing restarts.
  ASSERT_TRUE(c.host->answer_offer(o::SignOut{"codex"}));
  // The notice is an update rather than part of the card, so it is looked for in seen, which
  // wait_for fills before each check.
  ASSERT_TRUE(c.wait_for([&] {
    for (const auto& u : c.seen)
      if (const auto* n = std::get_if<protocol::update::Notice>(&u);
          n && n->message == "Signed out of the Codex account selected for this conversation.")
        return true;
    return false;
  }));
  EXPECT_FALSE(c.host->current_offer());
  // The conversation's own agent is "full", so signing out of codex must leave the generation at
  // its starting 0.
  EXPECT_EQ(c.host->generation(), 0u);
}

TEST(ConnectCards, ASignInUnderASavedConnectionNeedsItSavedForTheAgent) {
  CardServices services;
  // Neither connection suits a codex sign-in: "work" is saved for claude, and "byok" is codex's
  // but set up through a provider. Each leads to its own message.
  services.read_connections = [](std::optional<std::string>) -> Task<base::Result<std::vector<agents::Connection>>> {
    co_return std::vector<agents::Connection>{{"work", "Work", "claude", agents::setup::Subscription{}},
                                              {"byok", "Azure", "codex", agents::setup::Provider{"acme", "azure", {}, {}}}};
  };
  // Always succeeds, so a failure on the card can only come from the check of the connection.
  services.agent_account = [](SignInMode, std::string, std::optional<std::string>, std::optional<std::string>,
                              std::weak_ptr<AgentLifecycle>, std::uint64_t, CardServices::Answers,
                              bool) -> Task<base::Result<void>> { co_return base::Result<void>{}; };
  struct Case {
    std::string connection;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{{"work", "This agent connection is not saved on the selected machine"},
                                         {"byok", "Connect this provider's saved integration before using it"}}) {
    base::testing::TempDir dir{"olva-cards"};
    AgentLifecycle::Setup setup;
    setup.agent = "codex";
    setup.connection = c.connection;
    setup.folder = {dir.path()};
    setup.cards = services;
    auto host = AgentLifecycle::create(rt().executor(), std::move(setup));
    // The call itself succeeds; the unsuitable connection shows up later, as a failed step.
    ASSERT_TRUE(host->begin_agent_sign_in("codex", SignInMode::sign_in, false, 0));
    // The same polling as Cards::wait_for, written out because Cards fixes the agent to "full" and
    // sets no connection.
    for (int i = 0; i < 500; ++i) {
      auto card = host->current_offer();
      if (card && std::holds_alternative<step::Failed>(card->offer.step)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Read again after the loop, so that running out of rounds fails the assertion below instead
    // of reading a step that is not there.
    auto card = host->current_offer();
    ASSERT_TRUE(card && std::holds_alternative<step::Failed>(card->offer.step));
    EXPECT_EQ(std::get<step::Failed>(card->offer.step).message, c.message);
  }
}

}  // namespace
}  // namespace olva::core::conversation
