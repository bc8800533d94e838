#pragma once
// `olva runtime --agent <id>`: one agent protocol adapter in the foreground of the console program.
// For the managed agent `olva-ai` it is the managed AI local connection: the account's managed AI
// context, the loopback server the adapter's model requests go to, the adapter's configuration,
// and `codex-acp` run against it until one of them ends.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/async/child.h"
#include "base/async/runtime.h"
#include "base/result.h"
#include "core/agents/managed_ai.h"

namespace olva::core::agents {

/// Makes an adapter ready ("codex-acp", "claude-agent-acp") and gives its process command.
using AdapterLaunch = std::function<base::async::Task<base::Result<base::async::Command>>(std::string adapter)>;

/// "Could not start Olva AI: <why>".
std::string managed_ai_start_failure(const base::Error& error);

/// "Olva AI agent exited with exit code: <code>" (in hexadecimal when its top bit is set).
std::string managed_ai_exit_text(int code);

/// The model the run uses: `OLVA_AI_MODEL` when set (empty included), else the default.
std::string managed_ai_model(const Catalog& catalog);

/// Runs the managed agent's local connection until its adapter ends: nothing when it exits with 0,
/// else the sentence that says why not. The adapter gets this program's standard streams; the
/// notice of who pays goes to standard error.
base::async::Task<base::Result<void>> run_managed_ai(SignedInService service, AdapterLaunch launch);

}  // namespace olva::core::agents
