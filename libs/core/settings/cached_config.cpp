/*
 * Loads the settings text, checks it and remembers the last text that passed. A load reads the
 * file, returns at once if the text is the remembered one, and otherwise runs the checks in order,
 * storing the text only after the last has passed. The checks parse the TOML independently and
 * hand back only errors, so callers receive raw text and parse it themselves. The process-wide
 * entry point wraps this in a mutex and turns failures into the remembered text.
 */
#include "core/settings/cached_config.h"

#include <toml++/toml.h>

#include <mutex>
#include <sstream>

#include "base/fs.h"
#include "base/paths.h"

namespace olva::core {

namespace fs = std::filesystem;

namespace {

// Turns the parser's exception into an error value, so callers can pass it on with the same macros
// as other failures.
base::Result<toml::table> parse_toml(const std::string& text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    std::ostringstream out;
    out << e.description() << " at line " << e.source().begin.line << " column " << e.source().begin.column;
    return base::fail(base::ErrorKind::parse, out.str());
  }
}

}  // namespace

fs::path user_config_path() { return base::config_dir() / "config.toml"; }

base::Result<std::string> read_settings_file(const fs::path& path) {
  auto text = base::read_file_if_exists(path);
  if (!text)
    return base::fail(base::Error(text.error().kind, path.string() + ": " + base::os_error_text(text.error()),
                                  text.error().os_error));
  // The read has two layers: an outer failure was handled above, and an empty inner value means
  // there is no file.
  return text->value_or(std::string());
}

base::Result<void> check_settings_values(const std::string& text) {
  toml::table table = OLVA_TRY(parse_toml(text));
  // The node is null when the key is absent, so a text without `machines` passes, while `machines
  // = 3` is refused.
  if (auto* machines = table["machines"].node()) {
    if (!machines->is_table()) return base::fail(base::ErrorKind::invalid_input, "machines must be a table");
    if (auto* warnings = (*machines->as_table())["warnings"].node(); warnings && !warnings->is_boolean())
      return base::fail(base::ErrorKind::invalid_input, "machines.warnings must be a boolean");
  }
  return {};
}

base::Result<void> check_agent_defaults(const std::string& text) {
  toml::table table = OLVA_TRY(parse_toml(text));
  auto* defaults = table["agent_defaults"].node();
  if (!defaults) return {};
  if (!defaults->is_table()) return base::fail(base::ErrorKind::invalid_input, "agent_defaults must be a table");
  // Stops at the first entry that is not a table: `claude = 3` gives "agent_defaults.claude must
  // be a table".
  for (const auto& [agent, value] : *defaults->as_table())
    if (!value.is_table())
      return base::fail(base::ErrorKind::invalid_input,
                        "agent_defaults." + std::string(agent.str()) + " must be a table");
  return {};
}

std::vector<std::string> check_key_bindings(const std::string& text) {
  std::vector<std::string> problems;
  auto table = parse_toml(text);
  if (!table) return problems;  // the settings check reports an unreadable file
  auto* keys = (*table)["keys"].node();
  if (!keys) return problems;
  if (!keys->is_table()) return {"keys must be a table"};
  // Gathers the problems instead of stopping: `quit = 1` and `save = true` give two entries.
  for (const auto& [action, value] : *keys->as_table())
    if (!value.is_string()) problems.push_back("keys." + std::string(action.str()) + " must be a string");
  return problems;
}

const ConfigChecks& default_config_checks() {
  static const ConfigChecks checks{&check_settings_values, &check_agent_defaults, &check_key_bindings};
  return checks;
}

base::Result<std::string> load_checked_config(ConfigCache& cache, const fs::path& path, const ConfigChecks& checks) {
  // Compares normalised spellings, so `/a/./b` and `/a/b` share a cache. This is purely textual;
  // symbolic links are not resolved.
  if (path.lexically_normal() != cache.path.lexically_normal()) {
    cache.path = path;
    cache.last_good.clear();
  }
  std::string text = OLVA_TRY(read_settings_file(path));
  // A fresh cache holds the empty text, so a missing or empty file returns here without running
  // the checks.
  if (text == cache.last_good) return text;
  // A check may be left unset, and calling an empty std::function would throw, hence the guards.
  if (checks.settings_values) OLVA_TRY_CONTEXT(path.string(), checks.settings_values(text));
  if (checks.agent_defaults) OLVA_TRY(checks.agent_defaults(text));
  if (checks.key_bindings) {
    auto problems = checks.key_bindings(text);
    if (!problems.empty()) {
      std::string joined;
      for (const auto& p : problems) joined += (joined.empty() ? "" : "\n") + p;
      return base::fail(base::ErrorKind::invalid_input, joined);
    }
  }
  // Reached only when no check failed, so a refused text leaves the earlier one in place.
  cache.last_good = text;
  return text;
}

std::string cached_config_text() {
  static std::mutex mutex;
  static ConfigCache cache;
  // Held until the result has been built, because the fallback copies `last_good`, which another
  // thread could otherwise be replacing.
  std::lock_guard lock(mutex);
  auto text = load_checked_config(cache, user_config_path());
  return text ? std::move(*text) : cache.last_good;
}

}  // namespace olva::core
