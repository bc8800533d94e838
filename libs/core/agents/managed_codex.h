#pragma once
// What the managed agent's `codex-acp` adapter reads at start: the model list file, the
// configuration handed over in `CODEX_CONFIG` (never written to disk), the copy kept as
// `config.toml` in its home folder (without the run's port or shell policy), and its environment.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/async/child.h"
#include "base/json/value.h"
#include "base/result.h"
#include "core/agents/managed_ai.h"

namespace olva::core::agents {

/// The adapter's entry for one model at its position in the catalogue.
using ManagedModelEntry = std::function<base::json::Value(const Model&, std::size_t)>;

/// A provisional entry (slug, display name, position, context window) until the console's AI
/// commands give the adapter's full model description.
base::json::Value basic_model_entry(const Model& model, std::size_t position);

/// {"models":[entry, ...]} in catalogue order.
base::json::Object model_list_document(const Catalog& catalog, const ManagedModelEntry& entry = basic_model_entry);

/// The adapter's configuration for the managed provider: this program's own `CODEX_CONFIG` (one
/// JSON object, or "Invalid agent environment: <why>"), with the model and the `olva-ai` provider
/// at `base_url` set over it.
base::Result<base::json::Object> managed_codex_config(std::string_view model, std::string_view base_url);

/// Removes the top-level members whose keys begin "shell_environment_policy.".
void drop_shell_policy_keys(base::json::Object& object);

/// A JSON object as TOML text; null, which TOML cannot express, is refused.
base::Result<std::string> toml_text_of(const base::json::Object& object);

/// Writes `models.json` and `config.toml` into the context's folder and gives the live
/// configuration for the adapter's environment.
base::Result<base::json::Object> write_managed_codex_files(const ManagedAiContext& context, std::string_view model,
                                                           std::string_view base_url,
                                                           const ManagedModelEntry& entry = basic_model_entry);

/// The adapter's environment: `CODEX_CONFIG`, `CODEX_HOME`, `MODEL_PROVIDER`, `OLVA_AI_LOCAL_KEY`,
/// and neither `OLVA_AI_MODEL` nor `DEFAULT_AUTH_REQUEST`.
void apply_managed_codex_environment(base::async::Command& command, const base::json::Object& live,
                                     const ManagedAiContext& context);

}  // namespace olva::core::agents
