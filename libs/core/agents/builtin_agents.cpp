/*
 * Holds the fixed table of agents and turns an agent name into a command line that can be started.
 * The display name, the documentation link and the launch record all rest on one search by id,
 * `find_builtin_agent`. `agents_table_of` reads a person's own command lines from the settings
 * text, and `resolve_agent_name` takes such a map and prefers it to the table. Pointers and views
 * into the table stay valid for the whole run, while launch records own their texts.
 */
#include "core/agents/builtin_agents.h"

#include <array>

#include <toml++/toml.h>

namespace olva::core::agents {

namespace {

// The values follow the field order of `BuiltinAgent`, where the protocol command and the agent's
// own program come before the arguments. The row count is part of the type: a row too many does
// not compile, and a row too few leaves an empty one at the end. So change the number together
// with the rows.
constexpr std::array<BuiltinAgent, 20> kRows{{
    {"olva-ai", "Olva AI", "", "olva", "olva", "runtime --agent olva-ai", "https://olva.dev/docs/olva-ai",
     "The system's own managed agent, paid with an organization's credits.", false},
    {"claude", "Claude", "CLAUDECODE= ", "claude-agent-acp", "claude", "",
     "https://docs.anthropic.com/en/docs/claude-code/setup", "Anthropic's coding agent, Claude Code.", true},
    {"codex", "Codex", "", "codex-acp", "codex", "", "https://developers.openai.com/codex/cli",
     "OpenAI's coding agent, Codex CLI.", true},
    {"gemini", "Gemini", "", "gemini", "gemini", "--acp", "https://github.com/google-gemini/gemini-cli",
     "Google's coding agent, Gemini CLI.", false},
    {"pi", "Pi", "", "pi-acp", "pi-acp", "", "https://github.com/svkozak/pi-acp",
     "The Pi coding agent through its protocol adapter.", false},
    {"omp", "Oh My Pi", "", "omp", "omp", "acp", "https://github.com/can1357/oh-my-pi",
     "Oh My Pi, a coding agent built on Pi.", false},
    {"copilot", "GitHub Copilot", "", "copilot", "copilot", "--acp", "https://docs.github.com/en/copilot/how-tos/set-up/install-copilot-cli",
     "GitHub's coding agent, Copilot CLI.", false},
    {"devin", "Devin", "", "devin", "devin", "acp", "https://docs.devin.ai/", "Cognition's coding agent, Devin.", false},
    {"droid", "Droid", "DROID_DISABLE_AUTO_UPDATE=true FACTORY_DROID_AUTO_UPDATE_ENABLED=false ", "droid", "droid",
     "exec --output-format acp-daemon", "https://docs.factory.ai/cli/getting-started/quickstart",
     "Factory's coding agent, Droid.", false},
    {"kimi", "Kimi", "", "kimi", "kimi", "acp", "https://github.com/MoonshotAI/kimi-cli",
     "Moonshot AI's coding agent, Kimi CLI.", false},
    {"opencode", "OpenCode", "", "opencode", "opencode", "acp", "https://opencode.ai/docs/",
     "The open-source coding agent OpenCode.", false},
    {"kilo", "Kilo", "", "kilo", "kilo", "acp", "https://kilo.ai/docs/cli", "Kilo Code's coding agent CLI.", false},
    {"hermes", "Hermes", "", "hermes", "hermes", "acp", "https://github.com/NousResearch/hermes-agent",
     "Nous Research's agent, Hermes.", false},
    {"qodercli", "Qoder", "", "qodercli", "qodercli", "--acp", "https://docs.qoder.com/cli/quick-start",
     "Qoder's coding agent CLI.", false},
    {"qwen", "Qwen Code", "", "qwen", "qwen", "--acp", "https://github.com/QwenLM/qwen-code",
     "Alibaba's coding agent, Qwen Code.", false},
    {"letta", "Letta", "", "letta-acp", "letta-acp", "", "https://docs.letta.com/letta-code",
     "Letta's stateful coding agent through its protocol adapter.", false},
    {"cursor", "Cursor", "", "cursor-agent", "cursor-agent", "acp", "https://cursor.com/docs/cli/installation",
     "Cursor's coding agent CLI.", false},
    {"mastracode", "Mastra Code", "", "mastracode", "mastracode", "--acp", "https://mastra.ai/docs",
     "Mastra's coding agent.", false},
    {"antigravity-cli", "Antigravity", "", "agy_acp_server.exe", "agy_acp_server.exe", "",
     "https://antigravity.google/docs", "Google's Antigravity agent through its protocol server.", false},
    {"grok", "Grok Build", "", "grok", "grok", "agent stdio", "https://x.ai/cli", "xAI's coding agent, Grok Build.",
     false},
}};

}  // namespace

std::span<const BuiltinAgent> builtin_agents() { return kRows; }

// Goes through the rows in order and stops at the first match, so a second row with the same id
// would never be found. An unknown id gives null, which callers must check.
const BuiltinAgent* find_builtin_agent(std::string_view id) {
  for (const auto& row : kRows)
    if (row.id == id) return &row;
  return nullptr;
}

std::string_view agent_display_name(std::string_view id) {
  const BuiltinAgent* row = find_builtin_agent(id);
  // For an unknown id the result is a view of the caller's own text and must not outlive it.
  return row ? row->label : id;
}

std::optional<std::string_view> find_catalogue_agent(std::string_view id) {
  const BuiltinAgent* row = find_builtin_agent(id);
  if (!row) return std::nullopt;
  return row->docs_url;
}

// The prefix brings its own trailing space, while the one before the arguments is added here.
// Claude's row gives `CLAUDECODE= claude-agent-acp`, which starts the adapter with that variable
// empty, and Gemini's gives `gemini --acp`.
std::string builtin_command_line(const BuiltinAgent& row) {
  std::string line(row.env_prefix);
  line += row.acp_command;
  if (!row.acp_args.empty()) {
    line += ' ';
    line += row.acp_args;
  }
  return line;
}

std::optional<AgentLaunchRecord> resolve_agent_name(std::string_view name,
                                                    const std::map<std::string, std::string>& configured) {
  // Comes first so that the settings can override a built-in agent: a key `codex` replaces the
  // command line but keeps the label `Codex`. A key that is not in the catalogue is its own label.
  if (auto it = configured.find(std::string(name)); it != configured.end()) {
    std::string label(agent_display_name(name));
    return AgentLaunchRecord{it->first, std::move(label), it->second};
  }
  if (const BuiltinAgent* row = find_builtin_agent(name))
    return AgentLaunchRecord{std::string(row->id), std::string(row->label), builtin_command_line(*row)};
  // Comes last, so a configured key that holds a space still wins. `my-agent --acp` becomes id,
  // label and command line alike, while a bare `my-agent` found nowhere gives none and is not run
  // as a program.
  if (name.find(' ') != std::string_view::npos)
    return AgentLaunchRecord{std::string(name), std::string(name), std::string(name)};
  return std::nullopt;
}

std::map<std::string, std::string> agents_table_of(const std::string& settings_text) {
  std::map<std::string, std::string> out;
  toml::table table;
  // The parser reports bad syntax by throwing. The map is still empty at that point, so broken
  // settings count as having no agents and the built-in rows still resolve.
  try {
    table = toml::parse(settings_text);
  } catch (const toml::parse_error&) {
    return out;
  }
  // A missing `agents` key and one that is not a table both give null here and leave the map
  // empty. Inside the table an entry of another type, such as a number, is skipped alone and its
  // neighbours are kept.
  if (const toml::table* agents = table["agents"].as_table())
    for (const auto& [key, node] : *agents)
      if (auto text = node.value<std::string>()) out.emplace(std::string(key.str()), *text);
  return out;
}

}  // namespace olva::core::agents
