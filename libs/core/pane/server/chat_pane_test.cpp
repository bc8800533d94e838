// A chat pane served on a real endpoint with its agent lifecycle and an SDK agent: a watcher sees
// the agent start, and retry_agent, set_folder and set_agent answer over the socket.

#include "core/pane/server/chat_pane.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <fstream>

#include "base/async/task_set.h"
#include "base/async/timer.h"
#include "core/acp/peer_agent_test_support.h"
#include "core/pane/server/pane_kinds.h"
#include "core/pane/server/socket_client_test_support.h"

namespace olva::core::pane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace r = protocol::request;
using base::async::Task;
using testing::Client;
using testing::connect_client;

/// Reads updates until one of type U comes (at most 200 lines).
template <class U>
Task<std::optional<U>> update_of(Client& client) {
  for (int i = 0; i < 200; ++i) {
    auto a = co_await client.answer();
    if (const auto* u = std::get_if<protocol::response::Update>(&a))
      if (const auto* x = std::get_if<U>(&u->update)) co_return *x;
    if (std::holds_alternative<protocol::response::Error>(a)) co_return std::nullopt;
  }
  co_return std::nullopt;
}

/// Reads past updates to the request's own answer.
Task<protocol::Response> reply(Client& client) {
  for (;;) {
    auto a = co_await client.answer();
    if (!std::holds_alternative<protocol::response::Update>(a)) co_return a;
  }
}

Task<void> exercise(fs::path endpoint, std::shared_ptr<conversation::AgentLifecycle> host, fs::path folder) {
  Client watcher = co_await connect_client(endpoint);
  Client asker = co_await connect_client(endpoint);
  protocol::Request watch = r::Watch{};
  co_await watcher.send(std::move(watch));
  auto first = co_await update_of<protocol::update::Status>(watcher);
  EXPECT_TRUE(first);
  host->start_agent_in_background("full");
  auto agent = co_await update_of<protocol::update::Agent>(watcher);
  EXPECT_TRUE(agent && agent->agent == "full");

  protocol::Request retry = r::RetryAgent{};
  co_await asker.send(std::move(retry));
  auto retried = co_await reply(asker);
  EXPECT_TRUE(std::holds_alternative<protocol::response::Ok>(retried));
  EXPECT_EQ(host->generation(), 2u);

  fs::create_directory(folder / "sub");
  protocol::Request move = r::SetFolder{"sub"};
  co_await asker.send(std::move(move));
  auto moved = co_await reply(asker);
  EXPECT_TRUE(std::holds_alternative<protocol::response::Folder>(moved));
  if (const auto* f = std::get_if<protocol::response::Folder>(&moved))
    EXPECT_EQ(f->folder, fs::canonical(folder / "sub").string());
  protocol::Request nowhere = r::SetFolder{"missing"};
  co_await asker.send(std::move(nowhere));
  auto refused = co_await reply(asker);
  EXPECT_TRUE(std::holds_alternative<protocol::response::Error>(refused));
  if (const auto* e = std::get_if<protocol::response::Error>(&refused)) EXPECT_EQ(e->message, "There is no folder at missing");

  // The folder change runs in the background; the agent change waits for it as a notice.
  for (int i = 0; i < 500 && host->generation() < 3; ++i) co_await base::async::sleep(std::chrono::milliseconds(20));
  for (int i = 0; i < 500 && host->reported_status() == protocol::ConversationStatus::starting; ++i)
    co_await base::async::sleep(std::chrono::milliseconds(20));
  protocol::Request other = r::SetAgent{"plain"};
  co_await asker.send(std::move(other));
  auto set = co_await reply(asker);
  EXPECT_TRUE(std::holds_alternative<protocol::response::Ok>(set));
  std::optional<protocol::update::Agent> switched;
  while ((switched = co_await update_of<protocol::update::Agent>(watcher)) && switched->agent != "plain") {
  }
  EXPECT_TRUE(switched);

  // What the host does not serve yet keeps the stand-in's words.
  protocol::Request prompt = r::Prompt{"hello"};
  co_await asker.send(std::move(prompt));
  auto unserved = co_await reply(asker);
  const auto* unserved_error = std::get_if<protocol::response::Error>(&unserved);
  EXPECT_TRUE(unserved_error && unserved_error->message == kNoConversationHost);
  (void)co_await host->stop_pane_agent();
}

TEST(ChatPane, TheAgentLifecycleAnswersOverTheSocket) {
  SKIP_WITHOUT_PEERS();
  acp::testing::PeerRun run;
  auto settings = run.dir.file("config.toml");
  {
    std::ofstream out(settings);
    out << "[agents]\nfull = '" << run.command("full") << "'\nplain = '" << run.command("plain") << "'\n";
  }
  fs::path endpoint = run.dir.path() / "panes" / "c.sock";
  auto whole = [](fs::path endpoint, fs::path folder, std::string settings) -> Task<bool> {
    auto listener = co_await bind_pane_endpoint(endpoint);
    EXPECT_TRUE(listener);
    if (!listener) co_return false;
    conversation::AgentLifecycle::Setup setup;
    setup.agent = "full";
    setup.folder = {folder};
    setup.conversation_id = "conv-1";
    setup.settings_file = settings;
    setup.launch = acp::testing::launcher_at(endpoint);
    auto host = conversation::AgentLifecycle::create(co_await asio::this_coro::executor, std::move(setup));
    co_await base::async::with_task_scope([&](base::async::TaskScope& server) -> Task<void> {
      server.spawn(run_pane_server(std::move(*listener), conversation_pane_handler("c1", host)));
      co_await exercise(endpoint, host, folder);
    });
    co_return true;
  };
  // A runtime of the test's own, whose threads end with it.
  base::async::Runtime runtime(2);
  auto done = runtime.block_on(base::async::with_timeout(
      std::chrono::seconds(60), whole(endpoint, run.dir.path(), settings)));
  EXPECT_TRUE(done) << (done ? "" : done.error().to_string());
}

}  // namespace
}  // namespace olva::core::pane
