/*
 * Brings a saved queue up to date with its conversation's history by removing the messages that
 * receipts say were already handed over. It reads the bytes after queue.position in one go, walks
 * them line by line, and erases the range named by each receipt whose path matches the checkpoint.
 * Receipts apply in file order, each to the queue as the earlier ones left it.
 */
#include "core/conversation/handoff_receipts.h"

#include <fstream>
#include <limits>

#include "base/json/parse.h"
#include "base/text.h"

namespace olva::core::conversation {

namespace {

/// An unsigned integer member, whichever integer form the parser gave it.
std::optional<std::uint64_t> unsigned_member(const base::json::Value* v) {
  if (!v) return std::nullopt;
  if (v->is_u64()) return v->as_u64();
  // A signed value counts when it is zero or more; negative numbers, strings and a missing member
  // give nothing.
  if (v->is_i64() && v->as_i64() >= 0) return static_cast<std::uint64_t>(v->as_i64());
  return std::nullopt;
}

const base::json::Value* receipt_of(const base::json::Value& line) {
  const base::json::Value* at = &line;
  // "event" stands twice because the record nests one event object inside another. A missing step
  // gives null, which marks an ordinary line without a receipt.
  for (std::string_view key : {"event", "event", "update", "_meta", "olva", "queuedHandoff"}) {
    at = at->find(key);
    if (!at) return nullptr;
  }
  return at;
}

}  // namespace

base::Result<std::size_t> apply_handoff_receipts(PendingMessages& queue, const std::filesystem::path& checkpoint) {
  std::ifstream in(queue.history, std::ios::binary);
  if (!in) return base::fail(base::ErrorKind::io, "cannot read " + queue.history.string());
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::uint64_t>(in.tellg());
  // This must come before the subtraction below, which would wrap around for a shorter file.
  if (size < queue.position) return base::fail(base::ErrorKind::other, std::string(kQueuedConversationRewound));
  in.seekg(static_cast<std::streamoff>(queue.position));
  std::string rest(size - queue.position, '\0');
  in.read(rest.data(), static_cast<std::streamsize>(rest.size()));
  if (static_cast<std::uint64_t>(in.gcount()) != rest.size())
    return base::fail(base::ErrorKind::io, "cannot read " + queue.history.string());

  const std::string own_path = checkpoint.string();
  std::size_t from_head = 0;
  std::size_t at = 0;
  while (at < rest.size()) {
    const std::size_t end = rest.find('\n', at);
    std::string_view line(rest.data() + at, (end == std::string::npos ? rest.size() : end) - at);
    if (!base::is_valid_utf8(line)) return base::fail(base::ErrorKind::parse, "stream did not contain valid UTF-8");
    // A last line without its newline is still being written: none of it is used.
    if (end == std::string::npos) return base::fail(base::ErrorKind::other, std::string(kConversationRecordIncomplete));
    at = end + 1;
    auto record = base::json::parse(line);
    if (!record) return std::unexpected(std::move(record.error()));
    const auto* receipt = receipt_of(*record);
    if (!receipt) continue;
    const auto* path = receipt->find("path");
    // Receipts for other checkpoints are skipped before their numbers are looked at.
    if (!path || !path->is_string() || path->as_string() != own_path) continue;
    auto start = unsigned_member(receipt->find("start"));
    auto count = unsigned_member(receipt->find("count"));
    if (!start || !count) return base::fail(base::ErrorKind::other, std::string(kReceiptInvalid));
    // The first test keeps the sum from overflowing. With three messages, start 2 and count 2 give
    // 4, which is refused.
    if (*start > std::numeric_limits<std::uint64_t>::max() - *count || *start + *count > queue.messages.size())
      return base::fail(base::ErrorKind::other, std::string(kReceiptOutOfRange));
    auto first = queue.messages.begin() + static_cast<std::ptrdiff_t>(*start);
    queue.messages.erase(first, first + static_cast<std::ptrdiff_t>(*count));
    // Two receipts of start 0, count 1 on one, two, three leave three and add up to 2, since the
    // first erase moves two to the head.
    if (*start == 0) from_head += static_cast<std::size_t>(*count);
  }
  queue.position = size;
  return from_head;
}

}  // namespace olva::core::conversation
