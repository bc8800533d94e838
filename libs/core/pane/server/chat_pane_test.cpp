// A chat pane served on a real endpoint with its agent lifecycle and an SDK agent: a watcher sees
// the agent start, and retry_agent, set_folder and set_agent answer over the socket.

#include "core/pane/server/chat_pane.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <unistd.h>

#include <fstream>

#include "base/async/task_set.h"
#include "base/async/timer.h"
#include "base/json/parse.h"
#include "core/acp/peer_agent_test_support.h"
#include "core/conversation/conversation_turns.h"
#include "core/conversation/history_recorder.h"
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
  // Answers of other kinds are read and dropped, so a test must ask for updates in the order they
  // arrive: one skipped here cannot be found by a later call. An error answer ends the search
  // early with nullopt.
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
  // An error counts as the request's answer and is returned too. The loop has no limit of its own;
  // the 60-second timeout around the whole test ends it if nothing comes.
  for (;;) {
    auto a = co_await client.answer();
    if (!std::holds_alternative<protocol::response::Update>(a)) co_return a;
  }
}

// Uses two connections so that pushed updates and direct answers stay apart: `watcher` sees what
// the host publishes, `asker` sends the requests. The steps build on each other, because the
// expected generation numbers count the agent starts so far.
Task<void> exercise(fs::path endpoint, std::shared_ptr<conversation::AgentLifecycle> host, fs::path folder) {
  Client watcher = co_await connect_client(endpoint);
  Client asker = co_await connect_client(endpoint);
  protocol::Request watch = r::Watch{};
  co_await watcher.send(std::move(watch));
  // The server subscribes before it sends the opening status, so once this has arrived the start
  // below cannot slip past the watcher.
  auto first = co_await update_of<protocol::update::Status>(watcher);
  EXPECT_TRUE(first);
  host->start_agent_in_background("full");
  auto agent = co_await update_of<protocol::update::Agent>(watcher);
  EXPECT_TRUE(agent && agent->agent == "full");

  protocol::Request retry = r::RetryAgent{};
  co_await asker.send(std::move(retry));
  auto retried = co_await reply(asker);
  EXPECT_TRUE(std::holds_alternative<protocol::response::Ok>(retried));
  // The background start is expected to count as generation 1 and the retry as 2. It can be
  // checked straight after the reply because the server sends Ok only once retry_agent has
  // finished.
  EXPECT_EQ(host->generation(), 2u);

  // The folder must exist before the request is sent, since resolving it fails on a missing path.
  // The relative name "sub" is taken under the host's current folder.
  fs::create_directory(folder / "sub");
  protocol::Request move = r::SetFolder{"sub"};
  co_await asker.send(std::move(move));
  auto moved = co_await reply(asker);
  EXPECT_TRUE(std::holds_alternative<protocol::response::Folder>(moved));
  // The expected path is made canonical as well, because the temporary folder may itself be
  // reached through a link and the server answers with links resolved.
  if (const auto* f = std::get_if<protocol::response::Folder>(&moved))
    EXPECT_EQ(f->folder, fs::canonical(folder / "sub").string());
  protocol::Request nowhere = r::SetFolder{"missing"};
  co_await asker.send(std::move(nowhere));
  auto refused = co_await reply(asker);
  EXPECT_TRUE(std::holds_alternative<protocol::response::Error>(refused));
  // The message quotes the text as the client sent it, not the path joined with the base folder.
  if (const auto* e = std::get_if<protocol::response::Error>(&refused)) EXPECT_EQ(e->message, "There is no folder at missing");

  // The folder change runs in the background; the agent change waits for it as a notice.
  for (int i = 0; i < 500 && host->generation() < 3; ++i) co_await base::async::sleep(std::chrono::milliseconds(20));
  // Each of these waits gives up after 500 rounds of 20 ms, about ten seconds, and does not fail
  // by itself; a host that is stuck shows up in the expectations that follow.
  for (int i = 0; i < 500 && host->reported_status() == protocol::ConversationStatus::starting; ++i)
    co_await base::async::sleep(std::chrono::milliseconds(20));
  protocol::Request other = r::SetAgent{"plain"};
  co_await asker.send(std::move(other));
  auto set = co_await reply(asker);
  EXPECT_TRUE(std::holds_alternative<protocol::response::Ok>(set));
  std::optional<protocol::update::Agent> switched;
  // The folder change can announce the agent "full" again, so Agent updates are skipped until
  // "plain" appears. A nullopt ends the loop too, and the check after it then fails.
  while ((switched = co_await update_of<protocol::update::Agent>(watcher)) && switched->agent != "plain") {
  }
  EXPECT_TRUE(switched);

  // What the host does not serve yet keeps the stand-in's words.
  protocol::Request run = r::Run{"ls"};
  co_await asker.send(std::move(run));
  auto unserved = co_await reply(asker);
  const auto* unserved_error = std::get_if<protocol::response::Error>(&unserved);
  EXPECT_TRUE(unserved_error && unserved_error->message == kNoConversationHost);
  (void)co_await host->stop_pane_agent();
}

// Server and client run in one process on one runtime, joined by a real socket in the test's
// temporary folder. The settings file gives two agents so that the switch from "full" to "plain"
// has a target.
TEST(ChatPane, TheAgentLifecycleAnswersOverTheSocket) {
  SKIP_WITHOUT_PEERS();
  acp::testing::PeerRun run;
  auto settings = run.dir.file("config.toml");
  {
    // The enclosing block closes the stream, so the settings are written out before the host is
    // given the file.
    std::ofstream out(settings);
    // Single quotes make these TOML literal strings, in which backslashes in a command are kept as
    // they are.
    out << "[agents]\nfull = '" << run.command("full") << "'\nplain = '" << run.command("plain") << "'\n";
  }
  fs::path endpoint = run.dir.path() / "panes" / "c.sock";
  // The coroutine captures nothing and takes its arguments by value, so its frame owns them across
  // each suspension.
  auto whole = [](fs::path endpoint, fs::path folder, std::string settings) -> Task<bool> {
    auto listener = co_await bind_pane_endpoint(endpoint);
    EXPECT_TRUE(listener);
    // The expectation above records the failure but does not stop the coroutine, so this return
    // keeps the missing listener from being dereferenced.
    if (!listener) co_return false;
    conversation::AgentLifecycle::Setup setup;
    setup.agent = "full";
    setup.folder = {folder};
    setup.conversation_id = "conv-1";
    setup.settings_file = settings;
    setup.launch = acp::testing::launcher_at(endpoint);
    // The host gets the executor this coroutine runs on, so its work shares the test's runtime.
    auto host = conversation::AgentLifecycle::create(co_await asio::this_coro::executor, std::move(setup));
    // The server is spawned in the scope to run beside the client steps, which are awaited
    // directly; its lifetime is bound to the scope and not to the whole runtime.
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
  // This checks that the run ended within the time limit, not the bool it returned; a failed bind
  // is reported by its own expectation inside the coroutine.
  EXPECT_TRUE(done) << (done ? "" : done.error().to_string());
}

/// Reads updates until a frame whose JSON holds `text` comes (at most 200 lines).
Task<bool> frame_saying(Client& client, std::string text) {
  // Like update_of, this uses up what it reads, so two calls in a row also check that the first
  // text came before the second. Unlike update_of it reads on past error answers.
  for (int i = 0; i < 200; ++i) {
    auto a = co_await client.answer();
    // The search runs over the written JSON, so `text` must be given as it looks there, with any
    // quotes escaped.
    if (const auto* u = std::get_if<protocol::response::Update>(&a))
      if (std::holds_alternative<protocol::update::Frame>(u->update) && base::json::write(u->update).find(text) != std::string::npos)
        co_return true;
  }
  co_return false;
}

/// Reads status updates until `status` comes.
Task<bool> status_of(Client& client, protocol::ConversationStatus status) {
  // The limit counts status updates, and each update_of call has its own limit of 200 answers.
  // Other statuses on the way are skipped, as when a working status comes before idle.
  for (int i = 0; i < 200; ++i) {
    auto s = co_await update_of<protocol::update::Status>(client);
    if (!s) co_return false;
    if (s->status == status) co_return true;
  }
  co_return false;
}

/// The `sessionUpdate` kinds of a history file, with "meta" for each session_meta line.
std::vector<std::string> history_kinds(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  // A missing file gives no lines and so an empty list.
  for (std::string line; std::getline(in, line);) {
    auto v = base::json::parse(line);
    // Lines that do not parse as JSON are left out of the result, not reported.
    if (!v) continue;
    if (v->find("type")->as_string() == "session_meta") {
      out.push_back("meta");
      continue;
    }
    // The lookups are dereferenced without a check, so each parsed line that is not a session_meta
    // must hold event.event.update with a sessionUpdate in it.
    const auto* update = v->find("event")->find("event")->find("update");
    out.push_back(update->find("sessionUpdate")->as_string());
  }
  return out;
}

/// The author id the test server gives a peer that is this test's own process.
std::string local_author_id() { return "uid-" + std::to_string(::geteuid()) + "-pid-" + std::to_string(::getpid()); }

/// The server's author for a checked peer: here, who the kernel says is connected.
std::optional<protocol::MessageAuthor> author_of_peer(const PeerIdentity& peer) {
  // Builds the id in the same form as local_author_id, so the two are equal when the peer is this
  // process: uid 1000 and pid 42 give "uid-1000-pid-42".
  return protocol::MessageAuthor{"uid-" + std::to_string(peer.uid) + "-pid-" + std::to_string(peer.pid), "Local",
                                 std::nullopt};
}

// A file that cannot be opened gives an empty string. An expectation that some text is absent
// therefore means something only next to one that other text is present.
std::string history_text(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Takes one conversation through its requests in sequence, and each part starts from what the
// earlier ones left in the transcript and the history file. Waiting for idle between parts
// matters: a prompt sent during a running turn would be queued instead of starting a new one.
Task<void> turns(fs::path endpoint, std::shared_ptr<conversation::AgentLifecycle> host, fs::path history) {
  using S = protocol::ConversationStatus;
  Client watcher = co_await connect_client(endpoint);
  Client asker = co_await connect_client(endpoint);
  protocol::Request watch = r::Watch{};
  co_await watcher.send(std::move(watch));
  host->start_agent_in_background("turns");
  auto agent = co_await update_of<protocol::update::Agent>(watcher);
  EXPECT_TRUE(agent && agent->agent == "turns");
  // The recorder was already set before the agent started, so this shows that opening it and
  // starting an agent do not create the file.
  EXPECT_FALSE(fs::exists(history)) << "nothing said yet, no history";

  // A turn: the prompt goes to the agent, its answer reaches the watcher and the history.
  // The author it claims is replaced by the one the server knows for the connected process.
  protocol::Request one = r::Prompt{"first words", protocol::MessageAuthor{"boss", "The Boss", std::nullopt}};
  co_await asker.send(std::move(one));
  EXPECT_TRUE(std::holds_alternative<protocol::response::Ok>(co_await reply(asker)));
  EXPECT_TRUE(co_await frame_saying(watcher, "heard: first words"));
  // The history is read after idle, when the turn has ended, so both the prompt and the agent's
  // answer can be expected in it.
  EXPECT_TRUE(co_await status_of(watcher, S::idle));
  const std::string first_text = history_text(history);
  // Matching the whole author object shows that id and name both come from author_of_peer and not
  // from the request.
  EXPECT_NE(first_text.find(R"("author":{"id":")" + local_author_id() + R"(","name":"Local")"), std::string::npos);
  EXPECT_EQ(first_text.find("boss"), std::string::npos);
  auto kinds = history_kinds(history);
  EXPECT_EQ(kinds.front(), "meta");
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "user_message_chunk"), kinds.end());
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "agent_message_chunk"), kinds.end());

  // A message sent while the agent waits for a permission is queued, and goes once the turn ends.
  protocol::Request ask = r::Prompt{"please ask"};
  co_await asker.send(std::move(ask));
  EXPECT_TRUE(std::holds_alternative<protocol::response::Ok>(co_await reply(asker)));
  // Waiting for the permission request makes sure the turn is held open before the next prompt is
  // sent, so that prompt has to be queued.
  auto permission = co_await update_of<protocol::update::PermissionRequest>(watcher);
  EXPECT_TRUE(permission);
  protocol::Request second = r::Prompt{"second words"};
  co_await asker.send(std::move(second));
  EXPECT_TRUE(std::holds_alternative<protocol::response::Ok>(co_await reply(asker)));
  auto queued = co_await update_of<protocol::update::Queued>(watcher);
  EXPECT_TRUE(queued && queued->messages == std::vector<std::string>{"second words"});
  // An id 1000 above the open one matches no waiting permission. The refusal must leave the real
  // request open, which the valid answer after it proves. The fallback of 0 avoids reading an
  // absent permission if the earlier expectation failed.
  protocol::Request stale = r::Answer{permission ? permission->permission.id + 1000 : 0, "yes"};
  co_await asker.send(std::move(stale));
  auto refused = co_await reply(asker);
  const auto* refused_error = std::get_if<protocol::response::Error>(&refused);
  EXPECT_TRUE(refused_error && refused_error->message == conversation::kPermissionGone);
  protocol::Request allow = r::Answer{permission ? permission->permission.id : 0, "yes"};
  co_await asker.send(std::move(allow));
  EXPECT_TRUE(std::holds_alternative<protocol::response::Ok>(co_await reply(asker)));
  // The order of these two calls is part of the check: the answer to the permission must show up
  // before the queued message is heard.
  EXPECT_TRUE(co_await frame_saying(watcher, "chose yes"));
  EXPECT_TRUE(co_await frame_saying(watcher, "heard: second words"));
  EXPECT_TRUE(co_await status_of(watcher, S::idle));

  // Queue requests: two waiting messages taken back in order, an edit out of range refused.
  protocol::Request hold = r::Prompt{"now hold"};
  co_await asker.send(std::move(hold));
  EXPECT_TRUE(std::holds_alternative<protocol::response::Ok>(co_await reply(asker)));
  // Once the "hold-1" tool call is visible the turn is under way, so the three messages sent next
  // wait in the queue.
  EXPECT_TRUE(co_await frame_saying(watcher, "hold-1"));
  for (std::string text : {"a", "b", "c"}) {
    protocol::Request more = r::Prompt{text};
    co_await asker.send(std::move(more));
    EXPECT_TRUE(std::holds_alternative<protocol::response::Ok>(co_await reply(asker)));
  }
  // Queue positions count from 0, so this takes "b" out of a, b, c and leaves a, c.
  protocol::Request remove = r::RemoveQueued{1};
  co_await asker.send(std::move(remove));
  EXPECT_TRUE(std::holds_alternative<protocol::response::Ok>(co_await reply(asker)));
  // Two messages are left, at positions 0 and 1, so 5 lies outside the queue.
  protocol::Request edit = r::EditQueued{5, "x"};
  co_await asker.send(std::move(edit));
  auto edit_refused = co_await reply(asker);
  const auto* edit_error = std::get_if<protocol::response::Error>(&edit_refused);
  EXPECT_TRUE(edit_error && edit_error->message == conversation::kNotInQueue);
  protocol::Request unqueue = r::Unqueue{};
  co_await asker.send(std::move(unqueue));
  auto taken = co_await reply(asker);
  const auto* unqueued = std::get_if<protocol::response::Unqueued>(&taken);
  // The remaining messages come back as one text, in order, with a blank line between them. With
  // the queue taken back, no waiting message is left to start when the cancel below ends the turn.
  EXPECT_TRUE(unqueued && unqueued->text == "a\n\nc");

  // Cancel: the running turn stops, its open tool call is closed as cut off.
  protocol::Request cancel = r::Cancel{};
  co_await asker.send(std::move(cancel));
  EXPECT_TRUE(std::holds_alternative<protocol::response::Ok>(co_await reply(asker)));
  EXPECT_TRUE(co_await status_of(watcher, S::idle));
  const std::string text = history_text(history);
  // The match spans neighbouring fields, so it depends on the order in which the JSON is written
  // as well as on the values.
  EXPECT_NE(text.find(R"("toolCallId":"hold-1","status":"failed","_meta":{"olvaTimingInterrupted":true})"), std::string::npos);
  EXPECT_NE(text.find(R"("status":"Working")"), std::string::npos);

  // A branch: its own history, from everything said so far, in the agent's forked session.
  protocol::Request fork = r::Fork{};
  co_await asker.send(std::move(fork));
  auto forked = co_await reply(asker);
  const auto* branch = std::get_if<protocol::response::Forked>(&forked);
  EXPECT_TRUE(branch && branch->conversation.size() == 16) << base::json::write(forked);
  if (branch) {
    // The branch's id doubles as its file name, and the file lies in the same folder as the
    // original history.
    const auto branch_text = history_text(history.parent_path() / (branch->conversation + ".jsonl"));
    // The first text shows that the earlier conversation was carried over, the second that the
    // branch records the agent's forked session.
    EXPECT_NE(branch_text.find("heard: second words"), std::string::npos);
    EXPECT_NE(branch_text.find("forked-new-1"), std::string::npos);
  }

  // Rewind to the second message, sent again with other words: the agent starts anew.
  auto second_index = host->with_state([](conversation::AgentTurnState& s) {
    // Finds the frame by its exact text, because its index depends on how many frames the agent's
    // earlier answers produced.
    for (std::size_t i = 0; i < s.transcript.size(); ++i)
      if (auto* u = std::get_if<protocol::frame::User>(&s.transcript[i]); u && u->text == "second words") return i;
    return std::size_t{0};
  });
  // The frame right after the user's message is not one the user wrote, so rewinding to it must be
  // refused.
  protocol::Request not_mine = r::Rewind{static_cast<std::uint32_t>(second_index + 1), std::nullopt};
  co_await asker.send(std::move(not_mine));
  auto not_mine_answer = co_await reply(asker);
  const auto* not_mine_error = std::get_if<protocol::response::Error>(&not_mine_answer);
  EXPECT_TRUE(not_mine_error && not_mine_error->message == conversation::kRewindOwnMessage);
  protocol::Request rewind = r::Rewind{static_cast<std::uint32_t>(second_index), "other words"};
  co_await asker.send(std::move(rewind));
  EXPECT_TRUE(std::holds_alternative<protocol::response::Ok>(co_await reply(asker)));
  auto rewound = co_await update_of<protocol::update::Rewound>(watcher);
  // The frames before the chosen message are kept and the message itself is cut: rewinding to
  // index 6 would leave frames 0 to 5, which are six.
  EXPECT_TRUE(rewound && rewound->frames.size() == second_index);
  auto restarted = co_await update_of<protocol::update::Agent>(watcher);
  // One generation for the dropped agent, one for the new one.
  EXPECT_TRUE(restarted);
  // The first start was generation 1 and the fork added none, so the two steps of the rewind lead
  // to 3.
  EXPECT_EQ(host->generation(), 3u);
  EXPECT_TRUE(co_await frame_saying(watcher, "heard: other words"));
  EXPECT_TRUE(co_await status_of(watcher, S::idle));
  const std::string cut_text = history_text(history);
  // Both the replaced message and the later "now hold" turn must be gone from the file. Finding
  // "other words" below shows that the file was really read and not just empty.
  EXPECT_EQ(cut_text.find("second words"), std::string::npos);
  EXPECT_EQ(cut_text.find("now hold"), std::string::npos);
  EXPECT_NE(cut_text.find("other words"), std::string::npos);
  EXPECT_NE(cut_text.find(R"("acp_session_id":null)"), std::string::npos);

  // An agent setting goes to the agent, and the history's description follows it.
  protocol::Request effort = r::SetOption{"effort", "high"};
  // "effort" has no "olva:" prefix, so the server passes it through serve_turn to the agent's own
  // options.
  co_await asker.send(std::move(effort));
  EXPECT_TRUE(std::holds_alternative<protocol::response::Ok>(co_await reply(asker)));
  std::optional<protocol::update::Options> options;
  // Options updates that still carry an earlier value may be waiting in the stream, so reading
  // goes on until one shows "high".
  while ((options = co_await update_of<protocol::update::Options>(watcher)) &&
         base::json::write(*options).find(R"("current":"high")") == std::string::npos) {
  }
  EXPECT_TRUE(options);
  EXPECT_NE(history_text(history).find(R"("effort":"high")"), std::string::npos);
  protocol::Request unknown = r::SetOption{"speed", "fast"};
  co_await asker.send(std::move(unknown));
  EXPECT_TRUE(std::holds_alternative<protocol::response::Error>(co_await reply(asker)));

  // Paging back: a `before` past the end counts from the end and comes back as sent.
  const auto frames = host->with_state([](conversation::AgentTurnState& s) { return s.transcript.size(); });
  protocol::Request older = r::Older{50, 2};
  co_await asker.send(std::move(older));
  auto page = co_await reply(asker);
  const auto* older_page = std::get_if<protocol::response::Older>(&page);
  // `before` must come back as 50 and not cut to the transcript's size, while the frames are the
  // last two.
  EXPECT_TRUE(older_page && older_page->before == 50 && older_page->frames.size() == std::min<std::size_t>(2, frames));

  // The capitals check that the search ignores case. Two matches are expected: the user's message
  // and the agent's "heard: other words".
  protocol::Request find = r::Find{"OTHER words"};
  co_await asker.send(std::move(find));
  auto found = co_await reply(asker);
  const auto* hits = std::get_if<protocol::response::Found>(&found);
  EXPECT_TRUE(hits && hits->query == "OTHER words" && hits->matches.size() == 2) << base::json::write(found);

  // A second watcher opens on the conversation so far.
  Client late = co_await connect_client(endpoint);
  protocol::Request watch_again = r::Watch{};
  co_await late.send(std::move(watch_again));
  std::optional<protocol::response::History> opening;
  // At most four updates (agent, status, failure and options) go out ahead of the history, so 20
  // answers are more than enough to reach it.
  for (int i = 0; i < 20 && !opening; ++i) {
    auto a = co_await late.answer();
    if (auto* h = std::get_if<protocol::response::History>(&a)) opening = std::move(*h);
  }
  EXPECT_TRUE(opening && base::json::write(opening->frames).find("heard: other words") != std::string::npos);

  // While the pane is being replaced every request is refused, reads included.
  host->with_state([](conversation::AgentTurnState& s) { s.restarting = true; });
  // One request that would change the conversation and one that only reads it are tried, since the
  // restart check comes before the server looks at the kind of request.
  for (int i = 0; i < 2; ++i) {
    protocol::Request refused_now = i == 0 ? protocol::Request{r::Prompt{"late"}} : protocol::Request{r::Jobs{}};
    co_await asker.send(std::move(refused_now));
    auto answer = co_await reply(asker);
    const auto* error = std::get_if<protocol::response::Error>(&answer);
    EXPECT_TRUE(error && error->message == "Olva is upgrading. Reconnect when the session returns.");
  }
  host->with_state([](conversation::AgentTurnState& s) { s.restarting = false; });
  (void)co_await host->stop_pane_agent();
}

// Unlike the test above, this one gives the host a history recorder and the handler an author
// lookup, so it can check what is written to disk and under whose name.
TEST(ChatPane, TurnsQueueCancelAndPermissionsReachTheAgentAndTheHistory) {
  SKIP_WITHOUT_PEERS();
  acp::testing::PeerRun run;
  auto settings = run.dir.file("config.toml");
  {
    std::ofstream out(settings);
    out << "[agents]\nturns = '" << run.command("turns") << "'\n";
  }
  fs::path endpoint = run.dir.path() / "panes" / "t.sock";
  fs::path history_folder = run.dir.path() / "history";
  // This coroutine captures by reference and reaches history_folder through the closure, so
  // `whole` has to outlive the run. It does, being a local that block_on finishes before.
  auto whole = [&](fs::path endpoint, fs::path folder, std::string settings) -> Task<bool> {
    auto listener = co_await bind_pane_endpoint(endpoint);
    EXPECT_TRUE(listener);
    if (!listener) co_return false;
    conversation::AgentLifecycle::Setup setup;
    setup.agent = "turns";
    setup.folder = {folder};
    setup.conversation_id = "conv-t";
    setup.settings_file = settings;
    setup.launch = acp::testing::launcher_at(endpoint);
    auto host = conversation::AgentLifecycle::create(co_await asio::this_coro::executor, std::move(setup));
    conversation::SessionMeta meta;
    meta.session_id = "conv-t";
    meta.cwd = folder.string();
    meta.agent = "turns";
    auto recorder = conversation::open_history_recorder(history_folder, "conv-t", std::move(meta));
    EXPECT_TRUE(recorder);
    // The recorder is set before the server and the agent start, so the first turn is already
    // recorded.
    if (recorder) host->set_history(std::move(*recorder));
    co_await base::async::with_task_scope([&](base::async::TaskScope& server) -> Task<void> {
      server.spawn(run_pane_server(std::move(*listener), conversation_pane_handler("t1", host, author_of_peer)));
      // The path must match the recorder's folder and the conversation id given to it, which is
      // how the history file is named.
      co_await turns(endpoint, host, history_folder / "conv-t.jsonl");
    });
    co_return true;
  };
  // Declared after the folder holder and the closure, so it is destroyed before them and its
  // threads end while what they refer to still exists.
  base::async::Runtime runtime(2);
  auto done = runtime.block_on(base::async::with_timeout(std::chrono::seconds(60), whole(endpoint, run.dir.path(), settings)));
  EXPECT_TRUE(done) << (done ? "" : done.error().to_string());
}

}  // namespace
}  // namespace olva::core::pane
