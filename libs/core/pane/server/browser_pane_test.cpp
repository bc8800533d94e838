/*
 * Exercises the browser pane's handler against an in-memory pane: which requests are refused and
 * in which words, what the served ones answer, which moves count as visits, what watchers receive,
 * and how typed text becomes an address. The handler tests run a coroutine through `run`, pass
 * requests to serve_browser_request and read what it queued on a QueuedConnection. The address
 * tests call the functions directly and need no runtime.
 */
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <set>

#include "base/testing/temp.h"
#include "core/pane/server/browser_pane.h"
#include "core/pane/server/state_changes.h"
#include "core/pane/server/test_support.h"

namespace olva::core::pane {
namespace {

namespace asio = boost::asio;
namespace r = protocol::request;
using base::async::Task;
using testing::QueuedConnection;

// The refusal expected for a kind that is neither served nor listed with a text of its own.
constexpr std::string_view kBrowserNoAgent = "this pane is a browser -- there is no agent here to talk to";

// An open pane "b1" in /work/site whose recorder appends to `visits`. The recorder captures
// `this`, so a fixture must stay where it was built: a copy would share the pane, and its visits
// would still land in the first object.
struct BrowserFixture {
  std::shared_ptr<BrowserPane> pane = std::make_shared<BrowserPane>();
  std::vector<WebsiteVisit> visits;
  BrowserFixture(std::string url = "https://start.example/", bool desktop = false) {
    protocol::BrowserState initial;
    initial.url = std::move(url);
    pane->state = new_pane_shared_state("b1", "/work/site", std::move(initial));
    pane->shows_desktop = desktop;
    pane->record_visit = [this](const WebsiteVisit& v) -> base::Result<void> {
      visits.push_back(v);
      return {};
    };
  }
};

// Runs the coroutine to its end on a fresh runtime. A coroutine lambda reads its captures through
// the lambda object, so that object must outlive the coroutine; it does, because block_on returns
// only when the coroutine has finished.
template <class F>
void run(F&& body) {
  base::async::Runtime rt(1);
  rt.block_on(std::forward<F>(body)());
}

// Gives an error's own message, or the tag of another response, so a failed comparison with "ok"
// prints what went wrong.
std::string message_of(const protocol::Response& response) {
  if (auto* e = std::get_if<protocol::response::Error>(&response)) return e->message;
  return std::string(protocol::response_tag(response));
}

TEST(BrowserGate, EveryRequestKindIsServedOrRefusedWithItsText) {
  // Exact refusal text by request tag. A tag found neither here nor in `served` must get
  // kBrowserNoAgent.
  std::map<std::string_view, std::string_view> refused;
  for (auto tag : testing::kConnectionRequests) refused[tag] = "This request is handled by the connection";
  refused["notes"] = "Notes require a files pane";
  refused["bookmark"] = "This operation belongs to a chat pane";
  refused["upload_attachment"] = "Files go to a conversation or a files pane";
  refused["app_control"] = "Browser control must use its own connection";
  refused["browser_control"] = "Browser control must use its own connection";
  refused["nudge"] = "a browser has nothing to re-read";
  const std::set<std::string_view> served = {"sharing", "watch", "describe", "quit", "navigate", "app_panel", "loaded"};

  // Holds every refusal text, so a served request that fails for another reason can be told from
  // one the gate turned away. app_panel is such a case: the fixture sets no panel host, so it
  // fails with a message outside this set.
  std::set<std::string> refusal_texts;
  for (auto& [tag, text] : refused) refusal_texts.insert(std::string(text));
  refusal_texts.insert(std::string(kBrowserNoAgent));

  auto all = testing::every_request();
  // Pins the number of requests, so a newly added one fails here until somebody decides whether a
  // browser serves or refuses it.
  ASSERT_EQ(all.size(), 90u);
  std::size_t agent_refusals = 0;
  run([&]() -> Task<void> {
    for (auto& request : all) {
      // A fresh pane for each request, since quit or navigate would otherwise change what the next
      // one meets.
      BrowserFixture f;
      QueuedConnection c(co_await asio::this_coro::executor);
      // Read before the request is moved into the handler.
      std::string tag(protocol::request_tag(request));
      SCOPED_TRACE(tag);
      auto outcome = co_await serve_browser_request(std::move(request), *f.pane, c.connection);
      // A served watch leaves its stream running in the slot, so it is stopped before the
      // connection and the pane go out of scope.
      co_await c.slot.stop();
      if (served.contains(tag)) {
        // Served: whatever it answers, it is not a refusal of the kind.
        if (!outcome) {
          EXPECT_FALSE(refusal_texts.contains(outcome.error().message)) << tag << ": " << outcome.error().message;
        }
        continue;
      }
      // The ASSERT macros of GoogleTest leave with a plain `return`, which a coroutine may not
      // contain; the CO_ variants are used inside coroutines instead.
      CO_ASSERT_TRUE(!(outcome.has_value()));
      auto it = refused.find(tag);
      std::string_view expected = it == refused.end() ? kBrowserNoAgent : it->second;
      if (it == refused.end()) ++agent_refusals;
      EXPECT_EQ(outcome.error().message, expected) << tag;
      // A refusal is only returned: nothing may be queued beside it, and the address must be as it
      // was.
      EXPECT_TRUE(c.drain().empty()) << tag << " answered besides refusing";
      EXPECT_EQ(copy_pane_shared_state(*f.pane->state).url, "https://start.example/") << tag;
    }
  });
  // Of the 90 requests 67 get the general text, which leaves 23 that are served or have a text of
  // their own. A kind that slips from one group to the other changes this count.
  EXPECT_EQ(agent_refusals, 67u);
}

TEST(BrowserGate, DescribeSummarisesThePane) {
  BrowserFixture f("https://a.example/", /*desktop=*/true);
  // Returning true reports the state as changed.
  publish_shared_state(*f.pane->state, [](protocol::BrowserState& s) {
    s.title = "A";
    s.via = "agent";
    return true;
  });
  run([&]() -> Task<void> {
    QueuedConnection c(co_await asio::this_coro::executor);
    protocol::Request request_102 = r::Describe{};
    EXPECT_TRUE(co_await serve_browser_request(std::move(request_102), *f.pane, c.connection));
    auto got = c.drain();
    CO_ASSERT_EQ(got.size(), 1u);
    auto* attached = std::get_if<protocol::response::BrowserAttached>(&got[0]);
    CO_ASSERT_TRUE(attached != nullptr);
    EXPECT_EQ(attached->browser.id, "b1");
    EXPECT_EQ(attached->browser.cwd, "/work/site");
    EXPECT_EQ(attached->browser.url, "https://a.example/");
    EXPECT_EQ(attached->browser.title, "A");
    EXPECT_EQ(attached->browser.via, "agent");
    EXPECT_TRUE(attached->browser.desktop);
  });
}

TEST(BrowserGate, NavigateAndLoadedRecordOnlyWebPagesOfAnOpenNonDesktopPane) {
  struct Case {
    const char* name;
    bool desktop;
    // A plain function pointer, which a lambda without captures converts to, so each run makes its
    // own request and can move it away.
    protocol::Request (*request)();
    std::vector<std::string> visited;  // the labels recorded
    std::string url_after;
  };
  const std::vector<Case> cases = {
      {"web page", false, [] { return protocol::Request{r::Navigate{"https://b.example/"}}; },
       {"https://b.example/"}, "https://b.example/"},
      {"typed words get a scheme", false, [] { return protocol::Request{r::Navigate{"  b.example "}}; },
       {"https://b.example"}, "https://b.example"},
      {"blank page", false, [] { return protocol::Request{r::Navigate{"about:blank"}}; }, {}, "about:blank"},
      {"desktop pane", true, [] { return protocol::Request{r::Navigate{"https://b.example/"}}; }, {},
       "https://b.example/"},
      {"loaded names its title", false,
       [] { return protocol::Request{r::Loaded{"https://start.example/", "Start"}}; }, {"Start"},
       "https://start.example/"},
      {"late load of another page", false,
       [] { return protocol::Request{r::Loaded{"https://old.example/", "Old"}}; }, {},
       "https://start.example/"},
  };
  for (const auto& c : cases) {
    BrowserFixture f("https://start.example/", c.desktop);
    SCOPED_TRACE(c.name);
    run([&]() -> Task<void> {
      QueuedConnection conn(co_await asio::this_coro::executor);
      protocol::Request request_144 = c.request();
      auto outcome = co_await serve_browser_request(std::move(request_144), *f.pane, conn.connection);
      EXPECT_TRUE(outcome) << c.name;
      auto got = conn.drain();
      // A request that records nothing is still answered, and with exactly one Ok.
      CO_ASSERT_EQ(got.size(), 1u);
      EXPECT_TRUE(std::holds_alternative<protocol::response::Ok>(got[0])) << c.name;
    });
    std::vector<std::string> labels;
    for (auto& v : f.visits) {
      labels.push_back(v.label);
      EXPECT_EQ(v.cwd, "/work/site");
    }
    EXPECT_EQ(labels, c.visited) << c.name;
    EXPECT_EQ(copy_pane_shared_state(*f.pane->state).url, c.url_after) << c.name;
  }
}

TEST(BrowserGate, AFailedVisitRecordIsTheAnswer) {
  BrowserFixture f;
  f.pane->record_visit = [](const WebsiteVisit&) -> base::Result<void> {
    return base::fail(base::ErrorKind::busy, "recent places are full");
  };
  run([&]() -> Task<void> {
    QueuedConnection c(co_await asio::this_coro::executor);
    protocol::Request request_167 = r::Navigate{"https://b.example/"};
    auto outcome = co_await serve_browser_request(std::move(request_167), *f.pane, c.connection);
    CO_ASSERT_TRUE(!(outcome));
    EXPECT_EQ(outcome.error().message, "recent places are full");
    // The failure is the whole outcome: no Ok was queued ahead of it.
    EXPECT_TRUE(c.drain().empty());
  });
}

TEST(BrowserGate, WatchStartsFromTheWholeStateAndAQuitReachesEveryWatcher) {
  BrowserFixture f;
  run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // Two connections keep the streamed states of the watcher apart from the Ok answers to the
    // requests that cause them.
    QueuedConnection watcher(ex), other(ex);
    protocol::Request request_179 = r::Watch{};
    EXPECT_TRUE(co_await serve_browser_request(std::move(request_179), *f.pane, watcher.connection));
    // A second watch on the same connection replaces the first: each change still comes once.
    protocol::Request request_181 = r::Watch{};
    EXPECT_TRUE(co_await serve_browser_request(std::move(request_181), *f.pane, watcher.connection));
    // Both watches opened with the whole state, so it is read twice before any change is looked
    // at.
    for (int i = 0; i < 2; ++i) {
      auto first = co_await watcher.next();
      CO_ASSERT_TRUE(first);
      auto* state = std::get_if<protocol::response::Browser>(&*first);
      CO_ASSERT_TRUE(state != nullptr);
      EXPECT_EQ(state->state.url, "https://start.example/");
    }
    protocol::Request request_189 = r::Navigate{"https://b.example/"};
    EXPECT_TRUE(co_await serve_browser_request(std::move(request_189), *f.pane, other.connection));
    protocol::Request request_190 = r::Quit{};
    EXPECT_TRUE(co_await serve_browser_request(std::move(request_190), *f.pane, other.connection));
    protocol::Request request_191 = r::Quit{};
    EXPECT_TRUE(co_await serve_browser_request(std::move(request_191), *f.pane, other.connection));

    // One navigate and two quits must give three states. Had the first watch gone on beside the
    // second, each change would come twice and the queue would not be empty below.
    std::vector<protocol::BrowserState> seen;
    for (int i = 0; i < 3; ++i) {
      auto next = co_await watcher.next();
      CO_ASSERT_TRUE(next);
      seen.push_back(std::get<protocol::response::Browser>(*next).state);
    }
    EXPECT_EQ(seen[0].url, "https://b.example/");
    // Navigating puts the address just left into the history.
    EXPECT_EQ(seen[0].history, std::vector<std::string>{"https://start.example/"});
    EXPECT_TRUE(seen[1].closed);
    // Quitting a closed pane is published again, which is why a third state arrives.
    EXPECT_TRUE(seen[2].closed);
    EXPECT_TRUE(watcher.drain().empty());
    auto answers = other.drain();
    CO_ASSERT_EQ(answers.size(), 3u);
    for (auto& a : answers) EXPECT_EQ(message_of(a), "ok");
    // The stream is still running and uses this connection, so it is stopped before the connection
    // is destroyed.
    co_await watcher.slot.stop();
  });
}

/// A private OLVA_HOME for the share records and the machine id, removed afterwards.
struct PrivateHome {
  // Must stay ahead of `home`: members are built in order, so the path exists when the variable is
  // set, and they are destroyed in reverse, so the variable is dealt with before the directory
  // goes.
  base::testing::TempDir dir{"browser-share"};
  base::testing::ScopedEnv home{"OLVA_HOME", dir.path().string()};
};

TEST(BrowserGate, SharingOffersThePaneTitledByItsPageOrAddress) {
  PrivateHome home;
  struct Case {
    std::optional<std::string> title;
    std::string expected;
  };
  // "Docs" is used as it stands; "  " trims to nothing and a missing title has no text, so both
  // fall back to the address.
  for (const auto& c : std::vector<Case>{{"Docs", "Docs"}, {"  ", "https://start.example/"}, {std::nullopt, "https://start.example/"}}) {
    BrowserFixture f;
    // Reports a load of the address already shown, so that the title is taken for the current
    // page.
    publish_shared_state(*f.pane->state, [&](protocol::BrowserState& s) { return note_page_loaded(s, s.url, c.title); });
    std::vector<protocol::Response> answers;
    run([&]() -> Task<void> {
      QueuedConnection conn(co_await asio::this_coro::executor);
      protocol::Request ask = r::Sharing{};
      EXPECT_TRUE(co_await serve_browser_request(std::move(ask), *f.pane, conn.connection));
      // Taken out of the coroutine so that the checks below can use the ordinary ASSERT macros.
      answers = conn.drain();
    });
    ASSERT_EQ(answers.size(), 1u);
    auto* offer = std::get_if<protocol::response::Shareable>(&answers[0]);
    ASSERT_NE(offer, nullptr) << protocol::response_tag(answers[0]);
    EXPECT_EQ(offer->subject.kind, protocol::SubjectKind::browser);
    // Only the end is compared, because the key also holds this computer's machine id, which
    // differs from run to run.
    EXPECT_TRUE(offer->subject.target.ends_with("\nb1")) << offer->subject.target;
    EXPECT_EQ(offer->subject.title, c.expected);
  }
}

TEST(BrowserAddress, NormalisesTypedText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "about:blank"},
      {"   ", "about:blank"},
      {" https://x.example/a ", "https://x.example/a"},
      {"ftp://files.example", "ftp://files.example"},
      {"about:config", "about:config"},
      {"8080", "http://localhost:8080"},
      {":3000", "http://localhost:3000"},
      {"99999", "https://99999"},
      {"localhost:5173/app", "http://localhost:5173/app"},
      {"127.0.0.1:8000", "http://127.0.0.1:8000"},
      {"127.9.8.7/x", "http://127.9.8.7/x"},
      {"[::1]:8080/x", "http://[::1]:8080/x"},
      {"LOCALHOST", "http://LOCALHOST"},
      {"example.com/path", "https://example.com/path"},
      // Names that only look local are the web like any other name.
      {"127.example.com", "https://127.example.com"},
      {"127.0.0.1.example.com:80", "https://127.0.0.1.example.com:80"},
      {"localhost.example.com", "https://localhost.example.com"},
      {"[::2]:80", "https://[::2]:80"},
  };
  for (const auto& [typed, expected] : cases) EXPECT_EQ(normalise_browser_address(typed), expected) << typed;
}

TEST(BrowserAddress, SettingTheShownAddressTellsNobody) {
  // A default state does not show about:blank yet, so the first call below is a real change and
  // gives true.
  auto shared = new_pane_shared_state("b", "/", protocol::BrowserState{});
  auto watcher = subscribe_pane_shared_state(*shared);
  EXPECT_TRUE(set_browser_address(*shared, ""));
  EXPECT_EQ(copy_pane_shared_state(*shared).url, "about:blank");
  EXPECT_FALSE(set_browser_address(*shared, "  about:blank "));
  // Two calls but one message: the first receive takes the real change, and the empty second one
  // shows that the repeat, equal after trimming, was silent.
  EXPECT_TRUE(watcher.try_recv().has_value());
  EXPECT_FALSE(watcher.try_recv().has_value());
  publish_shared_state(*shared, close_browser_state);
  // A closed pane keeps its address, even for one it has not shown before.
  EXPECT_FALSE(set_browser_address(*shared, "https://late.example/"));
}

}  // namespace
}  // namespace olva::core::pane
