#include "wexel/pane_identity.h"

#include "base/async/mutex.h"
#include "base/paths.h"
#include "base/text.h"
#include "wexel/terminal_session.h"

namespace olva::wexel {

namespace {

std::optional<std::string> set_var(const char* name) {
  auto value = base::env_var(name);
  if (!value || value->empty() || !base::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// The first pane of the client's cached layout that shows the terminal: the event task has the
// cache hold a layout before it passes on the event that announced it.
std::optional<std::string> pane_showing(const WexelClient& client, const std::string& terminal) {
  return client.inspect([&](const SessionView& view) -> std::optional<std::string> {
    if (!view.layout) return std::nullopt;
    const LayoutPane* pane = find_pane_showing(view.layout->first, terminal);
    return pane ? std::optional<std::string>(pane->id) : std::nullopt;
  });
}

}  // namespace

PaneIdentityEnv pane_identity_env() {
  return PaneIdentityEnv{set_var("WX_TERMINAL_ID"), set_var("OLVA_PANE_COMING").has_value(), set_var("OLVA_PANE_ID")};
}

base::async::Task<std::optional<std::string>> find_own_pane_id(PaneIdentityEnv env) {
  if (!env.terminal) co_return env.pane_id;
  auto client = co_await start_local_session_server();
  if (!client) co_return std::nullopt;
  // Subscribed before the first look, so that a pane placed between a look and the wait after it
  // still wakes the wait.
  auto events = (*client)->subscribe_events();
  if (!events) co_return std::nullopt;
  for (;;) {
    if (auto found = pane_showing(**client, *env.terminal)) co_return found;
    if (!env.coming) co_return std::nullopt;
    if (!co_await events->recv()) co_return std::nullopt;
  }
}

base::async::Task<std::optional<std::string>> own_pane_id() {
  static base::async::AsyncMutex finding;
  static std::optional<std::optional<std::string>> answer;
  auto held = co_await finding.lock();
  if (!answer) answer = co_await find_own_pane_id(pane_identity_env());
  co_return *answer;
}

}  // namespace olva::wexel
