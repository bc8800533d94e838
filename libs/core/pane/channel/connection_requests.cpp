/*
 * Does the blocking work behind several kinds of pane request: local paths, resource figures,
 * uploads and view control. Figures are read and judged in separate functions, so the judgement
 * depends on its input alone. An upload runs Begin, Chunk and Finish on one session, whose active
 * record owns the staging folder until Finish hands it over. In view control an asker's call
 * blocks while the renderer's completion arrives through another call on the same hub, so the
 * hub's own lock covers only its map of delivery functions.
 */
#include "core/pane/channel/connection_requests.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "base/paths.h"
#include "base/text.h"
#include "core/pane/channel/reconnect.h"
#include "crypto/encoding.h"
#include "crypto/primitives.h"

namespace olva::core::pane {

namespace fs = std::filesystem;
namespace proto = protocol;
using base::ErrorKind;
using base::Result;

namespace {

/// `path` with a leading "~" turned into the user's home folder.
Result<fs::path> expand_home(const std::string& path) {
  // "~" and "~/" give the home folder itself and "~/a" gives "a" inside it. "~bob" passes through
  // unchanged, since other users' homes are not looked up.
  if (path != "~" && !path.starts_with("~/")) return fs::path(path);
  fs::path home = base::user_home();
  if (home.empty()) return base::fail(ErrorKind::not_found, "This machine has no home folder");
  return path.size() <= 2 ? home : home / path.substr(2);
}

}  // namespace

// ---- file links ----------------------------------------------------------------------------

Result<std::string> resolve_file_link(const std::string& path) {
  fs::path expanded = OLVA_TRY(expand_home(path));
  std::error_code ec;
  fs::path absolute = fs::absolute(expanded, ec);
  // canonical follows symbolic links and fails when the target does not exist, so a dangling link
  // is reported as not found. It is skipped after a failed absolute, which keeps the first error.
  if (!ec) absolute = fs::canonical(absolute, ec);
  if (ec) return base::fail(ErrorKind::not_found, "Could not open " + path + ": " + ec.message());
  auto status = fs::status(absolute, ec);
  if (ec) return base::fail(ErrorKind::io, "Could not read " + path + ": " + ec.message());
  std::string shown = base::valid_utf8(absolute.string());
  if (!fs::is_regular_file(status) && !fs::is_directory(status))
    return base::fail(ErrorKind::invalid_input, shown + " is not a file or folder");
  return shown;
}

// ---- content previews ----------------------------------------------------------------------

Result<proto::FilePreview> preview_content(const std::string& url, const std::optional<fs::path>& folder) {
  std::string text = url;
  if (text.starts_with("file://")) {
    text = percent_decode(std::string_view(text).substr(7));
    // "file://host/path": only this machine's files are previewed.
    if (!text.starts_with('/')) {
      auto slash = text.find('/');
      std::string host = text.substr(0, slash);
      if (host != "localhost") return base::fail(ErrorKind::invalid_input, "Only files on this machine can be previewed");
      text = slash == std::string::npos ? "/" : text.substr(slash);
    }
  } else if (text.find("://") != std::string::npos) {
    return base::fail(ErrorKind::invalid_input, "Only files on this machine can be previewed");
  }
  if (text.empty()) return base::fail(ErrorKind::invalid_input, "Choose a file to preview");
  fs::path path = OLVA_TRY(expand_home(text));
  if (path.is_relative()) {
    if (!folder) return base::fail(ErrorKind::invalid_input, "This pane has no folder to find " + text + " in");
    path = *folder / path;
  }
  std::error_code ec;
  // A missing path is not a folder either, so it passes this check and is left to
  // build_file_preview.
  if (fs::is_directory(path, ec)) return base::fail(ErrorKind::invalid_input, text + " is a folder, not a file");
  // Content inside the conversation's folder counts as its own; anything else is shown as outside.
  fs::path root = folder.value_or(path.parent_path());
  return files::build_file_preview(path, base::valid_utf8(path.string()), root, /*full=*/false);
}

// ---- resource health -----------------------------------------------------------------------

proto::HealthReading health_of(const ResourceFigures& f) {
  proto::HealthReading reading;
  if (f.memory_total && f.memory_available) {
    std::uint64_t total_kib = *f.memory_total / 1024, avail_kib = *f.memory_available / 1024;
    if (total_kib != 0 && avail_kib <= total_kib) {
      // Dividing bytes by 20480 (1024 * 20) gives a twentieth of the total in KiB. With 8 GiB that
      // is 419430 KiB, so 400 MiB available (409600 KiB) is low. With 16 GiB the twentieth is
      // about 819 MiB and the 512 MiB limit decides.
      bool low = *f.memory_available < (512ull << 20) && avail_kib < *f.memory_total / 20480;
      reading.memory = low ? "LowAvailable" : "Normal";
    }
  }
  if (f.disk_available) reading.disk_low = *f.disk_available < kDiskLowBytes;
  return reading;
}

// The sources are independent: a figure whose source cannot be read stays none, and the others are
// still filled.
ResourceFigures read_resource_figures() {
  ResourceFigures f;
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::uint64_t value = 0;
  std::string unit;
  while (meminfo >> key >> value) {
    // Consumes the rest of the line, so the next read starts at a key whether or not this line had
    // a unit.
    std::getline(meminfo, unit);
    if (key == "MemTotal:") f.memory_total = value * 1024;
    if (key == "MemAvailable:") f.memory_available = value * 1024;
  }
  struct statvfs vfs {};
  fs::path home = base::user_home();
  // f_bavail leaves out blocks reserved for root and counts in units of f_frsize. The cast makes
  // the product 64 bits wide.
  if (!home.empty() && ::statvfs(home.c_str(), &vfs) == 0)
    f.disk_available = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  return f;
}

// ---- uploads -------------------------------------------------------------------------------

UploadSession::~UploadSession() { drop(); }

// Does nothing once Finish has emptied active_, which is how a handed-over folder survives the
// destructor. The error code keeps a failed removal from throwing there.
void UploadSession::drop() {
  if (!active_) return;
  std::error_code ec;
  fs::remove_all(active_->folder, ec);
  active_.reset();
}

namespace {

/// A new private folder for one upload's bytes.
Result<fs::path> make_staging_folder() {
  // mkdtemp replaces the X's in place, so it needs a writable string, and the pattern afterwards
  // holds the real folder name.
  fs::path base = fs::temp_directory_path() / "olva-upload-XXXXXX";
  std::string pattern = base.string();
  if (!::mkdtemp(pattern.data())) return std::unexpected(base::os_error("Could not make a folder for the upload"));
  return fs::path(pattern);
}

/// One file name from what the client called its file: its last component, never "." or "..".
std::string upload_file_name(const std::string& name) {
  // "../../a.txt" gives "a.txt", and "docs/" has no last component and gives "upload". The result
  // names an entry directly inside the staging folder.
  std::string last = fs::path(name).filename().string();
  if (last.empty() || last == "." || last == ".." || last.find('\0') != std::string::npos) return "upload";
  return last;
}

// Hashes what is on disk rather than the chunks as they came, so a partly stored piece shows up
// too. The whole file is held in memory meanwhile.
Result<std::string> file_digest(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return base::fail(ErrorKind::io, "Could not read the uploaded file");
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto digest = crypto::sha256({crypto::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())});
  return base::to_hex(digest);
}

}  // namespace

Result<std::optional<UploadSession::Finished>> UploadSession::step(const proto::Transfer& transfer) {
  using R = Result<std::optional<Finished>>;
  return std::visit(
      [&]<class T>(const T& t) -> R {
        if constexpr (std::is_same_v<T, proto::transfer::Begin>) {
          // A second Begin replaces an unfinished upload and removes its folder.
          drop();
          fs::path folder = OLVA_TRY(make_staging_folder());
          fs::path file = folder / upload_file_name(t.name);
          // Created now so that an upload of size 0, which needs no chunk, still has a file to
          // hash at Finish.
          std::ofstream created(file, std::ios::binary);
          if (!created) {
            std::error_code ec;
            fs::remove_all(folder, ec);
            return base::fail(ErrorKind::io, "Could not start the upload of " + t.name);
          }
          // Set only after the file exists. Until then drop() knows nothing of the folder, so the
          // failure path above removes it itself.
          active_ = Active{t.name, t.mime, t.size, 0, folder, file};
          return std::optional<Finished>{};
        } else if constexpr (std::is_same_v<T, proto::transfer::Chunk>) {
          if (!active_) return base::fail(ErrorKind::invalid_input, "No upload is in progress");
          if (t.data.size() > kUploadChunkText) return base::fail(ErrorKind::invalid_input, "An upload chunk exceeds 256 KiB");
          auto bytes = crypto::base64_decode(t.data, /*padded=*/true);
          if (!bytes) return base::fail(ErrorKind::invalid_input, "An upload chunk is not valid base64");
          // The text limit alone is not enough: 349528 characters are 87382 groups of four, which
          // decode to 262144 bytes with two '=' at the end but to 262146 with none.
          if (bytes->size() > kUploadChunkBytes)
            return base::fail(ErrorKind::invalid_input, "Attachment chunks must be at most 256 KiB");
          // A refused chunk leaves the upload active and its count unchanged.
          if (active_->received + bytes->size() > active_->size)
            return base::fail(ErrorKind::invalid_input, active_->name + " grew while it was sent. Try again.");
          std::ofstream out(active_->file, std::ios::binary | std::ios::app);
          out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
          // The stream buffers, so a full disk may show only at the flush. The piece is counted
          // after that.
          if (!out.flush()) return base::fail(ErrorKind::io, "Could not store a piece of " + active_->name);
          active_->received += bytes->size();
          return std::optional<Finished>{};
        } else if constexpr (std::is_same_v<T, proto::transfer::Finish>) {
          if (!active_) return base::fail(ErrorKind::invalid_input, "No upload is in progress");
          // Taking the record out first ends the session's ownership whatever the outcome: a
          // failure below removes the folder here, and a success passes it to the caller.
          Active done = std::move(*active_);
          active_.reset();
          auto digest = file_digest(done.file);
          if (done.received != done.size || !digest || *digest != t.sha256) {
            std::error_code ec;
            fs::remove_all(done.folder, ec);
            return base::fail(ErrorKind::invalid_input,
                              done.name + " did not arrive whole or changed while it was sent. Try again.");
          }
          return std::optional<Finished>{Finished{done.file, done.folder, done.name, done.mime}};
        } else {
          drop();
          return std::optional<Finished>{};
        }
      },
      static_cast<const proto::Transfer::variant&>(transfer));
}

// ---- view control --------------------------------------------------------------------------

template <class Channel>
Result<typename Channel::Message> ViewControlHub<Channel>::serve(proto::ConnectionId connection,
                                                                 const Deliver& deliver, Request request,
                                                                 std::optional<proto::PresenceActor> actor) {
  using Message = typename Channel::Message;
  // The request is visited by mutable reference so that the action, output and error can be moved
  // out of it.
  return std::visit(
      [&]<class T>(T& r) -> Result<Message> {
        if constexpr (std::is_same_v<T, typename Channel::Attach>) {
          // The state decides first: a refused attach returns here and leaves no delivery function
          // behind.
          OLVA_TRY(state_.attach(connection, r.renderer));
          std::lock_guard lock(mutex_);
          renderers_[connection] = deliver;
          return Message{typename Channel::Ready{}};
        } else if constexpr (std::is_same_v<T, typename Channel::List>) {
          return Message{typename Channel::Renderers{state_.list()}};
        } else if constexpr (std::is_same_v<T, typename Channel::Act>) {
          auto handed = OLVA_TRY(state_.begin_act(connection, r.renderer, std::move(actor)));
          Deliver to_renderer;
          {
            // Copied out so that the delivery runs without the lock, and a slow renderer does not
            // hold up other connections.
            std::lock_guard lock(mutex_);
            auto it = renderers_.find(handed.renderer_connection);
            if (it != renderers_.end()) to_renderer = it->second;
          }
          // An action that cannot be delivered is abandoned rather than returned from, so its
          // failure text also comes out of the wait below.
          if (!to_renderer || !to_renderer(Message{typename Channel::Execute{handed.id, std::move(r.action)}}))
            state_.abandon(handed.id);
          // The outcome comes from a Complete request served by another call, so no lock of the
          // hub may be held here.
          auto outcome = state_.wait(handed.id);
          if (!outcome.output) return base::fail(ErrorKind::unavailable, outcome.error);
          return Message{typename Channel::Output{std::move(*outcome.output)}};
        } else {
          OLVA_TRY(state_.complete(connection, r.id, std::move(r.output), std::move(r.error)));
          return Message{typename Channel::Ready{}};
        }
      },
      static_cast<typename Request::variant&>(request));
}

template <class Channel>
void ViewControlHub<Channel>::connection_closed(proto::ConnectionId connection) {
  // Runs for every closed connection, attached or not: erasing an id that is not in the map does
  // nothing.
  state_.connection_closed(connection);
  std::lock_guard lock(mutex_);
  renderers_.erase(connection);
}

// The member templates are defined in this source file, so a new channel type needs its own
// instantiation here to link.
template class ViewControlHub<proto::browser_control::Channel>;
template class ViewControlHub<proto::app_control::Channel>;

proto::ConnectionId next_connection_id() {
  // Ids start at 1, and the atomic step gives concurrent callers different values.
  static std::atomic<proto::ConnectionId> next{1};
  return next.fetch_add(1);
}

}  // namespace olva::core::pane
