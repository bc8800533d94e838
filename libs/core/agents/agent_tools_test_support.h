#pragma once
// Stand-ins for the `claude` and `codex` command-line tools in the agents tests. Each answers from
// files in its configuration folder (`CLAUDE_CONFIG_DIR` / `CODEX_HOME`, else the home's own):
// `status.json` for `claude auth status` (`claude auth logout` writes a signed-out one unless
// `logout-keeps` is there), `account.json` and `limits.json` for the Codex app server's account
// and rate-limit reads (its API-key sign-in writes an API-key account, its sign-out removes it);
// `delay` makes it wait that many seconds first. Every call's arguments are appended to
// `calls.log` beside the tools.

#include <filesystem>
#include <fstream>
#include <string>

#include "base/async/child.h"
#include "base/async/runtime.h"
#include "base/testing/temp.h"

namespace olva::core::agents::testing {

inline void write_script(const std::filesystem::path& p, const std::string& body) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n" << body;
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

/// What a real child started by the command writes on its standard output.
inline std::string child_stdout(base::async::Runtime& rt, base::async::Command command) {
  command.set_stdin(base::async::Stdio::null).set_stdout(base::async::Stdio::pipe).set_stderr(base::async::Stdio::null);
  return rt.block_on([](base::async::Command c) -> base::async::Task<std::string> {
    auto child = c.spawn(co_await boost::asio::this_coro::executor);
    if (!child) co_return "spawn failed";
    auto out = co_await child->wait_with_output();
    co_return out ? out->stdout_text : std::string("wait failed");
  }(std::move(command)));
}

/// Writes fake `claude` and `codex` into `bin`.
inline void install_fake_agent_tools(const std::filesystem::path& bin) {
  const std::string log = "echo \"$0 $*\" >> \"$(dirname \"$0\")/calls.log\"\n";
  write_script(bin / "claude", log + R"SH(dir=${CLAUDE_CONFIG_DIR:-$HOME/.claude}
[ -f "$dir/delay" ] && sleep "$(cat "$dir/delay")"
if [ "$1 $2" = "auth status" ]; then
  if [ -f "$dir/status.json" ]; then cat "$dir/status.json"; else echo '{"loggedIn":false}'; fi
  [ -f "$dir/status.code" ] && exit "$(cat "$dir/status.code")"
  exit 0
fi
if [ "$1 $2" = "auth logout" ]; then
  [ -f "$dir/logout-keeps" ] || echo '{"loggedIn":false}' > "$dir/status.json"
  exit 0
fi
if [ "$1" = "--version" ]; then echo "2.0.0 (Claude Code)"; exit 0; fi
echo "claude $*"
[ -f "$dir/exit" ] && exit "$(cat "$dir/exit")"
exit 0
)SH");
  write_script(bin / "codex", log + R"SH(dir=${CODEX_HOME:-$HOME/.codex}
[ -f "$dir/delay" ] && sleep "$(cat "$dir/delay")"
if [ "$1" = "app-server" ]; then
  while IFS= read -r line; do
    acct=null; [ -f "$dir/account.json" ] && acct=$(cat "$dir/account.json")
    case "$line" in
      *'"method":"initialize"'*) echo '{"id":0,"result":{"userAgent":"fake"}}';;
      *'"method":"account/read"'*) echo "{\"id\":1,\"result\":{\"account\":$acct,\"requiresOpenaiAuth\":true}}";;
      *'"type":"apiKey"'*) mkdir -p "$dir"; echo '{"type":"apiKey"}' > "$dir/account.json"; echo '{"id":2,"result":{"type":"apiKey"}}';;
      *'"method":"account/logout"'*) [ -f "$dir/logout-keeps" ] || rm -f "$dir/account.json"; echo '{"id":3,"result":{}}';;
      *'"method":"account/rateLimits/read"'*)
        if [ -f "$dir/limits.json" ]; then echo "{\"id\":4,\"result\":$(cat "$dir/limits.json")}";
        else echo '{"id":4,"error":{"code":-32000,"message":"no limits"}}'; fi;;
    esac
  done
  exit 0
fi
if [ "$1" = "--version" ]; then echo "codex-cli 1.2.3"; exit 0; fi
echo "codex $*"
printf '%s\n' "CODEX_CONFIG=$CODEX_CONFIG" "MODEL_PROVIDER=$MODEL_PROVIDER" "CODEX_HOME=$CODEX_HOME" "OPENAI_API_KEY=$OPENAI_API_KEY"
[ -f "$dir/exit" ] && exit "$(cat "$dir/exit")"
exit 0
)SH");
}

/// A home of its own below `dir` for the agents' tools and this system: the fake tools in
/// `dir/bin` first on PATH, the data home `dir/home`, and none of the person's own agent settings.
class FakeToolsHome {
 public:
  explicit FakeToolsHome(const std::filesystem::path& dir)
      : home_{"HOME", dir.string()},
        olva_home_{"OLVA_HOME", (dir / "home").string()},
        path_{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"},
        data_{"XDG_DATA_HOME", (dir / "data").string()} {
    install_fake_agent_tools(dir / "bin");
  }

 private:
  using Env = base::testing::ScopedEnv;
  Env home_, olva_home_, path_, data_;
  Env unset_[13] = {{"CODEX_PATH", std::nullopt},           {"CLAUDE_CODE_EXECUTABLE", std::nullopt},
                    {"CODEX_HOME", std::nullopt},           {"CLAUDE_CONFIG_DIR", std::nullopt},
                    {"CLAUDE_CODE_OAUTH_TOKEN", std::nullopt}, {"ANTHROPIC_API_KEY", std::nullopt},
                    {"ANTHROPIC_BASE_URL", std::nullopt},   {"ANTHROPIC_AUTH_TOKEN", std::nullopt},
                    {"CLAUDE_CODE_USE_BEDROCK", std::nullopt}, {"CODEX_CONFIG", std::nullopt},
                    {"XDG_BIN_HOME", std::nullopt},         {"OLVA_SYSTEM_AGENTS", std::nullopt},
                    {"OPENAI_API_KEY", std::nullopt}};
};

}  // namespace olva::core::agents::testing
