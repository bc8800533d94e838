#pragma once
// One attachment being written chunk by chunk through a shared, lock-guarded handle, so that the
// steps that feed and finish it never run at the same time.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace olva::core::conversation {

/// What the attachments module's writer offers the shared handle.
class AttachmentWriter {
 public:
  virtual ~AttachmentWriter() = default;
  /// Appends one chunk; its error (whose message is the text shown) on failure.
  virtual base::Result<void> write_chunk(std::vector<std::uint8_t> chunk) = 0;
};

/// The lock-guarded writer: empty once the attachment was finished; broken for good after a step
/// failed part-way (the writer's state can no longer be trusted).
struct AttachmentWriterSlot {
  std::mutex mutex;
  std::unique_ptr<AttachmentWriter> writer;
  bool broken = false;
};

/// The shared handle; lives as long as its last holder.
using SharedAttachmentWriter = std::shared_ptr<AttachmentWriterSlot>;

SharedAttachmentWriter make_shared_attachment_writer(std::unique_ptr<AttachmentWriter> writer);

/// Writes one chunk through the handle: "Attachment writer is unavailable" when broken, "This
/// attachment is already finished or canceled" when the writer was taken out, else the writer's
/// own result. The chunk is released before returning.
base::Result<void> write_attachment_chunk(const SharedAttachmentWriter& handle, std::vector<std::uint8_t> chunk);

/// Takes the writer out for finishing (the handle is empty from then on), with the same refusals.
base::Result<std::unique_ptr<AttachmentWriter>> take_attachment_writer(const SharedAttachmentWriter& handle);

}  // namespace olva::core::conversation
