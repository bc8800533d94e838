#pragma once
// Starting a conversation when no command is given: a new split pane, the conversation picker, the
// interactive chat or the print mode, chosen from the top-level options.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async/runtime.h"
#include "cli/dispatch/outcome.h"
#include "cli/root.h"

namespace olva::cli::dispatch {

/// The settings a start or an intercept may ask for.
enum class SettingKind { model, effort, mode, agent, connection };

/// One requested setting.
using RequestedSetting = std::pair<SettingKind, std::string>;

/// What the chat screen and the print mode are handed.
struct ChatStart {
  std::vector<RequestedSetting> settings;
  std::optional<std::string> agent;
  std::optional<std::string> connection;
  std::optional<std::string> remote;
  std::optional<std::string> folder;
  std::optional<std::string> carry_on;
  std::optional<std::filesystem::path> pending_messages;
};

/// The model, mode and effort given, in that order.
std::vector<RequestedSetting> requested_session_settings(const Cli& cli);

/// The words the new pane of `--split` runs with: the chat options given, each name and value as two
/// words, then --private, --no-images and --continue [ID].
std::vector<std::string> chat_options_as_arguments(const Cli& cli);

/// The start options of a chat from the top-level options.
ChatStart chat_start_of(const Cli& cli);

/// The most a prompt read from standard input may hold.
inline constexpr std::size_t kStdinPromptLimit = std::size_t{16} << 20;

/// The prompt of `-p`: the text given, else all of standard input unless it is a console. A console,
/// or a prompt that is empty or only blanks, is "there is no prompt: provide text, or send it on
/// stdin"; standard input past `kStdinPromptLimit` is refused before more of it is read.
base::Result<std::string> read_prompt(const std::optional<std::string>& given);

/// Which way a start without a command goes.
enum class ChatRoute { split, picker, chat_screen, print_mode };
ChatRoute chat_route(const Cli& cli);

/// Runs the start without a command. The screens behind it are not part of this build, so each
/// route ends in its honest refusal after the checks made before any of them runs.
base::async::Task<Outcome> start_chat(Cli& cli);

}  // namespace olva::cli::dispatch
