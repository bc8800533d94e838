/*
 * Drives ViewControlState directly, with plain numbers standing for connections and no pane server
 * involved. The tests follow actions from begin_act through complete, time-out or disconnect to
 * what wait returns, using a second thread where an asker has to be waiting meanwhile. The last
 * test covers the JSON reading and writing of browser actions instead.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/pane/protocol/view_control_state.h"

namespace olva::core::pane::protocol {
namespace {

using namespace std::chrono_literals;

// Turns a result into text, so that one EXPECT_EQ checks both whether a call failed and which rule
// refused it.
std::string refusal(const base::Result<void>& r) { return r ? "ok" : r.error().message; }

TEST(ViewControl, AttachAndList) {
  ViewControlState s;
  EXPECT_TRUE(s.list().empty());
  EXPECT_EQ(refusal(s.attach(1, {"b", "B", std::nullopt})), "ok");
  // The id "c" is free, so this refusal comes from the connection already holding "b".
  EXPECT_EQ(refusal(s.attach(1, {"c", "C", std::nullopt})), "This connection already renders a view");
  EXPECT_EQ(refusal(s.attach(2, {"b", "B2", std::nullopt})), "The renderer needs a unique id and a name");
  EXPECT_EQ(refusal(s.attach(2, {"a", "", std::nullopt})), "The renderer needs a unique id and a name");
  // Attached in the order "b", "ab", "a" but listed as "a", "ab", "b", which shows that the order
  // comes from the ids and not from the time of attaching.
  EXPECT_EQ(refusal(s.attach(2, {"ab", "AB", std::nullopt})), "ok");
  EXPECT_EQ(refusal(s.attach(3, {"a", "A", std::nullopt})), "ok");
  std::vector<std::string> ids;
  for (const Renderer& r : s.list()) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "ab", "b"}));
  // Connection 2 held "ab", so "a" and "b" remain.
  s.connection_closed(2);
  EXPECT_EQ(s.list().size(), 2u);
}

TEST(ViewControl, OneActionPerViewCountedFromOne) {
  ViewControlState s;
  ASSERT_TRUE(s.attach(1, {"r", "R", std::nullopt}));
  ASSERT_TRUE(s.attach(2, {"q", "Q", std::nullopt}));
  // Connection 9 never attaches, which is what allows it to ask for actions.
  auto unknown = s.begin_act(9, "x");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "That view is not open. Inspect the available views again.");
  // View "q" is open and idle; the refusal is due to connection 1 being a renderer itself.
  EXPECT_EQ(s.begin_act(1, "q").error().message, "Use a separate connection to request view actions");
  auto first = s.begin_act(9, "r");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, "1");
  EXPECT_EQ(first->renderer_connection, 1u);
  EXPECT_EQ(s.begin_act(9, "r").error().message, "Another action is running in that view");
  // The three refused requests consumed no number, so the second accepted action is "2". A busy
  // "r" does not hold up "q".
  auto other = s.begin_act(9, "q");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->id, "2");

  // The refused completions that follow must leave action "1" unfinished, or the accepted one
  // further down would be ignored as late and the Page would not reach the asker.
  EXPECT_EQ(refusal(s.complete(9, "1", browser_control::Output{output::Done{}}, std::nullopt)),
            "Only the mounted view can complete its actions");
  EXPECT_EQ(refusal(s.complete(2, "1", browser_control::Output{output::Done{}}, std::nullopt)),
            "That action belongs to another view");
  EXPECT_EQ(refusal(s.complete(1, "1", std::nullopt, std::nullopt)), "A view action must return either a result or an error");
  EXPECT_EQ(refusal(s.complete(1, "1", browser_control::Output{output::Done{}}, std::string("x"))),
            "A view action must return either a result or an error");

  // Either order of the two threads passes: if complete runs first, wait finds the action done and
  // returns without sleeping.
  auto waiting = std::async(std::launch::async, [&] { return s.wait("1", 5s); });
  EXPECT_EQ(refusal(s.complete(1, "1", browser_control::Output{output::Page{"{}"}}, std::nullopt)), "ok");
  ActOutcome got = waiting.get();
  ASSERT_TRUE(got.output);
  EXPECT_TRUE(std::holds_alternative<output::Page>(*got.output));
  // The view is free again; an error text reaches the asker unchanged.
  auto again = s.begin_act(9, "r");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, "3");
  // Completed before wait is called, on the same thread, so the error has to be kept in the
  // pending entry until it is collected.
  ASSERT_TRUE(s.complete(1, "3", std::nullopt, std::string("Element not found")));
  ActOutcome failed = s.wait("3", 5s);
  EXPECT_FALSE(failed.output);
  EXPECT_EQ(failed.error, "Element not found");
}

TEST(ViewControl, TimeOutsAndDisconnects) {
  ViewControlState s;
  ASSERT_TRUE(s.attach(1, {"r", "R", std::nullopt}));
  auto a = s.begin_act(9, "r");
  ASSERT_TRUE(a);
  // Nobody completes the action, so the 20 ms limit runs out and wait removes the entry.
  ActOutcome late = s.wait(a->id, 20ms);
  EXPECT_EQ(late.error, "The view action timed out and may have happened. Inspect the page before trying again.");
  // The late completion is answered "ready" and the view takes a new action at once.
  EXPECT_EQ(refusal(s.complete(1, a->id, browser_control::Output{output::Done{}}, std::nullopt)), "ok");
  auto b = s.begin_act(9, "r");
  ASSERT_TRUE(b);
  auto waiting = std::async(std::launch::async, [&] { return s.wait(b->id, 5s); });
  // Gives the other thread time to enter wait. The expected text does not depend on it, since
  // connection_closed leaves a finished entry for a later wait to find.
  std::this_thread::sleep_for(10ms);
  s.connection_closed(1);
  EXPECT_EQ(waiting.get().error, "The view closed. Reopen it and inspect the page before continuing.");
  EXPECT_TRUE(s.list().empty());
}

TEST(ViewControl, PresenceSeesIdentifiedViewsAndActionsWithTheirActors) {
  ViewControlState s;
  PresenceIdentity ada{"i1", "Ada", std::nullopt, std::nullopt};
  auto before = s.version();
  ASSERT_TRUE(s.attach(1, {"r", "R", ada}));
  ASSERT_TRUE(s.attach(2, {"q", "Q", std::nullopt}));
  EXPECT_GT(s.version(), before);
  EXPECT_TRUE(s.renders(1));
  EXPECT_FALSE(s.renders(9));
  // The actor is stored with the action by begin_act and comes back unchanged through seen.
  auto agent = PresenceActor{presence_actor::Agent{"c-1", "builder", "Fix the tests"}};
  auto acted = s.begin_act(9, "r", agent);
  ASSERT_TRUE(acted);
  ASSERT_TRUE(s.begin_act(8, "q"));  // an unknown actor is not shown
  auto seen = s.seen();
  ASSERT_EQ(seen.identified.size(), 1u);
  EXPECT_EQ(seen.identified.front().id, "r");
  ASSERT_EQ(seen.running.size(), 1u);
  EXPECT_EQ(seen.running.front().id, acted->id);
  EXPECT_EQ(seen.running.front().renderer, "r");
  EXPECT_EQ(std::get<presence_actor::Agent>(seen.running.front().actor).title, "Fix the tests");
  auto during = s.version();
  ASSERT_TRUE(s.complete(1, acted->id, browser_control::Output{output::Done{}}, std::nullopt));
  EXPECT_GT(s.version(), during);
  // No one has called wait, so the entry is still pending; it is hidden because it is done.
  EXPECT_TRUE(s.seen().running.empty());
}

// An action may be given by name or by its position in the variant: Snapshot is 0, Navigate is 2
// and Reload is 10, so 11 is out of range. The array form lists the tag and then the fields in
// declared order, which makes "fill" with one value too short. Back does not deny unknown fields,
// so "why" is dropped.
TEST(ViewControl, BrowserActionsReadByNameOrIndex) {
  struct Case {
    const char* text;
    const char* read;  // written back, or the start of the failure
  } cases[] = {
      {R"({"url":"https://a.example","action":"navigate"})", R"({"action":"navigate","url":"https://a.example"})"},
      {R"({"action":2,"url":"https://a.example"})", R"({"action":"navigate","url":"https://a.example"})"},
      {R"({"action":11})", "invalid value"},
      {R"({"action":"Navigate","url":"x"})", "unknown variant `Navigate`"},
      {R"(["click","r7"])", R"({"action":"click","reference":"r7"})"},
      {R"(["fill","r7"])", "invalid length"},
      {R"({"action":"back","why":"x"})", R"({"action":"back"})"},
  };
  for (const auto& c : cases) {
    auto read = json::read<browser_control::Action>(std::string_view(c.text));
    // Successful reads are written back, which puts the tag first whatever the input order;
    // failures are compared by the start of their message.
    std::string got = read ? json::write(*read) : read.error().message;
    EXPECT_TRUE(got.starts_with(c.read)) << c.text << " -> " << got;
  }
}

}  // namespace
}  // namespace olva::core::pane::protocol
