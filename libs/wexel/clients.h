#pragma once
// One shared session client per terminal session and runtime: every caller gets a share of the
// kept client while its connection lasts; the next caller after its end makes a new one. One
// connection attempt runs at a time per session; callers for other sessions do not wait.
//
// The table lives with the runtime's io_context, so no kept client outlives the context its
// connection runs on.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/child.h"
#include "base/async/mutex.h"
#include "base/async/runtime.h"
#include "base/async/task_set.h"
#include "wexel/client.h"

namespace olva::wexel {

/// What is kept for one session: its client and, for another machine's session, what it was
/// made from (the registration's generation, the `ssh` process, the reader of its errors).
struct SessionSlot {
  base::async::AsyncMutex attempt;  // held across one connection attempt
  std::shared_ptr<WexelClient> client;
  std::uint64_t generation = 0;
  std::optional<base::async::Child> ssh;
  base::async::TaskSet side_tasks;  // last: ends before the process and the client go
};

/// The slot of a session on the current runtime; made empty on first use. `key` names the
/// session: "local:" and the endpoint for this computer's, "box:" and the machine for another's.
base::async::Task<std::shared_ptr<SessionSlot>> session_slot(std::string key);

/// How many slots hold a client whose connection has not ended (for tests and diagnostics).
base::async::Task<std::size_t> live_session_clients();

}  // namespace olva::wexel
