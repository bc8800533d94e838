/*
 * Shares one attachment writer through a slot whose mutex covers both writing a chunk and taking
 * the writer away. The slot is open, emptied or broken, and broken is checked first because a
 * failed writer still sits in it.
 */
#include "core/conversation/attachment_writer.h"

namespace olva::core::conversation {

SharedAttachmentWriter make_shared_attachment_writer(std::unique_ptr<AttachmentWriter> writer) {
  auto slot = std::make_shared<AttachmentWriterSlot>();
  slot->writer = std::move(writer);
  return slot;
}

base::Result<void> write_attachment_chunk(const SharedAttachmentWriter& handle, std::vector<std::uint8_t> chunk) {
  std::vector<std::uint8_t> owned = std::move(chunk);
  std::lock_guard lock(handle->mutex);
  if (handle->broken) return base::fail(base::ErrorKind::unavailable, "Attachment writer is unavailable");
  if (!handle->writer) return base::fail(base::ErrorKind::closed, "This attachment is already finished or canceled");
  try {
    // An error the writer returns is passed on and leaves the slot open; only an exception breaks
    // it.
    return handle->writer->write_chunk(std::move(owned));
  } catch (...) {
    // A step that fails part-way leaves the writer in an unknown state: no later step may use it.
    handle->broken = true;
    return base::fail(base::ErrorKind::unavailable, "Attachment writer is unavailable");
  }
}

base::Result<std::unique_ptr<AttachmentWriter>> take_attachment_writer(const SharedAttachmentWriter& handle) {
  std::lock_guard lock(handle->mutex);
  if (handle->broken) return base::fail(base::ErrorKind::unavailable, "Attachment writer is unavailable");
  if (!handle->writer) return base::fail(base::ErrorKind::closed, "This attachment is already finished or canceled");
  // Moving the pointer out leaves the slot null, which later calls report as finished.
  return std::move(handle->writer);
}

}  // namespace olva::core::conversation
