#pragma once
// The text of the user's settings file, `config.toml`, for every place that reads a setting. It
// never fails: a file that cannot be read or does not pass the checks gives the last text that
// did, so a half-edited file never switches settings off in the middle of a run.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

namespace olva::core {

/// The settings file one cache belongs to and the last of its texts that passed every check.
struct ConfigCache {
  std::filesystem::path path;
  std::string last_good;
};

/// The checks a settings text must pass, in this order; each gives nothing or its problems.
struct ConfigChecks {
  std::function<base::Result<void>(const std::string&)> settings_values;
  std::function<base::Result<void>(const std::string&)> agent_defaults;
  std::function<std::vector<std::string>(const std::string&)> key_bindings;
};

/// `${XDG_CONFIG_HOME:-<home>/.config}/olva/config.toml` (an empty XDG_CONFIG_HOME counts as unset).
std::filesystem::path user_config_path();

/// The file's text; a missing file is the empty text; else "<path>: <cause>" (the read's kind).
base::Result<std::string> read_settings_file(const std::filesystem::path& path);

/// Parses the text as TOML (else a parse error) and checks the types of the settings read here
/// (else invalid_input).
base::Result<void> check_settings_values(const std::string& text);
/// Checks that `agent_defaults`, when set, is a table of tables.
base::Result<void> check_agent_defaults(const std::string& text);
/// The problems of the key bindings table; none when it is absent.
std::vector<std::string> check_key_bindings(const std::string& text);

/// The checks above.
const ConfigChecks& default_config_checks();

/// Reads `path` into `cache`: the text when it equals the last good one or passes every check
/// (then it becomes the last good one), else the failure (its to_string() is the message shown; a
/// settings value failure comes under the path). A new path empties the cache.
base::Result<std::string> load_checked_config(ConfigCache& cache, const std::filesystem::path& path,
                                              const ConfigChecks& checks = default_config_checks());

/// The settings text from the process-wide cache: the current file when it passes, else the last
/// text of that file that did (empty when none has).
std::string cached_config_text();

}  // namespace olva::core
