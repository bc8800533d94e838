// The conversation host's record against real history files: creation, opening a history in a
// folder (new and resumed), adopting a saved conversation, saving and locating it, the share
// source, the guards, the status reporter, and the record joined to a real agent's lifecycle.
#include "core/conversation/conversation_host.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "base/async/timer.h"
#include "base/testing/temp.h"
#include "core/acp/peer_agent_test_support.h"
#include "core/conversation/agent_texts.h"
#include "core/conversation/history_reader.h"
#include "core/conversation/history_test_support.h"

namespace olva::core::conversation {
namespace {

namespace fs = std::filesystem;
namespace frame = protocol::frame;
using base::testing::ScopedEnv;
using base::testing::TempDir;

// Every host gets the same session id "sess-1" and no conversation id, so each one draws its own.
// Tests that need a known id set or adopt one afterwards.
std::shared_ptr<ConversationHost> new_host(const fs::path& folder, std::string agent = "claude",
                                           std::optional<std::string> connection = std::nullopt) {
  return create_conversation_host("sess-1", std::move(agent), folder, std::move(connection), std::nullopt);
}

// Copies the meta out while the callback still has the recorder, so the caller can compare fields
// later without holding a reference into the host. A host whose recorder is gone gives an empty
// meta instead of a dereferenced empty optional.
SessionMeta recorder_meta(ConversationHost& host) {
  return host.with_recorder([](std::optional<HistoryRecorder>& r) { return r ? r->meta() : SessionMeta{}; });
}

// A missing or unreadable file comes back as "", so a search in the result fails as an ordinary
// mismatch. Callers can't tell it from an empty file.
std::string read_text(const fs::path& path) { return base::read_file(path).value_or(""); }

TEST(ConversationHost, CreationSetsEveryGroupItsFirstValue) {
  TempDir dir;
  // Both hosts share session id, agent and folder, so differing conversation ids show that the id
  // is derived from none of these alone.
  auto a = new_host(dir.path()), b = new_host(dir.path());
  EXPECT_NE(a->current_conversation_id(), b->current_conversation_id());
  for (const auto& id : {a->current_conversation_id(), b->current_conversation_id()}) {
    EXPECT_EQ(id.size(), 16u);
    // npos here means that no character falls outside lowercase hex; an uppercase digit would fail
    // too.
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
  a->with_turn_state([](HostTurnState& t) {
    EXPECT_EQ(t.status, Status::starting);
    EXPECT_EQ(t.replay_context, with_app_preamble(std::nullopt));
    EXPECT_TRUE(t.frames.empty() && t.title.empty() && !t.is_private && !t.adopted);
  });
  // ASSERT_TRUE inside a callback returns from that callback only. It guards the dereferences
  // below it, but the rest of the test still runs.
  a->with_recorder([&](std::optional<HistoryRecorder>& r) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->state(), HistoryRecorder::State::memory);
    EXPECT_TRUE(r->buffer().empty());
    EXPECT_FALSE(r->cut());
    EXPECT_EQ(r->meta().session_id, "sess-1");
    EXPECT_EQ(r->meta().cwd, dir.path().string());
    EXPECT_EQ(r->meta().agent, "claude");
    EXPECT_FALSE(r->meta().connection || r->meta().acp_session_id || r->meta().model || r->meta().context ||
                 r->meta().title || r->meta().is_private);
  });
  EXPECT_FALSE(a->with_history_folder([](auto& f) { return f.has_value(); }));
  // A folder that is not valid Unicode is written with U+FFFD in the meta.
  auto odd = new_host(dir.path() / "x\xff");
  // The byte 0xff can't occur in UTF-8, so that one byte is replaced by the three bytes ef bf bd,
  // and the valid "x" before it is kept.
  EXPECT_EQ(recorder_meta(*odd).cwd, (dir.path() / "x\xef\xbf\xbd").string());

  // The screen hand-over: never set stays none; a value is handed out once.
  EXPECT_EQ(a->take_screen_handoff(), std::nullopt);
  EXPECT_EQ(a->take_screen_handoff(), std::nullopt);
  a->put_screen_handoff("chat screen");
  EXPECT_EQ(a->take_screen_handoff(), "chat screen");
  EXPECT_EQ(a->take_screen_handoff(), std::nullopt);

  // With no override the agent's conversation id follows the host's own id; the override replaces
  // only what the agent sees.
  EXPECT_EQ(a->agent_conversation_id(), a->current_conversation_id());
  a->set_agent_conversation_override("main-conv");
  EXPECT_EQ(a->agent_conversation_id(), "main-conv");

  // A host offered as its own side conversation reads back as null. The self case runs first,
  // while the slot is still empty, and a different host is then accepted.
  a->set_side_conversation_host(a);
  EXPECT_EQ(a->side_conversation_host(), nullptr);
  a->set_side_conversation_host(b);
  EXPECT_EQ(a->side_conversation_host(), b);
}

TEST(ConversationHost, RequestedSettingsOfferTheirModelToAWaitingPrivateChat) {
  TempDir dir;
  auto host = new_host(dir.path());
  // Set up front so that the last check has something to lose: turning private must also drop this
  // path.
  host->set_remembered_picks_file(dir.path() / "remembered.json");
  host->with_turn_state([](HostTurnState& t) { t.private_request = PrivateChatRequest{"claude", "opus"}; });
  // No model entry: the list is replaced, nothing is offered.
  host->set_requested_agent_settings({{SettingKind::effort, "high"}});
  EXPECT_EQ(host->requested_settings(), (std::vector<AgentSetting>{{SettingKind::effort, "high"}}));
  EXPECT_FALSE(host->is_private());
  // The agent fits but "sonnet" is not the requested "opus". The request has to survive this
  // mismatch, because the next call is what satisfies it.
  host->set_requested_agent_settings({{SettingKind::model, "sonnet"}});
  EXPECT_FALSE(host->is_private());
  // The model entry stands second on purpose: the match must not depend on its place in the list.
  // Success shows in three places: the host's flag, the recorder's meta and the forgotten picks
  // file.
  host->set_requested_agent_settings({{SettingKind::mode, "plan"}, {SettingKind::model, "opus"}});
  EXPECT_TRUE(host->is_private());
  EXPECT_TRUE(recorder_meta(*host).is_private);
  EXPECT_EQ(host->remembered_picks_file(), std::nullopt);
}

TEST(ConversationHost, OpeningAHistoryInAFolder) {
  TempDir dir;
  // The working folder "work" lies below the history folder, so a mix-up between the meta's cwd
  // and the place of the history file would show.
  auto host = new_host(dir.path() / "work", "claude", "acct");
  HistoryFolderHandle folder{dir.path().string()};
  // Native sessions live in the turn state. Putting one there before the open shows that the new
  // meta is filled from that state and not only from the creation arguments.
  host->with_turn_state([](HostTurnState& t) {
    t.native_sessions.push_back(NativeSession{"claude", std::nullopt, "/w", "s-old", {}, {}, {}, {}, {}, {}});
  });
  ASSERT_TRUE(open_history_in_folder(*host, folder));
  auto meta = recorder_meta(*host);
  EXPECT_EQ(meta.session_id, "sess-1");
  EXPECT_EQ(meta.cwd, (dir.path() / "work").string());
  EXPECT_EQ(meta.agent, "claude");
  EXPECT_EQ(meta.connection, "acct");
  EXPECT_EQ(meta.acp_session_id, std::nullopt);
  ASSERT_EQ(meta.native_sessions.size(), 1u);
  EXPECT_EQ(meta.native_sessions[0].session_id, "s-old");
  EXPECT_EQ(host->with_history_folder([](auto& f) { return f->folder; }), dir.path().string());
  host->with_turn_state([](HostTurnState& t) { EXPECT_FALSE(t.timing.status.has_value()); });
  // Nothing said yet: no file.
  EXPECT_FALSE(fs::exists(named_jsonl_path(dir.path(), host->current_conversation_id())));

  // A carried meta gives its model and title beside the host's own agent and connection.
  SessionMeta carried;
  carried.model = "opus";
  carried.title = "Kept title";
  carried.acp_session_id = "";
  // Differs from the host's "claude" so that the check below can tell whose agent wins.
  carried.agent = "codex";
  // The carried meta is read from the turn state at the time of the open, so it must be in place
  // before the second call.
  host->with_turn_state([&](HostTurnState& t) { t.carried_meta = carried; });
  ASSERT_TRUE(open_history_in_folder(*host, folder));
  meta = recorder_meta(*host);
  EXPECT_EQ(meta.model, "opus");
  EXPECT_EQ(meta.title, "Kept title");
  EXPECT_EQ(meta.agent, "claude");
  EXPECT_EQ(meta.acp_session_id, "");  // the carried one, even when empty
}

TEST(ConversationHost, ResumingAHistoryRestoresItsTimingAndAFaultLeavesRecordingAsItWas) {
  TempDir dir;
  auto host = new_host(dir.path());
  const auto path = named_jsonl_path(dir.path(), host->current_conversation_id());
  {
    // Written under the name the host derives from its own id, so the open finds a history to
    // resume. The inner block closes the stream, which puts the lines on disk before they are
    // read.
    std::ofstream out(path);
    // Work runs from 1000 to 4000, so the restored active time is 4000 - 1000 = 3000 ms. The line
    // between them that isn't JSON must be skipped without losing the one after it.
    out << R"({"type":"session_event","event":{"source":"acp","event":{"update":{"sessionUpdate":"olva:timing_status","status":"Working"}}},"ts_ms":1000})"
        << "\n"
        << "not json\n"
        << R"({"type":"session_event","event":{"source":"acp","event":{"update":{"sessionUpdate":"olva:timing_status","status":"Idle"}}},"ts_ms":4000})"
        << "\n";
  }
  ASSERT_TRUE(open_history_in_folder(*host, {dir.path().string()}));
  host->with_turn_state([](HostTurnState& t) {
    // The timing has its own lock, taken here inside the turn state's callback: turn state first,
    // then timing.
    std::lock_guard lock(t.timing_lock);
    // The last recorded status is Idle, yet a resumed history reads as ended until something new
    // happens in it.
    EXPECT_EQ(t.timing.status, protocol::ConversationStatus::ended);
    EXPECT_EQ(t.timing.active_ms, 3000u);
  });
  EXPECT_EQ(host->with_recorder([](auto& r) { return r->state(); }), HistoryRecorder::State::open);

  // A file that is not UTF-8: the error, and the recorder and folder stay as they were.
  auto other = new_host(dir.path());
  {
    std::ofstream out(named_jsonl_path(dir.path(), other->current_conversation_id()));
    // Neither byte can occur in UTF-8. Unlike a line of bad JSON, which is skipped, a wrong
    // encoding fails the whole open.
    out << "\xff\xfe\n";
  }
  EXPECT_FALSE(open_history_in_folder(*other, {dir.path().string()}));
  EXPECT_EQ(other->with_recorder([](auto& r) { return r->state(); }), HistoryRecorder::State::memory);
  EXPECT_FALSE(other->with_history_folder([](auto& f) { return f.has_value(); }));

  // The file is held by the first host's recorder: a second writer is refused, nothing changes.
  auto second = new_host(dir.path());
  // Taking the first host's id makes both hosts resolve to the same file. The first host must
  // still be alive here, since its recorder is what holds that file.
  second->set_conversation_id(host->current_conversation_id());
  EXPECT_FALSE(open_history_in_folder(*second, {dir.path().string()}));
  EXPECT_EQ(second->with_recorder([](auto& r) { return r->state(); }), HistoryRecorder::State::memory);
}

// Agent and connection are parameters because adoption compares them with the host's to decide
// what is carried over. The other values differ from a new host's, so each check can tell which
// side a field came from.
ConversationTranscript saved_conversation(std::optional<std::string> agent, std::optional<std::string> connection) {
  ConversationTranscript saved;
  saved.meta.session_id = "old-session";
  saved.meta.cwd = "/old";
  saved.meta.agent = std::move(agent);
  saved.meta.connection = std::move(connection);
  saved.meta.model = "opus";
  saved.meta.effort = "high";
  saved.meta.title = "Saved title";
  saved.meta.native_sessions.push_back(NativeSession{"claude", std::nullopt, "/old", "s1", {}, {}, {}, {}, {}, {}});
  // An agent frame comes first and the first prompt has two lines split by CRLF, so the title rule
  // must find the first user frame and cut before the carriage return. The two user frames are the
  // prompts counted later.
  saved.frames = {frame::Agent{"before", ""}, frame::User{"First line\r\nsecond", {}, {}, std::nullopt},
                  frame::Agent{"Done", ""}, frame::User{"again", {}, {}, std::nullopt}};
  return saved;
}

TEST(ConversationHost, AdoptingASavedConversation) {
  TempDir dir;
  // Same agent and connection: settings and meta carried; title from the first prompt's first line.
  {
    auto host = new_host(dir.path(), "claude", "acct");
    // Subscribed before adopting, so the update published during the call lands in this reader.
    auto updates = host->subscribe_updates();
    adopt_saved_conversation(*host, "conv-saved", saved_conversation("claude", "acct"));
    EXPECT_EQ(host->current_conversation_id(), "conv-saved");
    EXPECT_EQ(host->carried_settings(),
              (std::vector<AgentSetting>{{SettingKind::model, "opus"}, {SettingKind::effort, "high"}}));
    host->with_turn_state([](HostTurnState& t) {
      // The prompt wins over the meta's "Saved title".
      EXPECT_EQ(t.title, "First line");
      EXPECT_TRUE(t.adopted);
      EXPECT_TRUE(t.carried_meta.has_value());
      EXPECT_EQ(t.other_agent, std::nullopt);
      EXPECT_EQ(t.frames.size(), 4u);
      ASSERT_EQ(t.native_sessions.size(), 1u);
      // The saved meta has no inherited context, so the replay text is only the recap of the
      // adopted frames behind the app preamble.
      EXPECT_EQ(t.replay_context, with_app_preamble(transcript_recap(t.frames, RecapKind{RecapKind::Rewound{}})));
    });
    host->with_recorder([](std::optional<HistoryRecorder>& r) {
      ASSERT_TRUE(r);
      // Only the two user frames of the four count as prompts.
      EXPECT_EQ(r->file_prompts(), 2u);
      EXPECT_FALSE(r->cut());
      // The session id stays the host's own, not "old-session", while the model below comes from
      // the saved meta.
      EXPECT_EQ(r->meta().session_id, "sess-1");
      EXPECT_EQ(r->meta().model, "opus");
      EXPECT_EQ(r->meta().connection, "acct");
    });
    auto sent = updates.try_recv();
    ASSERT_TRUE(sent);
    ASSERT_TRUE(std::holds_alternative<protocol::update::Rewound>(*sent));
    EXPECT_EQ(std::get<protocol::update::Rewound>(*sent).frames.size(), 4u);
  }
  // Same agent, another connection: settings carried, meta not.
  {
    auto host = new_host(dir.path(), "claude");
    // The host has no connection and the saved conversation has "acct". A matching agent is enough
    // to carry model and effort, but the meta needs the connection to match as well.
    adopt_saved_conversation(*host, "c2", saved_conversation("claude", "acct"));
    EXPECT_EQ(host->carried_settings().size(), 2u);
    host->with_turn_state([](HostTurnState& t) { EXPECT_FALSE(t.carried_meta.has_value()); });
  }
  // Another agent: nothing carried; the frames and title still adopted.
  {
    auto host = new_host(dir.path(), "codex");
    adopt_saved_conversation(*host, "c3", saved_conversation("claude", std::nullopt));
    EXPECT_TRUE(host->carried_settings().empty());
    host->with_turn_state([](HostTurnState& t) {
      EXPECT_FALSE(t.carried_meta.has_value());
      // Filled only when the agents differ; in the first case above it stays empty.
      EXPECT_EQ(t.other_agent, "claude");
      EXPECT_EQ(t.title, "First line");
      EXPECT_EQ(t.frames.size(), 4u);
    });
  }
  // A branch with inherited context and no prompt: "Branch: " over the saved title's absence.
  {
    auto host = new_host(dir.path());
    auto saved = saved_conversation("claude", std::nullopt);
    // With no user frame there is no prompt to take a title from, and with the saved title reset
    // the text after "Branch: " is empty.
    saved.frames = {frame::Agent{"only", ""}};
    saved.meta.title.reset();
    saved.meta.forked_from = "parent";
    saved.meta.context = "CTX";
    adopt_saved_conversation(*host, "c4", std::move(saved));
    host->with_turn_state([](HostTurnState& t) {
      EXPECT_EQ(t.title, "Branch: ");
      ASSERT_TRUE(t.replay_context);
      // Searching backwards from position 0 can match only at the start, so a result of 0 means
      // "starts with". What follows the prefix is left unchecked.
      EXPECT_EQ(t.replay_context->rfind(
                    "CTX\n\nThe inherited context above describes the original side conversation. You are now "
                    "continuing its work as an independent conversation.\n\n",
                    0),
                0u);
    });
    // The context is joined with a different sentence from the one used in the replay text above,
    // because here it leads into a single message.
    EXPECT_EQ(prefix_inherited_history(*host, "go on"),
              "CTX\n\nThe context above is inherited history. Continue the current conversation described below.\n\ngo on");
    // An empty message still gets the full prefix, ending in the blank line.
    EXPECT_EQ(prefix_inherited_history(*host, ""),
              "CTX\n\nThe context above is inherited history. Continue the current conversation described below.\n\n");
  }
  // This call makes the host itself, taking the connection from the saved meta. Its status is
  // ended at once, where a newly created host begins as starting.
  auto shared = host_shared_conversation("share-sess", "shared-id", saved_conversation("claude", "acct"));
  EXPECT_EQ(shared->current_conversation_id(), "shared-id");
  EXPECT_EQ(shared->agent_connection(), "acct");
  EXPECT_EQ(shared->agent_report_status().status, AgentStatus::ended);
}

TEST(ConversationHost, KeepingLocatingAndSharingTheHistory) {
  TempDir dir;
  testing::TestUpdateReaders readers;
  const auto folder = (dir.path() / "history").string();
  const auto other = (dir.path() / "elsewhere").string();
  fs::create_directories(folder);
  fs::create_directories(other);
  auto host = new_host(dir.path());
  EXPECT_EQ(locate_saved_conversation(*host), std::nullopt);  // no folder
  // Recorded while the host has no folder, so the update sits in memory. Finding it in the file
  // later shows that the first save writes out what was buffered.
  ASSERT_TRUE(host->with_recorder([](std::optional<HistoryRecorder>& r) {
    return r->record_update_now(base::json::Object{{"sessionUpdate", "user_message_chunk"},
                                                   {"content", base::json::Object{{"type", "text"}, {"text", "hello"}}}});
  }));
  auto id = keep_history_in_folder(*host, folder);
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(*id, host->current_conversation_id());
  const auto path = named_jsonl_path(folder, *id);
  EXPECT_EQ(locate_saved_conversation(*host), fs::absolute(path));
  // Read back through the history reader, so this checks that the recorded chunk becomes a user
  // frame and not only that a file exists.
  auto read = open_named_jsonl(folder, *id);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->frames.size(), 1u);
  EXPECT_EQ(std::get<frame::User>(read->frames[0]).text, "hello");
  // Again into the same folder only flushes; another folder is refused and the folder stays.
  EXPECT_EQ(keep_history_in_folder(*host, folder), *id);
  // The first save ties the recorder to its folder. A refusal must leave that tie alone, which the
  // folder check below confirms.
  auto refused = keep_history_in_folder(*host, other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "This chat is already recording to a different history directory");
  EXPECT_EQ(host->with_history_folder([](auto& f) { return f->folder; }), folder);
  // A folder where the file should be is no saved conversation.
  auto folder_host = new_host(dir.path());
  // The folder is set directly, without opening a history, so no file is created and the name is
  // free for the directory made next.
  folder_host->with_history_folder([&](auto& f) { f = HistoryFolderHandle{folder}; });
  fs::create_directories(named_jsonl_path(folder, folder_host->current_conversation_id()));
  EXPECT_EQ(locate_saved_conversation(*folder_host), std::nullopt);

  // The share source's label: the title as it stands, else the agent's name.
  host->with_turn_state([](HostTurnState& t) { t.title = "   "; });
  // A title of blanks counts as no title, so the label falls back to the agent "claude", shown as
  // "Claude". Blanks around real text are kept, as the " a " case shows.
  auto source = conversation_share_source(*host);
  EXPECT_EQ(source.label, "Claude");
  EXPECT_EQ(source.conversation_id, *id);
  EXPECT_EQ(source.history_folder, folder);
  host->with_turn_state([](HostTurnState& t) { t.title = " a "; });
  EXPECT_EQ(conversation_share_source(*host).label, " a ");

  // A stopped recorder: saving says so.
  host->with_recorder([](std::optional<HistoryRecorder>& r) { r.reset(); });
  auto stopped = keep_history_in_folder(*host, folder);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "This chat's history recorder has stopped");
  // No inherited context is available, so the text passes through unchanged.
  EXPECT_EQ(prefix_inherited_history(*host, "text"), "text");
}

TEST(ConversationHost, GuardsForConnectCardsAndFolderChanges) {
  TempDir dir;
  auto host = new_host(dir.path());
  EXPECT_EQ(connect_in_progress_message(*host), std::nullopt);
  // The offer's label goes into the message, and its step decides whether there is a message at
  // all.
  protocol::ConnectionOffer card;
  card.label = "GitHub";
  card.step = protocol::offer_step::Browser{};
  host->set_connect_card(card);
  EXPECT_EQ(connect_in_progress_message(*host),
            "Connecting GitHub is under way in this conversation. Wait for its message rather than asking again.");
  // Each step is wrapped in OfferStep so that the braced list has one element type. The same card
  // is set again each time, so only the step can lift the guard.
  for (protocol::OfferStep settled : {protocol::OfferStep(protocol::offer_step::Review{}),
                                      protocol::OfferStep(protocol::offer_step::Failed{}),
                                      protocol::OfferStep(protocol::offer_step::Ready{})}) {
    card.step = settled;
    host->set_connect_card(card);
    EXPECT_EQ(connect_in_progress_message(*host), std::nullopt);
  }

  // The check needs only a turn state, so no host is involved. An empty one allows the change.
  HostTurnState turn;
  EXPECT_TRUE(check_folder_change_allowed(turn));
  frame::Tool tool;
  tool.id = "t1";
  // The tool is in progress and holds a terminal marked as ours; together these count as
  // background work.
  tool.status = protocol::ToolStatus(protocol::open_status::InProgress{});
  protocol::tool_content::Terminal terminal;
  terminal.terminal_id = "term-1";
  terminal.ours = true;
  tool.content.push_back(terminal);
  turn.frames.push_back(tool);
  auto refused = check_folder_change_allowed(turn);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Wait for background work to finish before changing folder");
  // Cleared so that the async task alone must cause the next refusal.
  turn.frames.clear();
  turn.async_tasks.push_back(AsyncTask{"task-1", "", "build", std::nullopt, 0});
  EXPECT_FALSE(check_folder_change_allowed(turn));
  turn.async_tasks.clear();
  EXPECT_TRUE(check_folder_change_allowed(turn));
}

/// Runs `body` with standard output going to a file, and gives what it wrote.
template <class Body>
std::string captured_stdout(Body body) {
  TempDir dir;
  auto path = dir.path() / "out";
  // Empties the stdio buffer before the swap; otherwise text printed earlier would end up in the
  // captured file.
  std::fflush(stdout);
  // Keeps a second descriptor for the real output, the only way back once descriptor 1 is
  // replaced. The file's own descriptor can be closed after the swap because descriptor 1 then
  // keeps the file open.
  int saved = ::dup(STDOUT_FILENO);
  int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(file, STDOUT_FILENO);
  ::close(file);
  // The body must have finished writing when it returns, as anything later goes to the restored
  // output.
  body();
  // Flushed while descriptor 1 still points at the file; after the restore the buffered text would
  // go to the real output and be missing here.
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  return read_text(path);
}

TEST(ConversationHost, TheStatusReporterWritesOnChangesAndClearsAtTheEnd) {
  TempDir dir;
  // The space and the slash test the name's clean-up: the sequence must carry "myagent1".
  auto host = new_host(dir.path(), "my agent/1");
  // Set before the reporter starts, so its first write is idle and not the starting status of a
  // new host.
  host->with_turn_state([](HostTurnState& t) { t.status = Status::idle; });
  auto out = captured_stdout([&] {
    acp::testing::rt().block_on([&]() -> base::async::Task<void> {
      base::async::TaskSet tasks;
      // The subscription is made as an argument, before the reporter runs, so none of the updates
      // published below can be missed.
      tasks.spawn(run_agent_status_reporter(host, host->agent_id(), host->subscribe_updates()));
      // Gives the reporter time to write the present status. Without the pauses, later changes
      // could overtake it and a step would drop out of the expected output.
      co_await base::async::sleep(std::chrono::milliseconds(50));
      host->publish(protocol::update::Notice{"same status"});
      co_await base::async::sleep(std::chrono::milliseconds(50));
      // Changing the turn state alone wakes nobody; the notice published afterwards makes the
      // reporter look again. A waiting question is reported as blocked even though the status is
      // still idle.
      host->with_turn_state([](HostTurnState& t) {
        t.waiting.push_back(protocol::PermissionRequest{1, std::string(300, 'q'), {}, {}, {}, {}});
      });
      host->publish(protocol::update::Notice{"asked"});
      co_await base::async::sleep(std::chrono::milliseconds(50));
      host->with_turn_state([](HostTurnState& t) {
        t.waiting.clear();
        t.status = Status::ended;
      });
      host->publish(protocol::update::Notice{"ended"});
      // Returns only once the reporter has finished by itself on seeing the ended status, so one
      // that failed to stop would hang the test here.
      co_await tasks.join();
    }());
  });
  const std::string idle = agent_status_sequence("my agent/1", "idle", std::nullopt);
  // Built by the same function as the real output, so whatever it does with a 300-character
  // question applies to both sides.
  const std::string blocked = agent_status_sequence("my agent/1", "blocked", std::string(300, 'q'));
  const std::string clear = agent_status_sequence("", std::nullopt, std::nullopt);
  // The notice with an unchanged status adds nothing, and the end shows as two clears in a row.
  // Comparing the whole text checks order and count together.
  EXPECT_EQ(out, idle + blocked + clear + clear);
  EXPECT_NE(idle.find(":app=myagent1"), std::string::npos);

  // Reporting off (not in a session terminal): nothing starts, nothing to stop.
  ScopedEnv no_terminal{"WX_TERMINAL_ID", std::nullopt};
  start_agent_status_reporter(host, acp::testing::rt().executor());
  EXPECT_FALSE(stop_agent_status_reporters());
}

TEST(ConversationHost, AReporterInASessionTerminalIsStoppedAtTheEndAndTheStatusClearedOnce) {
  TempDir dir;
  auto host = new_host(dir.path(), "claude");
  host->with_turn_state([](HostTurnState& t) { t.status = Status::working; });
  // A pseudo-terminal stands in for the session's terminal, and its master side is read back at
  // the end. O_NOCTTY keeps it from becoming the test process's controlling terminal. The grant
  // and unlock must succeed before the slave side is opened.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  // Raw mode stops the terminal from altering the bytes, such as turning a newline into CR LF, so
  // what the master reads can be compared exactly.
  termios raw{};
  ::tcgetattr(slave, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(slave, TCSANOW, &raw);
  std::fflush(stdout);
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(slave, STDOUT_FILENO);
  // Kept outside the block and checked only after standard output is restored, so that a failure
  // message isn't printed into the pseudo-terminal.
  bool stopped = false;
  {
    ScopedEnv terminal{"WX_TERMINAL_ID", "term-7"};
    ASSERT_TRUE(status_reporting_enabled());
    start_agent_status_reporter(host, acp::testing::rt().executor());
    // The reporter runs in the background and needs this time to write "working" before it is
    // stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stopped = stop_agent_status_reporters();
    // What the end of the program's run does after stopping them.
    if (stopped) write_status_sequence(agent_status_sequence("", std::nullopt, std::nullopt));
    // The first stop returned true for the running reporter; a second one finds none left, so the
    // clear can't be written twice by this route.
    EXPECT_FALSE(stop_agent_status_reporters());
    // Leaves time for a stray write from a reporter that had not really stopped, which would then
    // show up in the comparison.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(slave);
  EXPECT_TRUE(stopped);
  std::string got;
  char buffer[512];
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  // Ends at the first read that gives 0 or an error. The master was made non-blocking, so a
  // drained terminal gives an error and the loop doesn't wait for more.
  for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
  ::close(master);
  // Exactly one clear, the one written by the test itself: a reporter that is stopped from outside
  // adds none of its own.
  EXPECT_EQ(got, agent_status_sequence("claude", "working", std::nullopt) +
                     agent_status_sequence("", std::nullopt, std::nullopt));
}

TEST(ConversationHost, JoinedToARealAgentsLifecycle) {
  SKIP_WITHOUT_PEERS();
  acp::testing::PeerRun run;
  ScopedEnv home{"OLVA_HOME", run.dir.path().string()};
  const auto settings = run.dir.file("config.toml");
  {
    std::ofstream out(settings);
    // Single quotes make a TOML literal string, so backslashes and double quotes in the command
    // need no escaping.
    out << "[agents]\nfull = '" << run.command("full") << "'\n";
  }
  auto host = create_conversation_host("sess-1", "full", run.dir.path(), std::nullopt, std::nullopt);
  // Adopted before the lifecycle is attached, so that there are frames and a recorder to hand
  // over.
  adopt_saved_conversation(*host, "conv-joined", saved_conversation("full", std::nullopt));
  AgentLifecycle::Setup setup;
  setup.agent = "full";
  setup.folder = {run.dir.path()};
  // Read after the adoption, so the lifecycle is set up with "conv-joined" and not with the id
  // drawn at creation.
  setup.conversation_id = host->agent_conversation_id();
  setup.settings_file = settings;
  setup.launch = acp::testing::launcher_at(run.dir.path() / "pane.sock");
  auto lifecycle = AgentLifecycle::create(acp::testing::rt().executor(), std::move(setup));
  host->attach_agent_lifecycle(lifecycle);
  // The transcript and the recorder moved to the lifecycle.
  EXPECT_EQ(host->transcript().size(), 4u);
  EXPECT_TRUE(lifecycle->with_history([](std::optional<HistoryRecorder>& r) { return r.has_value(); }));
  // The same host call still works after the move and reaches the recorder with its two prompts,
  // so callers needn't know who holds it.
  EXPECT_EQ(host->with_recorder([](std::optional<HistoryRecorder>& r) { return r->file_prompts(); }), 2u);

  lifecycle->start_agent_in_background("full");
  bool live = false;
  // Polls up to 1000 times with 20 ms between, roughly 20 seconds at most. Both conditions are
  // needed: the session must have an id and the agent must have settled to idle.
  for (int i = 0; i < 1000 && !live; ++i) {
    live = !host->acp_session_id().empty() && host->agent_report_status().status == AgentStatus::idle;
    if (!live) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(live);
  EXPECT_EQ(host->agent_id(), "full");
  EXPECT_EQ(host->acp_session_id(), "new-1");

  const auto folder = run.dir.path() / "history";
  fs::create_directories(folder);
  // Saving goes through the host although the recorder now belongs to the lifecycle, and the file
  // takes the adopted id as its name.
  auto id = keep_history_in_folder(*host, folder.string());
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(*id, "conv-joined");
  EXPECT_EQ(locate_saved_conversation(*host), fs::absolute(named_jsonl_path(folder, "conv-joined")));
  // Searches the raw text, so it relies on the JSON being written without a space after the colon.
  EXPECT_NE(read_text(named_jsonl_path(folder, "conv-joined")).find("\"agent\":\"full\""), std::string::npos);
  (void)acp::testing::rt().block_on(lifecycle->stop_pane_agent());
}

}  // namespace
}  // namespace olva::core::conversation
