/*
 * Takes one in-memory writer through the life of a handle: chunks accepted and refused, the writer
 * taken out, then a throw that breaks a second handle. The same writer object serves both handles,
 * and its byte vector shows which chunks arrived. The steps depend on their order, because the
 * second handle is built from the writer taken out of the first.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "core/conversation/attachment_writer.h"

namespace olva::core::conversation {
namespace {

/// A writer that keeps its chunks in memory, refuses chunks over 256 KiB and can throw mid-write.
struct MemoryWriter : AttachmentWriter {
  // Borrowed: the vector must outlive the writer.
  std::vector<std::uint8_t>* bytes;
  bool throw_next = false;
  explicit MemoryWriter(std::vector<std::uint8_t>* b) : bytes(b) {}
  base::Result<void> write_chunk(std::vector<std::uint8_t> chunk) override {
    if (throw_next) throw std::runtime_error("disk vanished");
    if (chunk.size() > 262'144)
      return base::fail(base::ErrorKind::invalid_input, "Attachment chunks must be at most 256 KiB");
    bytes->insert(bytes->end(), chunk.begin(), chunk.end());
    return {};
  }
};

TEST(AttachmentWriter, ChunksFinishingAndABrokenHandle) {
  std::vector<std::uint8_t> bytes;
  auto writer = std::make_unique<MemoryWriter>(&bytes);
  // Stays valid through the moves below, which pass on ownership but leave the object where it is.
  MemoryWriter* raw = writer.get();
  auto handle = make_shared_attachment_writer(std::move(writer));
  EXPECT_TRUE(write_attachment_chunk(handle, {}));
  EXPECT_TRUE(write_attachment_chunk(handle, std::vector<std::uint8_t>(262'144, 1)));
  // One byte over the limit. A returned error does not break the handle: the take below still
  // succeeds.
  EXPECT_EQ(write_attachment_chunk(handle, std::vector<std::uint8_t>(262'145, 1)).error().message,
            "Attachment chunks must be at most 256 KiB");
  EXPECT_EQ(bytes.size(), 262'144u);
  auto taken = take_attachment_writer(handle);
  ASSERT_TRUE(taken);
  EXPECT_EQ(write_attachment_chunk(handle, {1}).error().message, "This attachment is already finished or canceled");
  EXPECT_EQ(take_attachment_writer(handle).error().message, "This attachment is already finished or canceled");
  EXPECT_EQ(bytes.size(), 262'144u);

  auto broken = make_shared_attachment_writer(std::move(*taken));
  raw->throw_next = true;
  EXPECT_EQ(write_attachment_chunk(broken, {1}).error().message, "Attachment writer is unavailable");
  // The writer itself would accept chunks again, yet the handle stays broken after one throw.
  raw->throw_next = false;
  EXPECT_EQ(write_attachment_chunk(broken, {1}).error().message, "Attachment writer is unavailable");
  EXPECT_EQ(take_attachment_writer(broken).error().message, "Attachment writer is unavailable");
}

}  // namespace
}  // namespace olva::core::conversation
