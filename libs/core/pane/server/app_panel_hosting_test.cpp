// A browser pane hosting app panels: show, read and submit against the pane's state, and each new
// submission delivered to a real conversation pane endpoint before it is recorded.

#include "core/pane/server/app_panel_hosting.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>

#include "base/async/task_set.h"
#include "base/async/timer.h"
#include "base/testing/temp.h"
#include "core/pane/server/pane_kinds.h"
#include "core/pane/server/state_changes.h"
#include "core/pane/upgrade/pane_reach.h"

namespace olva::core::pane {
namespace {

namespace fs = std::filesystem;
namespace proto = protocol;
namespace kind = protocol::app_panel;
using base::async::Task;

/// A conversation pane that answers every `deliver` with `answer` and counts them, and describes
/// itself as conversation "c-9" of agent "builder".
class FakeConversation : public PaneRequestHandler {
 public:
  explicit FakeConversation(proto::Response answer) : answer_(std::move(answer)) {}
  // Replies go out through `out`; the returned Handled carries nothing extra. Deliveries are
  // stored before the answer is sent, so a test that has received its reply finds them in
  // `delivered`.
  Task<Handled> handle(proto::Request request, Outgoing out) override {
    auto* panel = std::get_if<proto::request::AppPanel>(&request);
    if (panel && std::holds_alternative<kind::Deliver>(panel->request)) {
      delivered.push_back(std::get<kind::Deliver>(panel->request));
      out.send(answer_);
    } else if (std::holds_alternative<proto::request::Describe>(request)) {
      proto::Summary summary;
      summary.id = "c-9";
      summary.agent = "builder";
      summary.title = "Fix the tests";
      out.send(proto::response::Attached{std::move(summary)});
    } else {
      // Any other request gets an error, so a message of the wrong kind cannot pass for an
      // acknowledgement.
      out.send(proto::response::Error{"unexpected"});
    }
    co_return Handled{};
  }
  std::vector<kind::Deliver> delivered;

 private:
  proto::Response answer_;
};

class AppPanelHostingTest : public ::testing::Test {
 protected:
  // Points OLVA_PANES into this test's temporary directory before the body runs; TearDown removes
  // the variable so that later tests do not inherit it.
  void SetUp() override { setenv("OLVA_PANES", (dir_ / "panes").c_str(), 1); }
  void TearDown() override { unsetenv("OLVA_PANES"); }

  /// Runs `body` with a conversation pane "local-conv" answering deliveries with `answer`.
  template <class Body>
  void with_conversation(std::shared_ptr<FakeConversation> conversation, Body body) {
    // The coroutine takes its arguments by value, so they live in its own frame across
    // suspensions. What `body` captures by reference belongs to the test, which stays blocked in
    // block_on until the end.
    auto whole = [](std::shared_ptr<FakeConversation> conversation, Body body) -> Task<void> {
      auto listener = co_await bind_pane_endpoint(pane_endpoint_path("local-conv"));
      EXPECT_TRUE(listener);
      // EXPECT_TRUE does not stop the test, and the ASSERT macros use a plain return, which a
      // coroutine does not allow; hence the explicit exit before the listener is used.
      if (!listener) co_return;
      PaneHandler handler{proto::PaneKind::chat, "local-conv", conversation, nullptr, nullptr};
      co_await base::async::with_task_scope([&](base::async::TaskScope& server) -> Task<void> {
        // Spawned next to the body and not awaited first, so the endpoint can answer while the
        // body waits for replies.
        server.spawn(run_pane_server(std::move(*listener), std::move(handler)));
        co_await body();
      });
    };
    base::async::Runtime runtime(2);
    // Turns a hang into a failed expectation. The 20 seconds exceed the 10 second acknowledgement
    // limit, so a single unanswered delivery would show its own error first.
    auto done = runtime.block_on(base::async::with_timeout(std::chrono::seconds(20), whole(conversation, body)));
    EXPECT_TRUE(done);
  }

  BrowserPane pane(bool desktop = false) {
    BrowserPane out;
    out.state = new_pane_shared_state("b1", dir_, proto::BrowserState{});
    out.shows_desktop = desktop;
    return out;
  }

  // Declared before dir_, whose initializer reads it; members are initialized in declaration
  // order.
  base::testing::TempDir temp_{"app-panel-hosting"};
  fs::path dir_ = temp_.path();
};

Task<base::Result<proto::AppPanel>> ask(AppPanelHost& host, BrowserPane& pane, kind::Request request) {
  co_return co_await host.serve_app_panel_request(proto::request::AppPanel{std::move(request)}, pane);
}

// Reduces an answer to a comparable text: "panel" for success, otherwise the refusal message.
std::string said(const base::Result<proto::AppPanel>& answer) { return answer ? "panel" : answer.error().message; }

// The document field ties the submission to one panel, and the id is what makes a second sending a
// repeat. With id "s1" the text ends in "id":"s1","action":"submit","values":{"n":1}.
std::string submission(const proto::AppPanel& panel, std::string id) {
  return R"({"document":")" + panel.id + R"(","id":")" + id + R"(","action":"submit","values":{"n":1}})";
}

constexpr std::string_view kPanel = R"({"title":"Pick","html":"<p>x</p>"})";

// Without an origin nothing is ever delivered, so the submissions here are recorded straight away
// and the fake conversation stays idle.
TEST_F(AppPanelHostingTest, ShowsReadsAndRecordsWithoutAnOrigin) {
  auto host = new_app_panel_hosting();
  auto browser = pane();
  auto desktop = pane(true);
  with_conversation(std::make_shared<FakeConversation>(proto::response::Ok{}), [&]() -> Task<void> {
    EXPECT_EQ(said(co_await ask(*host, browser, kind::Read{})), "This browser has no app panel");
    EXPECT_EQ(said(co_await ask(*host, desktop, kind::Read{})), "A remote desktop cannot host an app panel");
    EXPECT_EQ(said(co_await ask(*host, browser, kind::Origin{})), "This panel request requires an agent conversation");
    // The first 19 characters are exactly the prefix "Invalid app panel: "; the reason after it is
    // left unchecked.
    EXPECT_EQ(said(co_await ask(*host, browser, kind::Show{"{}", std::nullopt})).substr(0, 19), "Invalid app panel: ");

    auto first = co_await ask(*host, browser, kind::Show{std::string(kPanel), std::nullopt});
    EXPECT_TRUE(first);
    auto state = copy_pane_shared_state(*browser.state);
    EXPECT_EQ(state.url, "about:blank#olva-app-" + first->id);
    EXPECT_EQ(state.title, "Pick");
    auto recorded = co_await ask(*host, browser, kind::Submit{submission(*first, "s1"), std::nullopt});
    EXPECT_EQ(recorded->events.size(), 1u);
    // The same id again succeeds but adds no event, so the count stays at one.
    auto again = co_await ask(*host, browser, kind::Submit{submission(*first, "s1"), std::nullopt});
    EXPECT_EQ(again->events.size(), 1u);

    // Showing identical JSON still makes a new panel with its own id and no events, which is why a
    // submission naming the first panel is refused below.
    auto second = co_await ask(*host, browser, kind::Show{std::string(kPanel), std::nullopt});
    EXPECT_NE(second->id, first->id);
    EXPECT_TRUE(second->events.empty());
    EXPECT_EQ(said(co_await ask(*host, browser, kind::Submit{submission(*first, "s2"), std::nullopt})),
              "This app panel has been replaced; use the current panel");
    // A refused show leaves the panel as it was.
    EXPECT_EQ(said(co_await ask(*host, browser, kind::Show{R"({"title":""})", std::nullopt})),
              "An app panel needs a title of at most 200 bytes");
    // Reading back the second panel's id proves that neither the outdated submission nor the
    // refused show replaced it.
    EXPECT_EQ((co_await ask(*host, browser, kind::Read{}))->id, second->id);
    // Closes the pane through its shared state, without telling the host, so the next request has
    // to discover it there.
    publish_shared_state(*browser.state, close_browser_state);
    EXPECT_EQ(said(co_await ask(*host, browser, kind::Read{})), "This browser pane has closed");
  });
}

TEST_F(AppPanelHostingTest, DeliversEachNewSubmissionOnceBeforeRecordingIt) {
  auto host = new_app_panel_hosting();
  auto browser = pane();
  auto conversation = std::make_shared<FakeConversation>(proto::response::Ok{});
  with_conversation(conversation, [&]() -> Task<void> {
    // "local-conv" is the name the fake's endpoint is bound under, and "c-9" is the conversation
    // named in the delivery.
    auto panel = co_await ask(*host, browser, kind::Show{std::string(kPanel), proto::Origin{"local-conv", "c-9"}});
    proto::MessageAuthor author{"p1", "Ada", std::nullopt};
    auto sent = co_await ask(*host, browser, kind::Submit{submission(*panel, "s1"), author});
    EXPECT_EQ(sent->events.size(), 1u);
    // The trial recording reports a repeat, so the host returns before connecting and the fake
    // still counts one delivery.
    co_await ask(*host, browser, kind::Submit{submission(*panel, "s1"), author});
    EXPECT_EQ(conversation->delivered.size(), 1u);
    // The expectation above does not end the test, and front() on an empty vector is undefined.
    if (conversation->delivered.empty()) co_return;
    const auto& deliver = conversation->delivered.front();
    EXPECT_EQ(deliver.conversation, "c-9");
    EXPECT_EQ(deliver.document, panel->id);
    EXPECT_EQ(deliver.title, "Pick");
    // The event comes from the trial copy, so it already has its sequence number although the pane
    // had recorded nothing when it was sent.
    EXPECT_EQ(deliver.event.sequence, 1u);
    EXPECT_EQ(deliver.event.values, R"({"n":1})");
    EXPECT_EQ(deliver.author->name, "Ada");
  });
}

TEST_F(AppPanelHostingTest, AFailedDeliveryRecordsNothing) {
  auto host = new_app_panel_hosting();
  auto browser = pane();
  auto refusing = std::make_shared<FakeConversation>(
      proto::response::Error{"The originating conversation has changed. Ask the agent to open a new panel."});
  with_conversation(refusing, [&]() -> Task<void> {
    auto panel = co_await ask(*host, browser, kind::Show{std::string(kPanel), proto::Origin{"local-conv", "c"}});
    // An error response from the conversation reaches the page word for word, with no prefix.
    EXPECT_EQ(said(co_await ask(*host, browser, kind::Submit{submission(*panel, "s1"), std::nullopt})),
              "The originating conversation has changed. Ask the agent to open a new panel.");
    EXPECT_TRUE((co_await ask(*host, browser, kind::Read{}))->events.empty());

    // No endpoint is bound under "local-gone", so the connection itself fails. Only the prefix is
    // compared, as the rest depends on the system's error.
    panel = co_await ask(*host, browser, kind::Show{std::string(kPanel), proto::Origin{"local-gone", "c"}});
    auto lost = said(co_await ask(*host, browser, kind::Submit{submission(*panel, "s1"), std::nullopt}));
    EXPECT_TRUE(lost.starts_with("Could not send the submission to the agent: ")) << lost;
    EXPECT_TRUE((co_await ask(*host, browser, kind::Read{}))->events.empty());
  });
  // An Asked response arrives without any session error, yet only Ok counts as an acknowledgement.
  // Host and browser are reused, and the new Show points the origin back at the running endpoint.
  auto odd = std::make_shared<FakeConversation>(proto::response::Asked{"?"});
  with_conversation(odd, [&]() -> Task<void> {
    auto panel = co_await ask(*host, browser, kind::Show{std::string(kPanel), proto::Origin{"local-conv", "c"}});
    EXPECT_EQ(said(co_await ask(*host, browser, kind::Submit{submission(*panel, "s1"), std::nullopt})),
              "The agent did not acknowledge the submission");
  });
}

TEST_F(AppPanelHostingTest, AViewActionsSourceIsTheConversationThatDescribesItself) {
  with_conversation(std::make_shared<FakeConversation>(proto::response::Ok{}), [&]() -> Task<void> {
    // The lookup goes through the endpoint: the fake answers Describe with a summary, whose agent
    // and title become the actor's name and title.
    auto actor = co_await describe_view_source("local-conv");
    EXPECT_TRUE(actor);
    if (!actor) co_return;
    auto agent = std::get<proto::presence_actor::Agent>(*actor);
    // The serving side stamps the summary with the id it serves the pane under.
    EXPECT_EQ(agent.session, "local-conv");
    EXPECT_EQ(agent.name, "builder");
    EXPECT_EQ(agent.title, "Fix the tests");
    // With no endpoint of that name the result is empty, the same value begin_act takes for an
    // unknown actor.
    EXPECT_FALSE(co_await describe_view_source("local-nobody"));
  });
}

}  // namespace
}  // namespace olva::core::pane
