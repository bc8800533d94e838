/*
 * Builds the Codex configuration of a managed run, writes it to the run's folder and hands it to
 * the command that will be started. Settings inherited through CODEX_CONFIG form the base, and the
 * managed model and provider are laid over them. Two versions result: the stored config.toml
 * carries a fixed placeholder address and no shell policy keys, while the live one keeps the real
 * address and is returned to the caller. That returned object is what must be passed on to the
 * environment step, which puts it back into CODEX_CONFIG.
 */
#include "core/agents/managed_codex.h"

#include <toml++/toml.h>

#include <limits>
#include <sstream>

#include "base/json/parse.h"
#include "base/json/write.h"
#include "base/text.h"
#include "core/agents/connections.h"

namespace olva::core::agents {

namespace fs = std::filesystem;
namespace json = base::json;
using base::ErrorKind;

namespace {

base::Error message(std::string text) { return base::Error(ErrorKind::invalid_input, std::move(text)); }

constexpr std::string_view kShellPolicy = "shell_environment_policy.";
constexpr std::string_view kStoredBaseUrl = "http://127.0.0.1:9/v1";

// Declared ahead because arrays and tables convert each other recursively.
base::Result<void> add_toml(toml::table& into, const std::string& key, const json::Value& v);

// Each item passes through a one-key table so that it gets the same conversion and checks as a
// table member. An error about a direct item therefore names the key "v", not the array.
base::Result<toml::array> toml_array_of(const json::Array& items) {
  toml::array out;
  for (const auto& item : items) {
    toml::table holder;
    OLVA_TRY(add_toml(holder, "v", item));
    out.push_back(std::move(*holder.get("v")));
  }
  return out;
}

// Fails on the first value TOML cannot hold, and nested errors name only the innermost key. TOML
// integers are signed 64-bit here: 9223372036854775807 is stored, 9223372036854775808 is refused
// rather than wrapped to a negative number.
base::Result<void> add_toml(toml::table& into, const std::string& key, const json::Value& v) {
  if (v.is_null()) return base::fail(message("TOML cannot express the null value of " + key));
  if (v.is_bool()) into.insert_or_assign(key, v.as_bool());
  else if (v.is_i64()) into.insert_or_assign(key, v.as_i64());
  else if (v.is_u64()) {
    if (v.as_u64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return base::fail(message("TOML cannot express the number of " + key));
    into.insert_or_assign(key, static_cast<std::int64_t>(v.as_u64()));
  } else if (v.is_f64()) into.insert_or_assign(key, v.as_f64());
  else if (v.is_string()) into.insert_or_assign(key, v.as_string());
  else if (v.is_array()) into.insert_or_assign(key, OLVA_TRY(toml_array_of(v.as_array())));
  else {
    toml::table t;
    for (const auto& m : v.as_object()) OLVA_TRY(add_toml(t, m.key, m.value));
    into.insert_or_assign(key, std::move(t));
  }
  return {};
}

}  // namespace

// The position in the catalogue becomes the priority, so the first model gets 0 and reordering the
// catalogue changes the entries.
json::Value basic_model_entry(const Model& model, std::size_t position) {
  json::Object entry;
  entry.insert("slug", model.id);
  entry.insert("display_name", model.id);
  entry.insert("priority", static_cast<std::uint64_t>(position));
  entry.insert("max_context_window", model.context_tokens);
  return entry;
}

json::Object model_list_document(const Catalog& catalog, const ManagedModelEntry& entry) {
  json::Array models;
  for (std::size_t i = 0; i < catalog.models.size(); ++i) models.push_back(entry(catalog.models[i], i));
  json::Object doc;
  doc.insert("models", std::move(models));
  return doc;
}

// An unset variable, one that is not UTF-8, or the literal text "null" counts as no inherited
// settings. Other text must parse as a JSON object, or the run fails instead of silently losing
// the settings.
base::Result<json::Object> managed_codex_config(std::string_view model, std::string_view base_url) {
  json::Object config;
  const char* inherited = std::getenv("CODEX_CONFIG");
  if (inherited && base::is_valid_utf8(inherited) && std::string_view(inherited) != "null") {
    auto parsed = json::parse(inherited);
    if (!parsed) return base::fail(message("Invalid agent environment: " + parsed.error().message));
    if (!parsed->is_object()) return base::fail(message("Invalid agent environment: expected a JSON object"));
    config = std::move(parsed->as_object());
  }
  config.insert("model", std::string(model));
  config.insert("model_provider", "olva-ai");
  config.insert("web_search", "disabled");
  config.insert("allow_login_shell", false);
  json::Object provider;
  provider.insert("name", "Olva AI");
  provider.insert("base_url", std::string(base_url));
  provider.insert("wire_api", "responses");
  // This is the name of a variable, not the key itself, so the key stays out of config.toml. It
  // must match the variable set in apply_managed_codex_environment.
  provider.insert("env_key", "OLVA_AI_LOCAL_KEY");
  provider.insert("requires_openai_auth", false);
  provider.insert("supports_websockets", false);
  provider.insert("request_max_retries", std::int64_t{0});
  provider.insert("stream_max_retries", std::int64_t{0});
  json::Object providers;
  providers.insert("olva-ai", std::move(provider));
  // Sets the whole provider table with olva-ai as its one entry, rather than merging into
  // inherited providers.
  config.insert("model_providers", std::move(providers));
  return config;
}

// Matches flat keys that include the dot: "shell_environment_policy.x" goes, a plain
// "shell_environment_policy" stays. The remaining keys are inserted in their existing order.
void drop_shell_policy_keys(json::Object& object) {
  json::Object kept;
  for (auto& m : object)
    if (!std::string_view(m.key).starts_with(kShellPolicy)) kept.insert(m.key, std::move(m.value));
  object = std::move(kept);
}

// Keys are taken literally, so "a.b" becomes one quoted key and not a table "a" with a member "b".
base::Result<std::string> toml_text_of(const json::Object& object) {
  toml::table table;
  for (const auto& m : object) OLVA_TRY(add_toml(table, m.key, m.value));
  std::ostringstream out;
  out << table << "\n";
  return out.str();
}

base::Result<json::Object> write_managed_codex_files(const ManagedAiContext& context, std::string_view model,
                                                     std::string_view base_url, const ManagedModelEntry& entry) {
  // Written before the configuration that refers to it by path. If a later step fails, this file
  // remains in the folder.
  fs::path models = context.folder / "models.json";
  OLVA_TRY(write_file_atomically(models, json::write(json::Value(model_list_document(context.catalog, entry)))));
  json::Object live = OLVA_TRY(managed_codex_config(model, base_url));
  live.insert("model_catalog_json", models.string());
  // A copy, so that the edits below reach only the file and the returned object keeps the address
  // of the running server.
  json::Object stored = live;
  drop_shell_policy_keys(stored);
  if (json::Value* providers = stored.find("model_providers"))
    if (json::Value* ours = providers->find("olva-ai"); ours && ours->is_object())
      ours->as_object().insert("base_url", std::string(kStoredBaseUrl));
  OLVA_TRY(write_file_atomically(context.folder / "config.toml", OLVA_TRY(toml_text_of(stored))));
  return live;
}

// Sets the live configuration, the folder and the local key for this one command. The removed
// variables would otherwise reach it from the parent's environment.
void apply_managed_codex_environment(base::async::Command& command, const json::Object& live,
                                     const ManagedAiContext& context) {
  command.env("CODEX_CONFIG", json::write(json::Value(live)));
  command.env_remove("OLVA_AI_MODEL");
  command.env("CODEX_HOME", context.folder.string());
  command.env("MODEL_PROVIDER", "olva-ai");
  command.env("OLVA_AI_LOCAL_KEY", context.local_key);
  command.env_remove("DEFAULT_AUTH_REQUEST");
}

}  // namespace olva::core::agents
