// A chat pane served with a real conversation host: a watcher gets its summary, its transcript
// window and its updates; the chat's share subject, its shares on this machine and its bookmark,
// against real history files and a real shares file.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <filesystem>

#include "base/fs.h"
#include "base/testing/co_assert.h"
#include "base/testing/temp.h"
#include "core/conversation/conversation_host.h"
#include "core/pane/server/chat_sharing.h"
#include "core/pane/server/conversation_host_watch.h"
#include "core/pane/server/pane_kinds.h"
#include "core/pane/server/test_support.h"

namespace olva::core::pane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace frame = protocol::frame;
using base::async::Task;
using base::testing::ScopedEnv;
using base::testing::TempDir;
using testing::QueuedConnection;

// Gives a host for session "sess-9" that has taken over the saved conversation "conv-9" of three
// frames: user, agent, user. The tests rely on these values, among them the count of three, the
// first user text "one" as title, and `folder` as the working directory.
std::shared_ptr<conversation::ConversationHost> saved_host(const fs::path& folder) {
  auto host = conversation::create_conversation_host("sess-9", "claude", folder, std::nullopt, std::nullopt);
  conversation::ConversationTranscript saved;
  saved.meta.agent = "claude";
  saved.meta.cwd = folder.string();
  saved.frames = {frame::User{"one", {}, {}, std::nullopt}, frame::Agent{"two", ""},
                  frame::User{"three", {}, {}, std::nullopt}};
  conversation::adopt_saved_conversation(*host, "conv-9", std::move(saved));
  return host;
}

TEST(ChatHost, AWatcherOfAChatPaneSeesTheHostsConversation) {
  TempDir dir;
  auto host = saved_host(dir.path());
  base::async::Runtime rt(2);
  // The lambda is a temporary, but it lives until block_on returns, so the coroutine's captures
  // stay valid throughout.
  rt.block_on([&]() -> Task<void> {
    auto handler = conversation_pane_handler("p1", conversation_watch_source(host));
    QueuedConnection c(co_await asio::this_coro::executor);
    // Asks for the newest two of the three frames, so the window must be smaller than the total.
    auto served = co_await handler.requests->serve(protocol::request::Watch{protocol::window::Newest{2}}, c.connection);
    CO_ASSERT_TRUE(served);
    auto attached = co_await c.next();
    // The order matters to a client: the summary comes first, then the transcript window, then
    // live updates.
    CO_ASSERT_TRUE(attached && std::holds_alternative<protocol::response::Attached>(*attached));
    const auto& session = std::get<protocol::response::Attached>(*attached).session;
    EXPECT_EQ(session.id, "sess-9");
    EXPECT_EQ(session.conversation, "conv-9");
    EXPECT_EQ(session.agent, "claude");
    EXPECT_EQ(session.title, "one");
    EXPECT_EQ(session.frames, 3u);
    EXPECT_EQ(session.status, protocol::ConversationStatus::starting);
    auto history = co_await c.next();
    CO_ASSERT_TRUE(history && std::holds_alternative<protocol::response::History>(*history));
    const auto& h = std::get<protocol::response::History>(*history);
    EXPECT_EQ(h.total, 3u);
    // Two of three frames: the window starts at the second one, so its first entry is the agent's
    // "two", while the total still counts all three.
    CO_ASSERT_TRUE(h.frames.size() == 2u);
    EXPECT_EQ(std::get<frame::Agent>(h.frames[0]).text, "two");
    // A later update of the host reaches the watcher.
    host->publish(protocol::update::Notice{"hello watcher"});
    // Other responses may arrive ahead of the notice, so up to five are read before the test gives
    // up.
    bool seen = false;
    for (int i = 0; i < 5 && !seen; ++i) {
      auto next = co_await c.next();
      if (!next) break;
      if (const auto* u = std::get_if<protocol::response::Update>(&*next))
        if (const auto* notice = std::get_if<protocol::update::Notice>(&u->update)) seen = notice->message == "hello watcher";
    }
    EXPECT_TRUE(seen);
    // Ends the stream before the connection it writes to goes out of scope.
    co_await c.slot.stop();
  }());
}

// Fills in just the share's id and target, which the lookup test below tells shares apart by.
Hosted hosted(std::string id, Target target) {
  Hosted h;
  h.publisher.id = std::move(id);
  h.target = std::move(target);
  return h;
}

TEST(ChatHost, AChatsShareSubjectAndItsShares) {
  // The byte \xff is not valid UTF-8. In the target, which is text, it becomes the replacement
  // character (ef bf bd), while history_folder keeps the raw byte and so still names the real
  // directory.
  auto share = chat_share_subject("conv-1", "My chat", "/h/history\xff");
  EXPECT_EQ(share.subject.subject.target, "chat\n/h/history\xef\xbf\xbd\nconv-1");
  EXPECT_EQ(share.subject.subject.title, "My chat");
  EXPECT_EQ(share.subject.subject.kind, protocol::SubjectKind::chat);
  EXPECT_EQ(share.conversation_id, "conv-1");
  EXPECT_EQ(share.history_folder, fs::path("/h/history\xff"));

  TempDir dir;
  // Points the shares file into the temporary directory, so the user's own shares are neither read
  // nor overwritten.
  ScopedEnv home{"OLVA_HOME", dir.path().string()};
  // Only s1 and s4 match: both are chat targets for conv-1, and /h//history/ is the same folder as
  // /h/history. The others each differ in one respect: s2 in folder, s5 in conversation, s3 and s6
  // in the kind of target, although s6 carries the same two strings.
  std::vector<Hosted> shares = {hosted("s1", target::Chat{"conv-1", "/h/history"}),
                                hosted("s2", target::Chat{"conv-1", "/h/other"}),
                                hosted("s3", target::File{"/h/history/conv-1.jsonl"}),
                                hosted("s4", target::Chat{"conv-1", "/h//history/"}),
                                hosted("s5", target::Chat{"conv-2", "/h/history"}),
                                hosted("s6", target::Browser{"conv-1", "/h/history"})};
  // None written yet: no shares.
  auto none = shares_of_chat("conv-1", "/h/history");
  // A shares file that does not exist yet means an empty list, not a failure.
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(base::write_file_atomic(hosted_shares_path(), *hosted_shares_to_json(shares)));
  auto found = shares_of_chat("conv-1", "/h/history");
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(*found, (std::vector<std::string>{"s1", "s4"}));
  // A file that exists but cannot be parsed is a failure, so a damaged file is not mistaken for a
  // chat without shares.
  ASSERT_TRUE(base::write_file_atomic(hosted_shares_path(), "not json"));
  EXPECT_FALSE(shares_of_chat("conv-1", "/h/history"));
}

TEST(ChatHost, BookmarkingAChatSavesItFirst) {
  TempDir dir;
  const auto folder = (dir.path() / "history").string();
  const auto other = (dir.path() / "other").string();
  fs::create_directories(folder);
  fs::create_directories(other);
  // The host works in the parent directory and not in `folder`, so the checks can tell the
  // bookmark's detail (working directory) from its history folder.
  auto host = saved_host(dir.path());
  // Records one user message before any history folder is chosen, so there is something for the
  // first bookmark to write out.
  ASSERT_TRUE(host->with_recorder([](std::optional<conversation::HistoryRecorder>& r) {
    return r->record_update_now(base::json::Object{
        {"sessionUpdate", "user_message_chunk"}, {"content", base::json::Object{{"type", "text"}, {"text", "Plan the trip"}}}});
  }));
  auto bookmark = bookmark_this_chat(*host, folder, std::nullopt);
  ASSERT_TRUE(bookmark) << bookmark.error().message;
  // The bookmark names a conversation by folder and id, so the file must be on disk by the time it
  // is handed out.
  EXPECT_TRUE(fs::is_regular_file(conversation::named_jsonl_path(folder, "conv-9")));
  EXPECT_EQ(bookmark->target.find("conversation")->as_string(), "conv-9");
  EXPECT_EQ(bookmark->target.find("history")->as_string(), folder);
  EXPECT_EQ(bookmark->detail, dir.path().string());
  // Bookmarking again into the same folder is allowed, and a given title is used as it stands.
  auto titled = bookmark_this_chat(*host, folder, "Trip");
  ASSERT_TRUE(titled) << titled.error().message;
  EXPECT_EQ(titled->title, "Trip");
  // The first bookmark tied the recording to `folder`, so asking for another directory must fail
  // instead of splitting the chat over two.
  auto refused = bookmark_this_chat(*host, other, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Could not save this chat: This chat is already recording to a different history directory");
  // This lookup needs a conversation that is already saved. The refused attempt left none in
  // `other`, so nothing is found there.
  auto missing = saved_conversation_bookmark(other, "conv-9", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "The saved conversation could not be found");
}

}  // namespace
}  // namespace olva::core::pane
