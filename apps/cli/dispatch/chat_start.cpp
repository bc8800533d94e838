/*
 * Decides what a start without a command does and ends it in the fitting outcome. start_chat asks
 * chat_route for the way, then either runs the split with the options turned back into words, or
 * makes the checks of that route and reports what is not available. carry_on is an optional inside
 * an optional: an empty outer one means no --continue, an empty inner one means --continue without
 * an id, so the outer one is tested before it is dereferenced.
 */
#include "cli/dispatch/chat_start.h"

#include <unistd.h>

#include <cerrno>

#include "base/text.h"
#include "cli/dispatch/pane_commands.h"

namespace olva::cli::dispatch {

std::vector<RequestedSetting> requested_session_settings(const Cli& cli) {
  std::vector<RequestedSetting> out;
  if (cli.model) out.emplace_back(SettingKind::model, *cli.model);
  if (cli.mode) out.emplace_back(SettingKind::mode, *cli.mode);
  if (cli.effort) out.emplace_back(SettingKind::effort, *cli.effort);
  return out;
}

std::vector<std::string> chat_options_as_arguments(const Cli& cli) {
  std::vector<std::string> out;
  auto pair = [&](const char* name, const std::optional<std::string>& value) {
    if (!value) return;
    out.emplace_back(name);
    out.push_back(*value);
  };
  pair("--agent", cli.agent);
  pair("--connection", cli.connection);
  pair("--model", cli.model);
  pair("--mode", cli.mode);
  pair("--effort", cli.effort);
  pair("--remote", cli.ssh);
  pair("--dir", cli.dir);
  if (cli.private_) out.emplace_back("--private");
  if (cli.no_images) out.emplace_back("--no-images");
  if (cli.carry_on) {
    out.emplace_back("--continue");
    // An engaged but empty carry_on adds the bare --continue; one holding c-1 adds --continue and
    // then c-1.
    if (*cli.carry_on) out.push_back(**cli.carry_on);
  }
  return out;
}

ChatStart chat_start_of(const Cli& cli) {
  ChatStart start;
  start.settings = requested_session_settings(cli);
  start.agent = cli.agent;
  start.connection = cli.connection;
  start.remote = cli.ssh;
  start.folder = cli.dir;
  // A --continue without an id leaves the field unset; chat_route sends that case to the picker.
  if (cli.carry_on && *cli.carry_on) start.carry_on = **cli.carry_on;
  start.pending_messages = cli.pending_messages;
  return start;
}

base::Result<std::string> read_prompt(const std::optional<std::string>& given) {
  const CommandError none(base::ErrorKind::invalid_input, "there is no prompt: provide text, or send it on stdin");
  std::string prompt;
  if (given) {
    prompt = *given;
  } else {
    if (::isatty(0) == 1) return std::unexpected(none);
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(0, buf, sizeof buf);
      // A signal can interrupt the read before a byte arrives; that is retried, not reported.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(base::os_error("could not read standard input"));
      if (n == 0) break;
      // Standard input may be endless (a device, `yes`): past the bound nothing more is kept.
      if (prompt.size() + static_cast<std::size_t>(n) > kStdinPromptLimit)
        return std::unexpected(CommandError(
            base::ErrorKind::invalid_input,
            "the prompt on standard input is longer than 16 MiB; send a shorter one, or save the text in a "
            "file and name the file in the prompt"));
      prompt.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Blanks are trimmed for this test alone; the prompt goes back with its own spacing.
  if (base::trim_unicode_space(prompt).empty()) return std::unexpected(none);
  return prompt;
}

ChatRoute chat_route(const Cli& cli) {
  // The order settles options given together: split wins over print, and print over a --continue
  // without an id.
  if (cli.split) return ChatRoute::split;
  if (cli.print) return ChatRoute::print_mode;
  if (cli.carry_on && !*cli.carry_on) return ChatRoute::picker;
  return ChatRoute::chat_screen;
}

base::async::Task<Outcome> start_chat(Cli& cli) {
  switch (chat_route(cli)) {
    case ChatRoute::split:
      co_return co_await run_split(chat_options_as_arguments(cli), *cli.split);
    case ChatRoute::picker:
      co_return std::unexpected(not_available("the conversation picker"));
    case ChatRoute::chat_screen:
      co_return std::unexpected(not_available("the chat screen"));
    case ChatRoute::print_mode:
      if (cli.carry_on && !*cli.carry_on)
        co_return std::unexpected(CommandError(
            base::ErrorKind::invalid_input,
            "--continue needs an id with -p: there is no screen to pick one on. `olva history` lists them"));
      // Refuses a missing or blank prompt first; the text itself is not kept, since the route ends
      // in a refusal.
      OLVA_CO_TRY(read_prompt(*cli.print));
      co_return std::unexpected(not_available("the print mode"));
  }
  co_return std::unexpected(not_available("the chat"));
}

}  // namespace olva::cli::dispatch
