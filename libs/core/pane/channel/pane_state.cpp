/*
 * Folds the answers a pane sends into the client's `PaneState`. An answer first adjusts the
 * standard-error tail, then is dispatched by type: whole pane states and transcript windows are
 * taken over directly, while single updates go on to `apply_update`. Both routes keep the
 * transcript window contiguous, so positions are checked before frames are stored, and a gap or
 * impossible window is returned as an error.
 */
#include "core/pane/channel/pane_state.h"

#include <algorithm>

#include "base/json/record.h"

namespace olva::core::pane {

namespace proto = protocol;
namespace upd = protocol::update;

namespace {

using Applied = base::Result<void>;

/// Answers that do not fit the record (a gap, a window larger than its history) are refused input.
Applied fail(std::string text) { return base::fail(base::ErrorKind::invalid_input, std::move(text)); }

std::vector<SharedFrame> share_frames(std::vector<proto::LenientFrame> frames) {
  std::vector<SharedFrame> out;
  out.reserve(frames.size());
  for (auto& f : frames) out.push_back(std::make_shared<const proto::LenientFrame>(std::move(f)));
  return out;
}

// Two missing selections are equal and one missing is a difference, so the fields are read only
// when both exist. The body is compared last, only if the rest matches.
bool same_selection(const std::optional<proto::FilePreview>& a, const std::optional<proto::FilePreview>& b) {
  if (!a || !b) return !a && !b;
  return a->path == b->path && a->name == b->name && a->external_target == b->external_target &&
         a->size == b->size && file_body_equal(a->body, b->body);
}

/// Marks the pane closing: a closed pane state or the conversation's `Closing`.
void close_pane(PaneState& state) {
  // This flag also steers a later `Closed` update, which then drops its reason instead of making
  // it the problem.
  state.closing = true;
  state.loading_older = false;
  state.connected = false;
  state.problem.reset();
}

Applied apply_update(PaneState& state, proto::Update update) {
  return std::visit(
      [&](auto&& u) -> Applied {
        using U = std::decay_t<decltype(u)>;
        if constexpr (std::is_same_v<U, upd::Frame>) {
          // Both side effects come before the window check, so even a frame older than the window
          // replaces the commands or ends a failure. They also need `u.frame` before it is moved.
          if (auto* c = std::get_if<proto::frame::Commands>(&u.frame)) state.commands = c->commands;
          if (std::holds_alternative<proto::frame::Agent>(u.frame)) state.failure.reset();
          std::uint64_t index = u.index;
          // Stops frames the window does not hold and keeps the unsigned subtraction below from
          // wrapping.
          if (index < state.first_frame) return {};
          std::uint64_t position = index - state.first_frame;
          // A position equal to the size is the next frame. With frames 90 to 99 held, index 100
          // gives 10 and appends, while 101 gives 11 and fails.
          if (position > state.frames.size()) return fail("Conversation updates arrived with a gap. Reconnecting…");
          auto frame = std::make_shared<const proto::LenientFrame>(std::move(u.frame));
          if (position == state.frames.size()) {
            state.frames.push_back(std::move(frame));
          } else {
            // Replaces the pointer, not the frame behind it, which snapshots may still share.
            state.frames[position] = std::move(frame);
          }
          // The maximum keeps a replacement from shrinking the total: index 95 of 100 leaves 100.
          state.total_frames = std::max(state.total_frames, index + 1);
        } else if constexpr (std::is_same_v<U, upd::Status>) {
          // A fresh start clears any failure; a credits shortfall also clears once the agent works.
          if (state.failure &&
              (u.status == proto::ConversationStatus::starting ||
               (u.status == proto::ConversationStatus::working &&
                std::holds_alternative<proto::recovery::Credits>(state.failure->recovery))))
            state.failure.reset();
          if (state.session) state.session->status = u.status;
        } else if constexpr (std::is_same_v<U, upd::Activity>) {
          if (state.session) state.session->activity = std::move(u.activity);
        } else if constexpr (std::is_same_v<U, upd::Aside>) {
          state.aside = u.doing;
        } else if constexpr (std::is_same_v<U, upd::Options>) {
          // The folder has to be found and copied before the options are moved into the record
          // below.
          auto folder = std::find_if(u.options.begin(), u.options.end(),
                                     [](const proto::SessionOption& o) { return o.kind == proto::SessionOptionKind::folder; });
          if (state.session && folder != u.options.end()) {
            // A session without `via` takes the folder as its `cwd`. One with `via` keeps `cwd`
            // and records the folder in `via_dir`, which `~` leaves as it was.
            if (!state.session->via) {
              state.session->cwd = folder->current;
            } else if (folder->current != "~") {
              state.session->via_dir = proto::ShellDirectory{proto::shell_directory::Path{folder->current}};
            }
          }
          state.options = std::move(u.options);
        } else if constexpr (std::is_same_v<U, upd::PermissionRequest>) {
          // Erasing first keeps ids unique; a repeated request moves to the end of the list.
          std::erase_if(state.permissions, [&](const proto::PermissionRequest& p) { return p.id == u.permission.id; });
          state.permissions.push_back(std::move(u.permission));
        } else if constexpr (std::is_same_v<U, upd::PermissionResolved>) {
          std::erase_if(state.permissions, [&](const proto::PermissionRequest& p) { return p.id == u.id; });
        } else if constexpr (std::is_same_v<U, upd::Agent>) {
          if (state.session) {
            state.session->agent = std::move(u.agent);
            state.session->session_id = std::move(u.session_id);
            state.session->can_fork = u.can_fork;
          }
          // Cleared even when there is no session to update; frames and runs stay.
          state.options.clear();
          state.commands.clear();
          state.permissions.clear();
          state.usage.reset();
          state.failure.reset();
        } else if constexpr (std::is_same_v<U, upd::Rewound>) {
          state.commands.clear();
          // Walks back from the newest frame, so the last commands frame wins and the commands
          // stay empty if there is none. The frames must be read before they are moved below.
          for (auto it = u.frames.rbegin(); it != u.frames.rend(); ++it) {
            if (auto* c = std::get_if<proto::frame::Commands>(&*it)) {
              state.commands = c->commands;
              break;
            }
          }
          // The carried frames become the whole transcript, so the window starts at 0 and the
          // total is their count, read before the list is given away.
          state.first_frame = 0;
          state.total_frames = u.frames.size();
          state.loading_older = false;
          state.frames = share_frames(std::move(u.frames));
          state.runs = std::move(u.runs);
          state.permissions.clear();
          state.usage.reset();
        } else if constexpr (std::is_same_v<U, upd::Queued>) {
          state.queued = std::move(u.messages);
          state.queued_attachment_counts = std::move(u.attachment_counts);
        } else if constexpr (std::is_same_v<U, upd::Jobs>) {
          state.jobs = std::move(u.jobs);
        } else if constexpr (std::is_same_v<U, upd::Run>) {
          // Runs have no window offset. With one run held, index 0 replaces, 1 appends and 2 is a
          // gap.
          if (u.index > state.runs.size()) return fail("Command updates arrived with a gap. Reconnecting…");
          if (u.index == state.runs.size()) {
            state.runs.push_back(std::move(u.run));
          } else {
            state.runs[u.index] = std::move(u.run);
          }
        } else if constexpr (std::is_same_v<U, upd::Usage>) {
          state.usage = std::move(u.usage);
        } else if constexpr (std::is_same_v<U, upd::Timing>) {
          state.timing = std::move(u.report);
        } else if constexpr (std::is_same_v<U, upd::Notice>) {
          state.notice = std::move(u.message);
        } else if constexpr (std::is_same_v<U, upd::SetupRequired>) {
          state.failure = std::move(u.failure);
        } else if constexpr (std::is_same_v<U, upd::Offer>) {
          state.offer = std::move(u.offer);
        } else if constexpr (std::is_same_v<U, upd::Stderr>) {
          // kept by update_stderr_tail
        } else if constexpr (std::is_same_v<U, upd::Closing>) {
          close_pane(state);
        } else if constexpr (std::is_same_v<U, upd::Closed>) {
          if (state.closing) {
            state.problem.reset();
          } else {
            state.problem = std::move(u.reason);
          }
          state.connected = false;
        }
        return {};
      },
      static_cast<proto::Update::variant&&>(update));
}

}  // namespace

// Bodies of different kinds differ without any JSON being built; equal kinds are compared through
// their JSON values.
bool file_body_equal(const proto::FileBody& a, const proto::FileBody& b) {
  return a.index() == b.index() && base::json::to_value(a) == base::json::to_value(b);
}

bool app_panel_equal(const proto::AppPanel& a, const proto::AppPanel& b) {
  // Equal counts are also what makes indexing `b.events` valid in the loop below.
  if (a.events.size() != b.events.size()) return false;
  if (a.id != b.id || a.title != b.title || a.html != b.html || a.values != b.values || a.fields != b.fields) return false;
  for (std::size_t i = 0; i < a.events.size(); ++i) {
    const auto& x = a.events[i];
    const auto& y = b.events[i];
    if (x.sequence != y.sequence || x.id != y.id || x.action != y.action || x.values != y.values) return false;
  }
  return true;
}

bool update_stderr_tail(std::string& tail, const proto::Response& answer) {
  if (std::holds_alternative<proto::response::History>(answer)) {
    bool had = !tail.empty();
    // Swapping with an empty string also lets go of the buffer, which `clear()` need not do.
    std::string().swap(tail);
    return had;
  }
  const auto* carried = std::get_if<proto::response::Update>(&answer);
  if (!carried) return false;
  const proto::Update& u = carried->update;
  if (const auto* err = std::get_if<upd::Stderr>(&u)) {
    if (!tail.empty()) tail.push_back('\n');
    tail += err->line;
    if (tail.size() <= kStderrTailLimit) return true;
    // The cut then moves past UTF-8 continuation bytes, so a split character is dropped whole and
    // the tail may fall short of the limit. For 10001 bytes the cut is at 1809; if that byte
    // continues a character it moves to 1810, leaving 8191.
    std::size_t p = tail.size() - kStderrTailLimit;
    while (p < tail.size() && (static_cast<unsigned char>(tail[p]) & 0xC0) == 0x80) ++p;
    tail.erase(0, p);
    return true;
  }
  bool clears = std::holds_alternative<upd::Frame>(u) || std::holds_alternative<upd::Agent>(u) ||
                std::holds_alternative<upd::Rewound>(u) || std::holds_alternative<upd::Closing>(u);
  // Other statuses, such as `working`, keep the tail.
  if (const auto* s = std::get_if<upd::Status>(&u)) {
    clears = s->status == proto::ConversationStatus::starting || s->status == proto::ConversationStatus::idle ||
             s->status == proto::ConversationStatus::blocked;
  }
  if (!clears) return false;
  bool had = !tail.empty();
  std::string().swap(tail);
  return had;
}

base::Result<void> apply_pane_response(PaneState& state, proto::Response answer) {
  // Must run first, because the visit below moves the contents out of `answer`.
  update_stderr_tail(state.stderr_tail, answer);
  return std::visit(
      [&](auto&& a) -> Applied {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, proto::response::Attached>) {
          state.session = std::move(a.session);
          state.connected = true;
          state.failure.reset();
        } else if constexpr (std::is_same_v<A, proto::response::Files>) {
          // Compared before the new state is moved in. The first listing counts as a change; new
          // entries alone do not.
          bool same = state.files && state.files->root == a.state.root && same_selection(state.files->selected, a.state.selected);
          if (!same) ++state.files_changes;
          if (a.state.closed) close_pane(state);
          state.files = std::move(a.state);
          state.problem.reset();
        } else if constexpr (std::is_same_v<A, proto::response::Browser>) {
          if (a.state.closed) close_pane(state);
          state.browser = std::move(a.state);
        } else if constexpr (std::is_same_v<A, proto::response::Machine>) {
          if (a.state.closed) close_pane(state);
          state.machine = std::move(a.state);
        } else if constexpr (std::is_same_v<A, proto::response::Remote>) {
          if (a.state.closed) close_pane(state);
          state.remote = std::move(a.state);
        } else if constexpr (std::is_same_v<A, proto::response::History>) {
          // Stored before the check, so a refused window still updates the total.
          state.total_frames = a.total;
          // Without this check the unsigned subtraction below would wrap, as for 5 frames of 3. A
          // valid 10 of 100 starts the window at 90.
          if (a.frames.size() > a.total) return fail("The conversation window exceeds its reported history");
          state.first_frame = a.total - a.frames.size();
          state.loading_older = false;
          state.frames = share_frames(std::move(a.frames));
          state.permissions = std::move(a.permissions);
          state.options = std::move(a.options);
          state.commands = std::move(a.commands);
          state.queued = std::move(a.queued);
          state.queued_attachment_counts = std::move(a.queued_attachment_counts);
          state.jobs = std::move(a.jobs);
          state.runs = std::move(a.runs);
          state.usage = std::move(a.usage);
          state.problem.reset();
        } else if constexpr (std::is_same_v<A, proto::response::Older>) {
          // The slice must end where the window begins. A mismatch is no failure and leaves
          // `loading_older` alone.
          if (a.before != state.first_frame) return {};  // a slice for another window
          state.loading_older = false;
          if (a.frames.size() > a.before) return fail("The earlier conversation slice exceeds its starting position");
          state.first_frame = a.before - a.frames.size();
          // An empty slice fits only at position 0; anywhere else earlier frames were expected.
          if (a.before != 0 && a.frames.empty()) return fail("The earlier conversation changed. Reconnecting…");
          auto slice = share_frames(std::move(a.frames));
          // Inserting in front matches the lowered start: a window of 2 at 8 that gains 2 starts
          // at 6 and still ends at 10.
          state.frames.insert(state.frames.begin(), slice.begin(), slice.end());
        } else if constexpr (std::is_same_v<A, proto::response::Error>) {
          state.problem = std::move(a.message);
          state.loading_older = false;
        } else if constexpr (std::is_same_v<A, proto::response::Dropped>) {
          // The `closed` kind lets a caller tell being dropped from an answer that does not fit.
          return base::fail(base::ErrorKind::closed, std::move(a.message));
        } else if constexpr (std::is_same_v<A, proto::response::Update>) {
          return apply_update(state, std::move(a.update));
        }
        // Answer types without a branch above also end here and leave the record unchanged.
        return {};
      },
      static_cast<proto::Response::variant&&>(answer));
}

}  // namespace olva::core::pane
