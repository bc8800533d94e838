// Receipts of handed-off queued messages, read from a real history file.

#include "core/conversation/handoff_receipts.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/temp.h"

namespace olva::core::conversation {
namespace {

// Start and count are pasted in as raw JSON, so a test can pass a quoted "2" to get a string where
// a number belongs.
std::string receipt_line(const std::string& path, const std::string& start, const std::string& count) {
  return R"({"type":"event","event":{"event":{"update":{"sessionUpdate":"user_message_chunk","_meta":{"olva":{"queuedHandoff":{"path":")" +
         path + R"(","start":)" + start + R"(,"count":)" + count + "}}}}}}}\n";
}

// The members depend on their order: dir is built first, and the checkpoint and history paths are
// made from it. Each fixture starts with three messages and position 0.
struct Fixture {
  base::testing::TempDir dir{"handoff"};
  std::filesystem::path checkpoint = dir.path() / "conv.queue.json";
  PendingMessages queue{{{"one", {}, {}}, {"two", {}, {}}, {"three", {}, {}}}, dir.path() / "conv.jsonl", 0};

  void append(const std::string& text) {
    // The stream closes when append returns, so the text is in the file before the next read.
    std::ofstream out(queue.history, std::ios::app | std::ios::binary);
    out << text;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& m : queue.messages) out.push_back(m.text);
    return out;
  }
};

TEST(HandoffReceipts, RemovesTheNamedMessagesOfThisQueueOnly) {
  struct Case {
    std::string start, count;
    bool own;
    std::size_t from_head;
    std::vector<std::string> left;
  };
  // Start 0, count 2 takes one and two, both from the head. Start 1, count 2 takes two and three
  // and leaves the head alone, so from_head is 0. A receipt with another path changes nothing.
  for (const auto& c : std::vector<Case>{{"0", "2", true, 2, {"three"}},
                                         {"1", "2", true, 0, {"one"}},
                                         {"0", "2", false, 0, {"one", "two", "three"}}}) {
    Fixture f;
    f.append(R"({"type":"session_meta"})" "\n");
    f.append(receipt_line(c.own ? f.checkpoint.string() : "/elsewhere.json", c.start, c.count));
    auto removed = apply_handoff_receipts(f.queue, f.checkpoint);
    ASSERT_TRUE(removed) << removed.error().to_string();
    EXPECT_EQ(*removed, c.from_head) << c.start;
    EXPECT_EQ(f.texts(), c.left) << c.start;
    // Position now equals the file size, so the second call has no bytes to read and can't apply
    // the same receipt twice.
    EXPECT_EQ(f.queue.position, std::filesystem::file_size(f.queue.history));
    // Read again without new lines: nothing more goes.
    auto again = apply_handoff_receipts(f.queue, f.checkpoint);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);
    EXPECT_EQ(f.texts(), c.left);
  }
}

TEST(HandoffReceipts, RefusesBadReceiptsAndKeepsItsPlace) {
  struct Case {
    std::string tail;
    std::string_view error;
  };
  for (const auto& c : std::vector<Case>{{"", kConversationRecordIncomplete},
                                         {"bad-count", kReceiptInvalid},
                                         {"range", kReceiptOutOfRange}}) {
    Fixture f;
    f.append(R"({"type":"session_meta"})" "\n");
    // A good first read moves position past the session_meta line, so the later check shows that a
    // failure keeps a place other than zero.
    auto before = apply_handoff_receipts(f.queue, f.checkpoint);
    ASSERT_TRUE(before);
    const auto position = f.queue.position;
    const std::string own_path = f.checkpoint.string();
    // An empty tail stands for a line still being written: it has no newline and is refused before
    // it is parsed.
    if (c.tail.empty()) f.append(R"({"type":"event")");
    if (c.tail == "bad-count") f.append(receipt_line(own_path, "0", R"("2")"));
    // Start 2 is inside the three messages, but 2 + 2 is 4, past their end.
    if (c.tail == "range") f.append(receipt_line(own_path, "2", "2"));
    auto failed = apply_handoff_receipts(f.queue, f.checkpoint);
    ASSERT_FALSE(failed) << c.error;
    EXPECT_EQ(failed.error().message, c.error);
    // The failed read must leave position where it was, so the same lines are read again next
    // time.
    EXPECT_EQ(f.queue.position, position);
  }
  // A history cut below where reading stopped is another conversation now.
  Fixture f;
  f.append(receipt_line("/elsewhere.json", "0", "1"));
  ASSERT_TRUE(apply_handoff_receipts(f.queue, f.checkpoint));
  // Four bytes is less than the position reached by the first read, which is how a rewound history
  // is recognised.
  std::filesystem::resize_file(f.queue.history, 4);
  auto rewound = apply_handoff_receipts(f.queue, f.checkpoint);
  ASSERT_FALSE(rewound);
  EXPECT_EQ(rewound.error().message, kQueuedConversationRewound);
}

}  // namespace
}  // namespace olva::core::conversation
