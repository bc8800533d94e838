/*
 * Builds the settings object for session requests and reads the one boolean in the user's
 * configuration file that decides whether the Chrome flag goes into it.
 */
#include "core/acp/claude_meta.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json/parse.h"
#include "base/paths.h"

namespace olva::core::acp {

namespace json = base::json;

json::Value build_claude_session_meta(bool chrome_default) {
  json::Object extra{{"thinking-display", "summarized"}};
  // The flag is switched by the key's presence: a null value when on, no key at all when off.
  if (chrome_default) extra.push("chrome", json::Value());
  json::Object filter{{"type", "system"}, {"subtype", "session_state_changed"}};
  json::Object claude{{"options", json::Object{{"extraArgs", std::move(extra)}}},
                      {"emitRawSDKMessages", json::Array{std::move(filter)}}};
  return json::Object{{"claudeCode", std::move(claude)}};
}

bool read_claude_chrome_default() {
  std::filesystem::path folder;
  if (auto dir = base::env_var("CLAUDE_CONFIG_DIR")) {
    folder = *dir;
  } else if (auto home = base::env_var("HOME")) {
    folder = *home;
  } else {
    return false;
  }
  // Claude keeps a small document there; anything far larger is not it.
  std::error_code ec;
  // With `ec` a missing file is an ordinary false, not an exception. The limit, 16u << 20, is 16
  // MiB, checked before anything is read into memory.
  auto size = std::filesystem::file_size(folder / ".claude.json", ec);
  if (ec || size > (16u << 20)) return false;
  std::ifstream in(folder / ".claude.json", std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  auto doc = json::parse(text.str());
  if (!doc) return false;
  const auto* member = doc->find("claudeInChromeDefaultEnabled");
  return member && member->is_bool() && member->as_bool();
}

}  // namespace olva::core::acp
