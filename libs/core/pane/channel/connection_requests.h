#pragma once
// The work behind the requests a pane connection answers itself, whatever the pane's kind: where a
// file link leads, the preview of a piece of content, this computer's resource health, one step of
// an attachment upload, and the view-control channel between renderers and askers.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/async/runtime.h"
#include "base/result.h"
#include "core/pane/protocol/conversation_records.h"
#include "core/files/file_preview.h"
#include "core/pane/protocol/request.h"
#include "core/pane/protocol/response.h"
#include "core/pane/protocol/view_control_state.h"

namespace olva::core::pane {

class Outgoing;

/// Where a local file link leads: a leading "~" is the user's home folder; the path is made
/// absolute and canonical, and must name a file or a folder. Blocking.
base::Result<std::string> resolve_file_link(const std::string& path);

/// The preview of one piece of content on this machine: `url` is a path (absolute, "~/...", or
/// relative to `folder`) or a "file://" address. Blocking.
base::Result<protocol::FilePreview> preview_content(const std::string& url,
                                                    const std::optional<std::filesystem::path>& folder);

/// Input of the resource health reading, as the system reports it.
struct ResourceFigures {
  std::optional<std::uint64_t> memory_total;      // bytes
  std::optional<std::uint64_t> memory_available;  // bytes
  std::optional<std::uint64_t> disk_available;    // bytes the user may still write on the home volume
};

/// Below this much free space on the home volume the disk counts as low.
inline constexpr std::uint64_t kDiskLowBytes = 1ull << 30;

/// The reading of given figures: memory "LowAvailable" when less than 512 MiB and about a
/// twentieth of the total is available, else "Normal"; none when the figures are missing or
/// make no sense. The disk is low below kDiskLowBytes; none when unknown.
protocol::HealthReading health_of(const ResourceFigures& figures);

/// This computer's figures now (/proc/meminfo and the home folder's volume). Blocking.
ResourceFigures read_resource_figures();

/// An attachment upload in progress on one connection: a private staging folder and the file
/// being written in it. The folder is removed when the session goes, unless the finished file
/// was taken over (kept).
class UploadSession {
 public:
  UploadSession() = default;
  ~UploadSession();
  UploadSession(const UploadSession&) = delete;
  UploadSession& operator=(const UploadSession&) = delete;

  /// What a finished upload gives: the file, its folder (now the caller's) and its media type.
  struct Finished {
    std::filesystem::path file;
    std::filesystem::path folder;
    std::string name;
    std::optional<std::string> mime;
  };

  /// One step. Begin, Chunk and Cancel give none (answered `ok`); a Finish that checks out gives
  /// the file. Refusals carry the texts the client shows; a failed Finish drops the upload.
  base::Result<std::optional<Finished>> step(const protocol::Transfer& transfer);
  bool in_progress() const { return active_.has_value(); }

 private:
  struct Active {
    std::string name;
    std::optional<std::string> mime;
    std::uint64_t size = 0;
    std::uint64_t received = 0;
    std::filesystem::path folder;
    std::filesystem::path file;
  };
  void drop();
  std::optional<Active> active_;
};

/// The most Base64 text one upload chunk may carry (256 KiB of bytes).
inline constexpr std::size_t kUploadChunkText = 349528;
/// The most bytes a decoded chunk may hold.
inline constexpr std::size_t kUploadChunkBytes = 262144;

/// The view-control channel of one pane (browser control or app control): the renderers' state
/// and the queues their "execute" messages go out on.
template <class Channel>
class ViewControlHub {
 public:
  using Request = typename Channel::Request;
  using Message = typename Channel::Message;
  /// Sends one message to a renderer's connection; false when it is gone.
  using Deliver = std::function<bool(Message)>;

  /// Serves one request of connection `connection` (whose messages go through `deliver`): the
  /// message to answer it with, or the failure text. May wait up to the action limit for a
  /// renderer; run it on a blocking thread.
  base::Result<Message> serve(protocol::ConnectionId connection, const Deliver& deliver, Request request,
                              std::optional<protocol::PresenceActor> actor = std::nullopt);
  /// The renderers and the actions under way, for presence and for tests.
  const protocol::ViewControlState& state() const { return state_; }
  /// The connection ended: its renderer goes, and actions waiting on it end.
  void connection_closed(protocol::ConnectionId connection);

 private:
  protocol::ViewControlState state_;
  std::mutex mutex_;
  std::map<protocol::ConnectionId, Deliver> renderers_;
};

using BrowserControlHub = ViewControlHub<protocol::browser_control::Channel>;
using AppControlHub = ViewControlHub<protocol::app_control::Channel>;

/// A new id for a connection, unique in this process.
protocol::ConnectionId next_connection_id();

}  // namespace olva::core::pane
