#pragma once
// Small lookups and texts of the conversation host: the agent's slash commands, the folder option
// and option lookups, the machine a chat targets, the texts around connection cards, and the jobs
// no tool call started.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/pane/protocol/update.h"

namespace olva::core::conversation {

namespace protocol = pane::protocol;

/// Whether the prompt's first word after a leading "/" names one of the agent's commands (ASCII
/// letters in any case; names compared without a leading "/").
bool is_agent_slash_command(std::string_view prompt, const std::vector<protocol::Command>& commands);

/// The host's own option for the chat's working folder, labelled by its last component.
protocol::SessionOption folder_session_option(std::string_view path);
/// The current value of the first option of a kind.
std::optional<std::string> option_value_of_kind(const std::vector<protocol::SessionOption>& options,
                                                protocol::SessionOptionKind kind);
/// (kind, current) of every option, then the extra pair when given.
std::vector<std::pair<protocol::SessionOptionKind, std::string>> option_value_pairs(
    const std::vector<protocol::SessionOption>& options,
    std::optional<std::pair<protocol::SessionOptionKind, std::string>> extra = std::nullopt);

/// The name of the machine a conversation targets: its label, else "this machine" (also without a
/// target). An empty label stays empty.
std::string machine_label(const std::optional<std::optional<std::string>>& target_label);

/// "Use API key" for the programs "claude" and "codex".
std::optional<std::string> api_key_choice_label(const std::optional<std::string>& program);
/// The values a step asks the person for.
std::vector<std::string> step_requested_fields(const protocol::OfferStep& step);
/// A key step asking for one value.
protocol::OfferStep key_step(std::string field, std::optional<std::string> page);
/// How to run a program with an integration's credentials. `local_program` is the program of a
/// local connect command; `environment` the variable names it sets, in order.
std::string integration_run_hint(std::string_view id, const std::optional<std::string>& local_program,
                                 const std::vector<std::string>& environment, bool pick_account);
/// "<label>: <choice label>" of a chosen permission; nothing for "off" or an unknown choice.
std::optional<std::string> chosen_permission_line(const std::map<std::string, std::string>& chosen,
                                                  std::string_view permission_id, std::string_view label,
                                                  const std::vector<std::pair<std::string, std::string>>& choices);

/// The jobs that no tool call started, in order.
std::vector<protocol::BackgroundJob> jobs_without_tool_call(const std::vector<protocol::BackgroundJob>& jobs);

}  // namespace olva::core::conversation
