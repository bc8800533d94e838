#pragma once
// A pane client's record of one followed pane, built only from what the pane sends, and the one
// operation that folds a pane answer into it. The link task alone changes the record; watchers
// get whole immutable copies (frames are shared, so a copy moves pointers, not frames).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/pane/protocol/response.h"

namespace olva::core::pane {

/// A transcript frame shared between the record and its snapshots.
using SharedFrame = std::shared_ptr<const protocol::LenientFrame>;

/// Everything a client knows about one pane it follows, and the flags of the link itself.
struct PaneState {
  std::optional<protocol::Summary> session;
  std::vector<SharedFrame> frames;  // the transcript window; frame i is at first_frame + i
  std::uint64_t first_frame = 0;
  std::uint64_t total_frames = 0;
  bool loading_older = false;  // an `older` request is in flight
  std::vector<protocol::PermissionRequest> permissions;
  std::vector<protocol::SessionOption> options;
  std::vector<protocol::Command> commands;
  std::vector<std::string> queued;
  std::vector<std::uint32_t> queued_attachment_counts;
  std::vector<protocol::BackgroundJob> jobs;
  std::vector<protocol::Run> runs;
  protocol::TimingReport timing;
  std::optional<protocol::Usage> usage;
  std::string stderr_tail;  // at most kStderrTailLimit bytes, starting on a character boundary
  std::optional<protocol::AgentFailure> failure;
  std::optional<protocol::ConnectionOffer> offer;
  std::optional<std::string> notice;
  std::optional<protocol::AsideDoing> aside;
  std::optional<protocol::FilesState> files;
  std::uint64_t files_changes = 0;  // raised when a listing's root or selection changes
  std::optional<protocol::BrowserState> browser;
  std::optional<protocol::MachineState> machine;
  std::optional<protocol::RemoteState> remote;
  std::optional<std::string> problem;  // the sentence shown for the pane
  bool connected = false;
  bool closing = false;  // set once, never cleared
  bool incompatible = false;
  bool unreachable = false;
  std::optional<std::string> server_version;
  std::optional<std::string> server_machine;
  std::optional<std::string> busy;  // shown while something the client asked for loads
};

/// The longest standard-error tail a record keeps.
inline constexpr std::size_t kStderrTailLimit = 8192;

/// Keeps `tail` for one answer: appends a `Stderr` line (trimmed to the last 8192 bytes on a
/// character boundary), clears it on the answers that start a new turn or transcript. True when
/// the tail changed.
bool update_stderr_tail(std::string& tail, const protocol::Response& answer);

/// Folds one answer into the record. A failure (its message) is the text that makes the link start
/// over; what was changed before it stays.
base::Result<void> apply_pane_response(PaneState& state, protocol::Response answer);

/// Field-wise equality of the records the pane server and the client compare.
bool file_body_equal(const protocol::FileBody& a, const protocol::FileBody& b);
bool app_panel_equal(const protocol::AppPanel& a, const protocol::AppPanel& b);

}  // namespace olva::core::pane
