/*
 * Branches a live conversation by having its agent fork the session and saving a copy of the
 * history under a new id. The conversation is checked first, then its history is flushed and read,
 * and only then is the agent asked to fork. Since that wait can be long, the session and history
 * path are compared again afterwards. The branch is written last, so an earlier failure leaves no
 * branch file behind.
 */
#include "core/conversation/conversation_branch.h"

#include <array>
#include <fstream>
#include <sstream>

#include "base/async/oneshot.h"
#include "base/async/timer.h"
#include "core/conversation/history_reader.h"
#include "crypto/primitives.h"

namespace olva::core::conversation {

using base::async::Task;

namespace {

ConversationError said(std::string text) { return ConversationError::message(std::move(text)); }

// Wraps the text as a start error, so these refusals have the same shape as an error the agent
// itself returns.
ConversationError agent_error(std::string text) {
  return ConversationError{ConversationError::Agent{acp::AgentStartError{acp::AgentStartError::Start{std::move(text)}}}};
}

/// Whether the transcript holds anything said (not only commands, events and time stamps).
bool has_content(const std::vector<protocol::Frame>& transcript) {
  // One frame of another kind is enough; an empty transcript gives false.
  for (const auto& f : transcript)
    if (!std::holds_alternative<protocol::frame::Commands>(f) && !std::holds_alternative<protocol::frame::Event>(f) &&
        !std::holds_alternative<protocol::frame::Timestamp>(f))
      return true;
  return false;
}

// Eight random bytes become 16 lowercase hex digits, high half first: 0x3f gives "3f".
base::Result<std::string> branch_id() {
  std::array<std::uint8_t, 8> bytes{};
  if (auto filled = crypto::random_bytes(bytes); !filled)
    return base::fail(base::ErrorKind::other, "Could not make the branch's id");
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id;
  for (auto b : bytes) {
    id.push_back(kDigits[b >> 4]);
    id.push_back(kDigits[b & 15]);
  }
  return id;
}

// Binary mode keeps the bytes as they are on disk. An empty file gives an empty string, not an
// error.
base::Result<std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::fail(base::ErrorKind::not_found, "Could not open " + path.string());
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

}  // namespace

Task<ConversationResult<std::string>> fork_conversation(std::shared_ptr<AgentLifecycle> host,
                                                        std::chrono::milliseconds limit) {
  if (host->machine()) co_return std::unexpected(said("Connect directly to the agent\u2019s computer to branch this chat"));
  // These checks share one visit to the state, so they all judge the same moment.
  auto ready = host->with_state([](AgentTurnState& s) -> ConversationResult<> {
    if (s.change_in_progress || s.status == AgentStatus::starting || s.status == AgentStatus::ended)
      return std::unexpected(said("The agent is not connected yet"));
    if (!has_content(s.transcript)) return std::unexpected(said("Start a conversation before branching it"));
    return {};
  });
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  // Kept across the waits below, so its session id can be compared with the live one afterwards.
  auto live = host->live_agent_copy();
  if (!live) co_return std::unexpected(said("The agent is not connected"));
  // The branch starts from the history on disk, flushed so that the copy holds all of it.
  auto place = host->with_history([](std::optional<HistoryRecorder>& recorder)
                                      -> ConversationResult<std::optional<std::filesystem::path>> {
    if (!recorder) return std::unexpected(said("Conversation history must be enabled to branch a chat"));
    // A recorder that is not open gives an empty path rather than an error, which becomes the
    // "unavailable" refusal below.
    if (recorder->state() != HistoryRecorder::State::open) return std::optional<std::filesystem::path>{};
    if (auto flushed = recorder->flush_history(); !flushed) return std::unexpected(said(flushed.error().message));
    return std::optional<std::filesystem::path>{recorder->path()};
  });
  if (!place) co_return std::unexpected(std::move(place.error()));
  if (!*place) co_return std::unexpected(said("Conversation history is unavailable"));
  const std::filesystem::path path = **place;
  // This text is what gets saved at the end; the file is not read again after the fork.
  auto source = co_await base::async::blocking(&read_whole, path);
  if (!source) co_return std::unexpected(said("Could not read the conversation: " + source.error().message));
  if (!live->can_fork) co_return std::unexpected(agent_error("This agent does not support ACP session forking"));
  // The reply end travels with the command, and the answer end stays here to be waited on.
  auto [reply, answer] = base::async::oneshot::channel<std::expected<std::string, acp::AgentStartError>>();
  if (!live->commands.try_send(acp::AgentCommand{acp::AgentCommand::Fork{std::move(reply)}}))
    co_return std::unexpected(said("the agent connection is gone"));
  auto forked = co_await base::async::with_timeout(limit, answer.recv());
  // There are two layers of failure: the outer one means no answer came, through the limit or a
  // lost connection, and the inner one is the agent's own refusal. Past both, **forked is the new
  // session's id.
  if (!forked) {
    if (forked.error().kind == base::ErrorKind::timed_out)
      co_return std::unexpected(agent_error("The agent did not finish forking the conversation"));
    co_return std::unexpected(said("the agent connection is gone"));
  }
  if (!*forked) co_return std::unexpected(ConversationError{ConversationError::Agent{std::move(forked->error())}});
  // Nothing may have moved while the agent worked: the same history, the same session.
  auto now_live = host->live_agent_copy();
  auto now_path = host->with_history([](std::optional<HistoryRecorder>& recorder) -> std::optional<std::filesystem::path> {
    if (!recorder) return std::nullopt;
    return recorder->path();
  });
  // A recorder that has gone gives an empty now_path, which never equals path, so that case is
  // refused too.
  if (!now_live || now_live->session_id != live->session_id || now_path != path)
    co_return std::unexpected(said("The connected conversation changed while branching. Try again"));
  auto id = branch_id();
  if (!id) co_return std::unexpected(said("Could not save the branch: " + id.error().message));
  auto write = [](std::filesystem::path folder, std::string source_id, std::string branch, std::string session,
                  std::string text) { return write_fork_history(folder, source_id, branch, session, text); };
  // The folder and source id come from the history path: for x/ab12.ext they are x and ab12, so
  // the branch is given the folder of its source.
  if (auto written = co_await base::async::blocking(write, path.parent_path(), path.stem().string(), *id, **forked,
                                                    std::move(*source));
      !written)
    co_return std::unexpected(said("Could not save the branch: " + written.error().message));
  co_return *id;
}

}  // namespace olva::core::conversation
