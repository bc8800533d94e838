#pragma once
// Stand-ins for the `claude` and `codex` command-line tools in the agents tests. Each answers from
// files in its configuration folder (`CLAUDE_CONFIG_DIR` / `CODEX_HOME`, else the home's own):
// `status.json` for `claude auth status`, `account.json` and `limits.json` for the Codex app
// server's account and rate-limit reads; `delay` makes it wait that many seconds first. Every
// call's arguments are appended to `calls.log` beside the tools.

#include <filesystem>
#include <fstream>
#include <string>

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
if [ "$1" = "--version" ]; then echo "2.0.0 (Claude Code)"; exit 0; fi
echo "claude $*"
[ -f "$dir/exit" ] && exit "$(cat "$dir/exit")"
exit 0
)SH");
  write_script(bin / "codex", log + R"SH(dir=${CODEX_HOME:-$HOME/.codex}
[ -f "$dir/delay" ] && sleep "$(cat "$dir/delay")"
if [ "$1" = "app-server" ]; then
  acct=null; [ -f "$dir/account.json" ] && acct=$(cat "$dir/account.json")
  while IFS= read -r line; do
    case "$line" in
      *'"method":"initialize"'*) echo 'not json chatter'; echo '{"id":1,"result":{"userAgent":"fake"}}';;
      *'"method":"account/read"'*) echo "{\"id\":2,\"result\":{\"account\":$acct,\"requiresOpenaiAuth\":true}}";;
      *'"method":"account/rateLimits/read"'*)
        if [ -f "$dir/limits.json" ]; then echo "{\"id\":3,\"result\":$(cat "$dir/limits.json")}";
        else echo '{"id":3,"error":{"code":-32000,"message":"no limits"}}'; fi;;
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

}  // namespace olva::core::agents::testing
