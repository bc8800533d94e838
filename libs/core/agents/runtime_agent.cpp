/*
 * Runs one managed session as a single coroutine whose steps depend on each other: the account
 * context gives the model list, the server gives the port, the port goes into the adapter's
 * configuration, and only then is the adapter started and waited for. A failing step returns at
 * once, so later ones never begin. The context is shared with the server.
 */
#include "core/agents/runtime_agent.h"

#include <unistd.h>

#include <cstdio>

#include "base/text.h"
#include "core/agents/agent_setup.h"
#include "core/agents/managed_ai_routes.h"
#include "core/agents/managed_codex.h"
#include "core/agents/program_commands.h"

namespace olva::core::agents {

namespace async = base::async;
using base::ErrorKind;

namespace {

base::Error message(std::string text) { return base::Error(ErrorKind::other, std::move(text)); }

// One write may take only part of the text, so the loop drops what was taken and continues with
// the rest.
void write_stderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(2, text.data(), text.size());
    if (n <= 0) return;  // a closed standard error leaves the run as it is
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string managed_ai_start_failure(const base::Error& error) { return "Could not start Olva AI: " + error.message; }

// A negative code is shown by its bits: 0xC000013A held in an int prints as 0xc000013a, while 3
// prints as 3.
std::string managed_ai_exit_text(int code) {
  if (code >= 0) return "Olva AI agent exited with exit code: " + std::to_string(code);
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(code));
  return std::string("Olva AI agent exited with exit code: ") + buf;
}

// A variable set to the empty string is returned as an empty model name, while one that is not
// valid UTF-8 falls back to the default without a message.
std::string managed_ai_model(const Catalog& catalog) {
  const char* chosen = std::getenv("OLVA_AI_MODEL");
  if (chosen && base::is_valid_utf8(chosen)) return chosen;
  return catalog.default_model;
}

async::Task<base::Result<void>> run_managed_ai(SignedInService service, AdapterLaunch launch) {
  auto context = std::make_shared<ManagedAiContext>(OLVA_CO_TRY(co_await prepare_managed_ai(std::move(service))));
  const std::string model = managed_ai_model(context->catalog);
  // Checked before `launch` is called, so a model that is not offered costs no adapter setup.
  bool offered = false;
  for (const auto& m : context->catalog.models) offered = offered || m.id == model;
  if (!offered) co_return base::fail(message("Olva AI does not offer model " + model));
  if (!launch) co_return base::fail(message("Agent support did not start"));
  auto adapter = OLVA_CO_TRY(co_await launch("codex-acp"));
  // The server listens before the adapter starts; it lives as long as this frame.
  auto server = OLVA_CO_TRY(ManagedAiServer::start(context, co_await boost::asio::this_coro::executor));
  // The port is known only once the server has started, so the address cannot be built earlier.
  const std::string base_url = "http://127.0.0.1:" + std::to_string(server->port()) + "/v1";
  auto live = OLVA_CO_TRY(write_managed_codex_files(*context, model, base_url));
  write_stderr("Olva AI: managed models, billed to organization " + context->organization + ". Default model: " + model +
               ". See olva ai for model prices.\n");
  // Has to come before the spawn, since a process gets its environment when it starts.
  apply_managed_codex_environment(adapter, live, *context);
  auto child = adapter.spawn(co_await boost::asio::this_coro::executor);
  if (!child) co_return base::fail(message(managed_ai_start_failure(child.error())));
  auto status = co_await child->wait();
  // A failed wait is passed on unchanged, unlike a failed start, which gets its own sentence.
  if (!status) co_return base::fail(std::move(status.error()));
  // Otherwise an exit code is reported as it is and a signal as 128 plus its number, so signal 15
  // reads as 143.
  if (status->success()) co_return base::Result<void>{};
  // A signal-ended adapter reads as the shell's code for it.
  co_return base::fail(message(managed_ai_exit_text(status->code ? *status->code : 128 + status->signal.value_or(0))));
}

}  // namespace olva::core::agents
