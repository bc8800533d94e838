/*
 * Turns each file attachment of a prompt-like request into the record the pane gives for its own
 * copy. `upload_attachments` walks the list and hands each file to `upload_one`, which vets and
 * opens it before the first line goes out. From there both sides move in lock-step through
 * `await_upload_answer`: one line written, one answer read, and the next step only after the last
 * was accepted. The file calls run through `async::blocking`, and the first failure ends the whole
 * upload, whatever was already sent.
 */
#include "base/fs.h"
#include "core/pane/channel/attachment_upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "base/text.h"
#include "crypto/encoding.h"
#include "crypto/sha256_stream.h"

namespace olva::core::pane {

namespace fs = std::filesystem;
namespace proto = protocol;
namespace async = base::async;
using async::Task;

namespace {

/// An open file, closed by whichever holder (the upload, a read job) lets go last.
using OpenFile = base::Fd;

// Holds either the errno of a failed `stat` or, with `error` 0, a filled `st`. The errno is copied
// right after the call because it belongs to the calling thread.
struct PathMetadata {
  int error = 0;
  struct stat st {};
};

PathMetadata read_path_metadata(fs::path path) {
  PathMetadata out;
  // `stat` follows symbolic links, so `st` describes the target of a link.
  if (::stat(path.c_str(), &out.st) != 0) out.error = errno;
  return out;
}

base::Result<std::shared_ptr<OpenFile>> open_for_upload(fs::path path) {
  auto file = std::make_shared<OpenFile>();
  file->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file->fd < 0) return base::fail(base::os_error("Could not open " + attachment_label(path)));
  return file;
}

// Asks the descriptor rather than the path, so type and size belong to the file that will be read
// even if the path was replaced after the first check.
base::Result<struct stat> opened_metadata(std::shared_ptr<OpenFile> file) {
  struct stat st {};
  if (::fstat(file->fd, &st) != 0) return base::fail(base::os_error("Could not read the attachment's metadata"));
  return st;
}

/// Fills the buffer from the file (short only at its end); the bytes read.
base::Result<std::size_t> read_piece(std::shared_ptr<OpenFile> file, std::shared_ptr<std::vector<std::uint8_t>> buffer) {
  std::size_t filled = 0;
  // One `read` may give less than asked for, so the loop goes on until the buffer is full or the
  // file ends. A short piece therefore means the end is near, not a slow read.
  while (filled < buffer->size()) {
    ssize_t n = ::read(file->fd, buffer->data() + filled, buffer->size() - filled);
    // A signal arrived before any byte was read; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::os_error("Could not read the attachment"));
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

/// The attachments of a prompt-like request (const or not); none for any other request.
template <class R>
auto* attachments_of(R& request) {
  using List = std::conditional_t<std::is_const_v<R>, const std::vector<proto::Attachment>, std::vector<proto::Attachment>>;
  // The request holds one alternative, so at most one lookup below sets this. It points into the
  // request and is valid only as long as the request is.
  List* out = nullptr;
  if (auto* p = std::get_if<proto::request::Prompt>(&request)) out = &p->attachments;
  if (auto* p = std::get_if<proto::request::SendNow>(&request)) out = &p->attachments;
  if (auto* p = std::get_if<proto::request::BtwPrompt>(&request)) out = &p->attachments;
  return out;
}

proto::Request upload_step(proto::Transfer transfer) { return proto::request::UploadAttachment{std::move(transfer)}; }

// Nothing is written to the connection until the file has passed the path check, been opened and
// proved regular, so a bad file leaves the stream untouched.
Task<std::expected<proto::Attachment, PaneSessionError>> upload_one(LinkConnection& connection, const std::string& name,
                                                                    const proto::attachment::File& file) {
  const fs::path path(file.path);
  const std::string label = attachment_label(path);
  auto metadata = co_await async::blocking(&read_path_metadata, path);
  if (metadata.error != 0) co_return std::unexpected(PaneSessionError::said(base::os_error_message(metadata.error)));
  if (auto refusal = check_attachable_file(path, metadata.st)) co_return std::unexpected(PaneSessionError::said(*refusal));
  auto opened = co_await async::blocking(&open_for_upload, path);
  if (!opened) co_return std::unexpected(PaneSessionError::from_io(std::move(opened.error())));
  auto st = co_await async::blocking(&opened_metadata, *opened);
  if (!st) co_return std::unexpected(PaneSessionError::from_io(std::move(st.error())));
  // The path check turns away folders and links only. This one also stops other special files,
  // such as a device.
  if (!S_ISREG(st->st_mode)) co_return std::unexpected(PaneSessionError::said(label + " is not a file"));

  auto begun = OLVA_CO_TRY(co_await await_upload_answer(
      connection, upload_step(proto::transfer::Begin{name, file.mime, static_cast<std::uint64_t>(st->st_size)})));
  // An `error` answer has already become a failure in `await_upload_answer`; what is caught here
  // is an answer of the wrong kind.
  if (!std::holds_alternative<proto::response::Ok>(begun))
    co_return std::unexpected(PaneSessionError::said("The pane did not accept " + label));

  // One buffer serves all chunks. It can be refilled because the next read starts only after the
  // pane has answered for the piece before.
  auto buffer = std::make_shared<std::vector<std::uint8_t>>(kAttachmentChunkBytes);
  crypto::Sha256Stream digest;
  for (;;) {
    auto read = co_await async::blocking(&read_piece, *opened, buffer);
    if (!read) co_return std::unexpected(PaneSessionError::from_io(std::move(read.error())));
    // An empty file goes straight to `Finish` with the digest of no bytes. A file of 262,145 bytes
    // gives pieces of 262,144 and 1, then this zero.
    if (*read == 0) break;
    std::span<const std::uint8_t> piece(buffer->data(), *read);
    // The digest covers the raw bytes, not their base64 text.
    digest.update(piece);
    auto taken = OLVA_CO_TRY(
        co_await await_upload_answer(connection, upload_step(proto::transfer::Chunk{crypto::base64_encode(piece, true)})));
    if (!std::holds_alternative<proto::response::Ok>(taken))
      co_return std::unexpected(PaneSessionError::said("The pane did not accept part of " + label));
  }
  const auto sum = digest.finish();
  auto finished =
      OLVA_CO_TRY(co_await await_upload_answer(connection, upload_step(proto::transfer::Finish{base::to_hex(sum)})));
  auto* uploaded = std::get_if<proto::response::AttachmentUploaded>(&finished);
  if (!uploaded) co_return std::unexpected(PaneSessionError::said("The session did not finish the attachment upload"));
  co_return std::move(uploaded->attachment);
}

}  // namespace

std::string attachment_label(const fs::path& path) {
  fs::path last = path.filename();
  // `/tmp/a.txt` gives `a.txt`, while `/tmp/dir/` has an empty last component and `/tmp/..` a
  // meaningless one, so both are shown whole.
  if (last.empty() || last == "..") return base::valid_utf8(path.string());
  return base::valid_utf8(last.string());
}

std::optional<std::string> check_attachable_file(const fs::path& path, const struct stat& metadata) {
  if (S_ISDIR(metadata.st_mode)) return attachment_label(path) + " is a folder. Choose the files inside it.";
  if (S_ISLNK(metadata.st_mode)) return attachment_label(path) + " is not a file";
  return std::nullopt;
}

bool carries_file_attachments(const proto::Request& request) {
  auto* list = attachments_of(request);
  if (!list) return false;
  for (const auto& a : *list)
    if (std::holds_alternative<proto::attachment::File>(a.content)) return true;
  return false;
}

// Both parameters are references held by the coroutine, so a temporary request must be awaited in
// the expression that builds it, as `upload_one` does.
Task<std::expected<proto::Response, PaneSessionError>> await_upload_answer(LinkConnection& connection,
                                                                           const proto::Request& request) {
  OLVA_CO_TRY(co_await write_pane_line(connection, request));
  auto answer = OLVA_CO_TRY(co_await read_link_response(connection));
  if (!answer) co_return std::unexpected(PaneSessionError::closed());
  if (auto* e = std::get_if<proto::response::Error>(&*answer)) co_return std::unexpected(PaneSessionError::said(e->message));
  co_return std::move(*answer);
}

Task<std::expected<proto::Request, PaneSessionError>> upload_attachments(LinkConnection& connection,
                                                                         proto::Request request) {
  // The request is a by-value parameter and lives in the coroutine frame, which keeps this pointer
  // valid across the waits below.
  auto* list = attachments_of(request);
  if (!list) co_return std::move(request);
  for (auto& attachment : *list) {
    auto* file = std::get_if<proto::attachment::File>(&attachment.content);
    if (!file) continue;
    // The assignment destroys the `File` that `file` points to, so it has to come after the upload
    // and `file` must not be used again in this round.
    attachment = OLVA_CO_TRY(co_await upload_one(connection, attachment.name, *file));
  }
  co_return std::move(request);
}

}  // namespace olva::core::pane
