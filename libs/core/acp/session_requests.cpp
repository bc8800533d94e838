/*
 * Carries the host's wishes to the agent as requests and turns the answers into session events. A
 * setting change goes from set_session_option, which finds the route, to a spawned
 * run_setting_task, whose request updates the shared option state before the result is posted.
 * run_prompt_turn copies files where needed, builds the content blocks, sends them and reports how
 * the turn ended. The tasks share SessionCells: the options under their mutex, and a cancel flag
 * with a counter that wakes a waiting copy.
 */
#include "core/acp/session_requests.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "acp/schema.h"
#include "base/async/timer.h"
#include "base/json/record.h"
#include "base/text.h"
#include "core/acp/start_error.h"
#include "core/acp/transcript_records.h"

namespace olva::core::acp {

namespace json = base::json;
namespace async = base::async;
namespace protocol = pane::protocol;
using async::Task;
using olva::acp::Connection;
using olva::acp::RpcError;

namespace {

// Without object data or a text `errorKind` the answer is false, so such errors are judged by
// their code or wording alone. The match is exact and case-sensitive.
bool error_kind_is(const RpcError& error, std::initializer_list<std::string_view> kinds) {
  if (!error.data || !error.data->is_object()) return false;
  const auto* kind = error.data->find("errorKind");
  if (!kind || !kind->is_string()) return false;
  return std::find(kinds.begin(), kinds.end(), kind->as_string()) != kinds.end();
}

/// Whether the text holds 429 as a number of its own.
bool quotes_429(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
    // Whole runs of digits are compared: "HTTP 429:" matches, while "14290" is one run of five
    // digits and does not.
    if (text.substr(i, j - i) == "429") return true;
    i = j;
  }
  return false;
}

}  // namespace

SettingOutcome classify_setting_error(const RpcError& error) {
  std::string text = agent_error_text(error);
  std::string lower = text;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (error_kind_is(error, {"rate_limit"}) || lower.find("rate limit") != std::string::npos || quotes_429(text))
    return {SettingOutcome::RateLimited{std::move(text)}};
  return {SettingOutcome::Other{std::move(text)}};
}

Task<SettingOutcome> send_setting_request(std::string id, std::string value, OptionRoute route, std::string session_id,
                                          Connection connection, std::shared_ptr<SessionCells> cells,
                                          EventSender events) {
  olva::acp::Answer answer;
  switch (route) {
    case OptionRoute::config_option:
      answer = co_await connection.request("session/set_config_option",
                                           json::to_value(olva::acp::SetConfigOptionRequest{session_id, id, value}));
      break;
    case OptionRoute::mode:
      answer = co_await connection.request("session/set_mode",
                                           json::to_value(olva::acp::SetModeRequest{session_id, value}));
      break;
    case OptionRoute::model:
      answer = co_await connection.request("session/set_model",
                                           json::to_value(olva::acp::SetModelRequest{session_id, value}));
      break;
  }
  if (!answer) co_return classify_setting_error(answer.error());
  if (route == OptionRoute::config_option) {
    const auto* options = answer->find("configOptions");
    // Without this test replace_agent_options would take the missing list as empty and wipe the
    // agent's options. The change counts as failed and the state stays as it was.
    if (!options || !options->is_array())
      co_return classify_setting_error(olva::acp::internal_error("The agent's answer carries no configOptions."));
    // Locked only after the answer has arrived, so the mutex is never held across a co_await.
    std::lock_guard lock(cells->options_mutex);
    replace_agent_options(cells->options, *answer);
    post(events, {SessionEvent::Options{cells->options.merged}});
  } else {
    std::lock_guard lock(cells->options_mutex);
    // Nothing is read from the answer on these routes, so the requested value itself becomes the
    // current one.
    apply_option_value(cells->options, id, value);
    post(events, {SessionEvent::Options{cells->options.merged}});
  }
  co_return SettingOutcome{SettingOutcome::Applied{}};
}

Task<void> run_setting_task(std::string id, std::string value, OptionRoute route, std::string session_id,
                            Connection connection, std::shared_ptr<SessionCells> cells, EventSender events) {
  // `id` and `value` are passed as copies because the result event below still needs them. On
  // success the new options are posted first, then the result.
  auto outcome = co_await send_setting_request(id, value, route, std::move(session_id), std::move(connection),
                                               std::move(cells), events);
  post(events, {SessionEvent::SettingResult{std::move(outcome), std::move(id), std::move(value)}});
}

void set_session_option(const std::string& id, const std::string& value, const std::string& session_id,
                        const Connection& connection, const std::shared_ptr<SessionCells>& cells,
                        const EventSender& events) {
  std::optional<OptionRoute> route;
  {
    std::lock_guard lock(cells->options_mutex);
    // The route is copied out so that the lock ends with this block, before posting or spawning.
    if (auto it = cells->options.routes.find(id); it != cells->options.routes.end()) route = it->second;
  }
  if (!route) {
    post(events, {SessionEvent::SettingResult{{SettingOutcome::Other{"This setting is no longer offered"}}, id, value}});
    return;
  }
  (void)connection.spawn(run_setting_task(id, value, *route, session_id, connection, cells, events));
}

Task<void> stop_async_task(std::string task_id, std::string session_id, Connection connection, EventSender events) {
  auto answer = co_await connection.request("_session/async_task/stop",
                                            json::to_value(olva::acp::StopAsyncTaskRequest{session_id, task_id}));
  if (!answer) {
    post(events, {SessionEvent::AsyncTaskStopFailed{task_id, answer.error().text()}});
    co_return;
  }
  const auto* stopped = answer->find("stopped");
  // A confirmed stop posts nothing here; a missing, false or non-boolean `stopped` goes on to end
  // the task for the host.
  if (stopped && stopped->is_bool() && stopped->as_bool()) co_return;
  post(events, {SessionEvent::AsyncTask{AsyncTaskUpdate{AsyncTaskUpdate::Ended{task_id}}}});
}

json::Value prompt_content_block(const protocol::Attachment& attachment) {
  if (const auto* image = std::get_if<protocol::attachment::Image>(&attachment.content))
    return json::Object{{"type", "image"}, {"data", image->data}, {"mimeType", image->mime}};
  if (const auto* text = std::get_if<protocol::attachment::Text>(&attachment.content))
    return json::Object{{"type", "text"}, {"text", attachment.name + ":\n" + text->text}};
  // Only the path goes to the agent, so it must be valid on the agent's machine; that is why
  // run_prompt_turn copies files before it builds blocks.
  const auto& file = std::get<protocol::attachment::File>(attachment.content);
  return json::Object{{"type", "text"},
                      {"text", "Attached file " + attachment.name + " is available on this machine at " + file.path +
                                   ". Read or process that file using your tools. The file contains the original "
                                   "bytes; do not treat this path as the file's contents."}};
}

json::Array preface_blocks(const std::optional<std::string>& preface) {
  if (!preface || base::trim_unicode_space(*preface).empty()) return {};
  return json::Array{json::Object{{"type", "text"}, {"text", *preface}}};
}

TurnOutcome classify_prompt_error(const RpcError& error, bool cancelled) {
  // Tested first, so an error that follows a cancel, even one about signing in, is not shown as a
  // failure.
  if (cancelled) return {TurnOutcome::Cancelled{}};
  if (error.code == olva::acp::kAuthRequired ||
      (error.code == olva::acp::kInternalError && error_kind_is(error, {"authentication_failed", "oauth_org_not_allowed"})))
    return {TurnOutcome::SignInRequired{agent_error_text(error)}};
  return {TurnOutcome::Failed{error.text()}};
}

namespace {

json::Value text_block(std::string text) { return json::Object{{"type", "text"}, {"text", std::move(text)}}; }

/// Waits until the session's cancel count moves past `seen`.
Task<void> cancel_wakeup(async::watch::Receiver<std::uint64_t> waiters, std::uint64_t seen) {
  // Returning means cancelled to the race in run_prompt_turn, so when changed() gives false the
  // task sleeps instead of finishing and making the copy lose.
  while (*waiters.borrow() == seen)
    if (!co_await waiters.changed()) co_await async::sleep(std::chrono::hours(24 * 365));
}

}  // namespace

Task<void> run_prompt_turn(PromptTurn turn, CopyToRemote copy, std::shared_ptr<SessionCells> cells, EventSender events,
                           std::string session_id, Connection connection) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto ended = [&](TurnOutcome outcome) { post(events, {SessionEvent::TurnEnded{std::move(outcome)}}); };
  std::size_t earlier = turn.earlier_attachments.size();
  // Earlier attachments come first, so one copy covers both lists and `earlier` marks the split:
  // with 2 earlier and 1 own, indices 0 and 1 are earlier, 2 is own. The copy must keep that
  // order.
  std::vector<protocol::Attachment> all = std::move(turn.earlier_attachments);
  all.insert(all.end(), turn.attachments.begin(), turn.attachments.end());
  bool has_files = std::any_of(all.begin(), all.end(), [](const protocol::Attachment& a) {
    return std::holds_alternative<protocol::attachment::File>(a.content);
  });
  if (copy && has_files) {
    auto waiters = cells->cancel_waiters.subscribe();
    // A cancel that comes after the flag test moves the count past `seen` and wakes the race. If
    // the count were read after the test, a cancel in between would already be in `seen` and go
    // unnoticed.
    std::uint64_t seen = *waiters.borrow();  // armed before the flag is taken
    if (cells->cancel.exchange(false)) co_return ended({TurnOutcome::Cancelled{}});
    auto raced = co_await (copy(all) || cancel_wakeup(waiters, seen));
    if (raced.index() == 1) {
      // A flag left set would cancel the next turn that copies files.
      cells->cancel.store(false);
      co_return ended({TurnOutcome::Cancelled{}});
    }
    auto copied = std::get<0>(std::move(raced));
    if (!copied) co_return ended({TurnOutcome::Failed{copied.error().message}});
    all = std::move(*copied);
    if (cells->cancel.exchange(false)) co_return ended({TurnOutcome::Cancelled{}});
  }
  // The min keeps the iterator in range if the copy returned a shorter list: 2 earlier and 1
  // returned leave `own` empty.
  std::vector<protocol::Attachment> own(all.begin() + static_cast<std::ptrdiff_t>(std::min(earlier, all.size())), all.end());
  // Posted after the copying, so a turn cancelled or failed there leaves no user message, and the
  // record describes the copied files.
  post(events, {SessionEvent::Raw{user_message_update(turn.text, own, turn.author)}});
  json::Array prompt = preface_blocks(turn.preface);
  for (std::size_t i = 0; i < std::min(earlier, all.size()); ++i) {
    prompt.push_back(text_block("Earlier attachment: " + all[i].name));
    prompt.push_back(prompt_content_block(all[i]));
  }
  if (!base::trim_unicode_space(turn.text).empty()) prompt.push_back(text_block(turn.text));
  for (const auto& a : own) {
    // An image block has no field for the name, while text and file blocks carry it in their text.
    if (std::holds_alternative<protocol::attachment::Image>(a.content)) prompt.push_back(text_block("Attachment: " + a.name));
    prompt.push_back(prompt_content_block(a));
  }
  auto answer = co_await connection.request(
      "session/prompt", json::to_value(olva::acp::PromptRequest{std::move(session_id), std::move(prompt)}));
  // The exchange reads and clears the flag in one step, so the cancel explains this error and
  // cannot reach the next turn.
  if (!answer) co_return ended(classify_prompt_error(answer.error(), cells->cancel.exchange(false)));
  cells->cancel.store(false);
  const auto* reason = answer->find("stopReason");
  ended({TurnOutcome::Stopped{reason && reason->is_string() ? reason->as_string() : std::string()}});
}

}  // namespace olva::core::acp
