#pragma once
// The reconnecting pane link: keeps one client attached to one pane's server for as long as
// somebody watches the pane. Each connection runs one link session, which brings the server up
// to date, writes the requests the link's owners queue, hands answers to whoever waits for them,
// folds everything else into the client's PaneState and publishes a fresh copy after each change.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/async/mpsc.h"
#include "base/async/task_set.h"
#include "base/async/oneshot.h"
#include "base/async/path_watch.h"
#include "base/async/runtime.h"
#include "base/async/watch.h"
#include "core/pane/channel/link.h"
#include "core/pane/channel/pane_state.h"
#include "core/pane/channel/resource_health.h"
#include "core/pane/protocol/request.h"

namespace olva::core::pane {

/// What a waiter of a preview-type request receives: success (the resolved path of a note link,
/// none for a file preview) or the failure, whose message is the pane's reason.
using PreviewAnswer = base::Result<std::optional<std::string>>;
using PreviewReply = base::async::oneshot::Sender<PreviewAnswer>;

/// A command from a link's owners; the queue is unbounded and never makes them wait.
struct LinkCommand {
  /// Write one request; a preview-type request's answer goes to `answer` when given.
  struct Send {
    std::optional<PreviewReply> answer;
    protocol::Request request;
  };
  /// Show `label` while the files listing is still at `location` (a navigation under way).
  struct ShowBusy {
    std::string label;
    std::uint64_t operation = 0;
    std::uint64_t location = 0;
  };
  /// The operation shown by ShowBusy ended (a navigation that did not succeed).
  struct ClearBusy {
    std::uint64_t operation = 0;
  };
  std::variant<Send, ShowBusy, ClearBusy> what;
};

/// A published copy of the record; watchers never change it.
using PaneSnapshot = std::shared_ptr<const PaneState>;
using PanePublisher = base::async::watch::Sender<PaneSnapshot>;
using PaneWatcher = base::async::watch::Receiver<PaneSnapshot>;

/// What the session's upkeep tick asks of the rest of the program. The defaults are the
/// program's own: this computer, the process-wide health table; the settings come from the
/// command layer. A part left empty makes the tick do nothing.
struct LinkUpkeep {
  /// Whether the `warnings` setting of the `machines` table is on, read each tick.
  std::function<bool()> machine_warnings_on;
  /// The machine the workspace actions run on now (none: this computer).
  std::function<std::optional<std::string>()> current_actions_machine = [] { return std::optional<std::string>(); };
  /// True at most once per machine every 60 seconds across the process.
  std::function<bool(const std::optional<std::string>& machine)> resource_health_due =
      [](const std::optional<std::string>& machine) { return pane::resource_health_due(machine); };
  /// Keeps a machine's resource-health reading.
  std::function<void(const std::optional<std::string>& machine, const protocol::HealthReading& reading)>
      record_resource_health = [](const std::optional<std::string>& machine, const protocol::HealthReading& reading) {
        pane::record_resource_health(machine, reading);
      };
};

/// The inputs of one link session.
struct LinkSessionInputs {
  std::optional<std::string> machine;
  std::string pane;
  bool keep_health = false;
  bool side = false;  // follow the pane's side conversation
  LinkUpkeep upkeep;
  std::chrono::milliseconds upkeep_period{60000};
};

/// What one session hands the next: commands taken from the queue but not carried out (they go
/// first next time), and whether the queue closed (every owner gone).
struct LinkCarry {
  std::deque<LinkCommand> commands;
  bool queue_closed = false;
};

/// One connected session over `link` until it ends: clean (nothing) or a PaneSessionError.
base::async::Task<std::expected<void, PaneSessionError>> serve_link_session(
    LinkConnection& link, const LinkSessionInputs& inputs, PaneState& state, PanePublisher& publisher,
    base::async::mpsc::Receiver<LinkCommand>& commands, LinkCarry& carry);

/// How a link reaches its pane.
struct PaneLinkOptions {
  std::string pane_id;
  std::optional<std::string> machine;  // none: a pane of this computer
  std::filesystem::path endpoint;      // the pane's local endpoint
  bool side = false;
  LinkUpkeep upkeep;
  /// Whether the pane's terminal still exists (none: the terminal-session server cannot be asked).
  /// Left empty, the link never gives a pane up as gone.
  std::function<base::async::Task<std::optional<bool>>(std::string pane_id)> pane_terminal_exists;
};

/// A watch on a pane's endpoint path, its folder made first: the link waits on it for the pane
/// to appear. A folder that cannot be made gives its I/O error; a path that cannot be watched an
/// error of kind other with the watch's text.
base::Result<base::async::PathWatch> watch_pane_endpoint(base::async::Executor ex,
                                                         const std::filesystem::path& endpoint);

/// How long a link waits before it goes back to a pane whose session just ended: not at all,
/// unless the session was short and ended for the same reason as the one before, then 100 ms,
/// doubling up to 5 s. A pane that keeps failing the same way costs no busy loop.
class LinkBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{100};
  static constexpr std::chrono::milliseconds kLongest{5000};
  static constexpr std::chrono::seconds kSteady{10};  // a session this long starts afresh
  /// The wait before the next attempt, after a session that reached the pane ended with `reason`
  /// after `lasted`.
  std::chrono::milliseconds after(const std::string& reason, std::chrono::steady_clock::duration lasted);
  /// An attempt failed to reach the pane: the next ended session starts afresh.
  void reset();

 private:
  std::optional<std::string> last_reason_;
  std::chrono::milliseconds delay_{0};
};

/// The handle of a running link, shared by its users. It owns the link's task: the last user to
/// let go of the handle ends the link.
struct PaneLinkHandle {
  PaneLinkHandle(std::string pane, std::optional<std::string> machine, PaneWatcher state,
                 base::async::mpsc::Sender<LinkCommand> commands, bool side)
      : pane(std::move(pane)), machine(std::move(machine)), state(std::move(state)), commands(std::move(commands)),
        side(side) {}
  std::string pane;
  std::optional<std::string> machine;
  PaneWatcher state;
  base::async::mpsc::Sender<LinkCommand> commands;
  bool side = false;
  base::async::TaskSet task;  // last: ends the link before the members above go
};

/// Starts the link task on the current runtime with `initial` as its record. It stops when the
/// pane is closing, when its server is of an incompatible build ("incompatible pane protocol;
/// reconnect stopped"), when its terminal is gone, when nobody watches or commands it, or when
/// its handle goes.
std::shared_ptr<PaneLinkHandle> start_pane_link(PaneLinkOptions options, PaneState initial = {});

/// The link's body, for callers that run it as a task of their own.
base::async::Task<void> run_reconnecting_link(PaneLinkOptions options, PanePublisher publisher,
                                              base::async::mpsc::Receiver<LinkCommand> commands);

/// The key a preview-type request waits under: the path of a file preview, the resolved file of a
/// note link; none for other requests.
std::optional<std::string> preview_key(const protocol::Request& request, bool& takes_place);

/// `text` with its "%XX" escapes decoded, the bytes as they come.
std::string percent_decode_bytes(std::string_view text);

/// `text` with its "%XX" escapes decoded; invalid UTF-8 in the result is replaced.
std::string percent_decode(std::string_view text);

/// The file a note link names, relative to the notes root: `target` (before any '#',
/// percent-decoded) resolved against the folder of `from`; a wiki link gets ".md" when its file
/// name has no extension.
std::string note_link_key(const std::string& from, const std::string& target, bool wiki);

}  // namespace olva::core::pane
