#pragma once
// What the agent session asks of the agent for the host beside prompts: a change of a session
// option (by the option's route) and the stop of a background task; and the prompt turn. Each runs
// as its own task of the connection and reports its outcome as events.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "acp/connection.h"
#include "acp/rpc.h"
#include "base/async/runtime.h"
#include "base/result.h"
#include "core/acp/agent_events.h"

namespace olva::core::acp {

/// RateLimited by the error's kind, its wording or a quoted 429; else Other; with agent_error_text.
SettingOutcome classify_setting_error(const olva::acp::RpcError& error);

/// Sends the change, applies the answer to the option state and publishes it; the outcome.
base::async::Task<SettingOutcome> send_setting_request(std::string id, std::string value, OptionRoute route,
                                                       std::string session_id, olva::acp::Connection connection,
                                                       std::shared_ptr<SessionCells> cells, EventSender events);
/// send_setting_request, then the SettingResult event.
base::async::Task<void> run_setting_task(std::string id, std::string value, OptionRoute route, std::string session_id,
                                         olva::acp::Connection connection, std::shared_ptr<SessionCells> cells,
                                         EventSender events);
/// Looks the option up under the option lock: refused without asking the agent when the session no
/// longer offers it, else a setting task on the connection.
void set_session_option(const std::string& id, const std::string& value, const std::string& session_id,
                        const olva::acp::Connection& connection, const std::shared_ptr<SessionCells>& cells,
                        const EventSender& events);

/// Sends "_session/async_task/stop"; an answer without `stopped: true` still ends the task, an
/// error is AsyncTaskStopFailed.
base::async::Task<void> stop_async_task(std::string task_id, std::string session_id, olva::acp::Connection connection,
                                        EventSender events);

/// Copies a prompt's file attachments to the machine the agent runs on; the list to use from then
/// on, or the error whose message says why it failed. Given by the launch for an agent on another
/// machine.
using CopyToRemote = std::function<base::async::Task<base::Result<std::vector<pane::protocol::Attachment>>>(
    std::vector<pane::protocol::Attachment>)>;

/// One content block of an attachment.
base::json::Value prompt_content_block(const pane::protocol::Attachment& attachment);
/// A text block of the preface when it is not blank.
base::json::Array preface_blocks(const std::optional<std::string>& preface);
/// Cancelled after a cancel; SignInRequired for the sign-in errors; else Failed with the display text.
TurnOutcome classify_prompt_error(const olva::acp::RpcError& error, bool cancelled);

/// One prompt turn: the attachments brought over (when `copy` is given), the user message record
/// as Raw, `session/prompt`, then one TurnEnded; cancellable through the session's cancel flag.
base::async::Task<void> run_prompt_turn(PromptTurn turn, CopyToRemote copy, std::shared_ptr<SessionCells> cells,
                                        EventSender events, std::string session_id, olva::acp::Connection connection);

}  // namespace olva::core::acp
