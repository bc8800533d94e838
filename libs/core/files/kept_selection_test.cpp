/*
 * Checks which saves raise the change counter and when an entry can be read back. Both tests work
 * on the same process-wide table, so each uses a pane id of its own and neither depends on the
 * other's entries. Listings are built by a small helper and passed through the public functions
 * only.
 */
#include "core/files/kept_selection.h"

#include <gtest/gtest.h>

namespace olva::core::files {
namespace {

namespace proto = pane::protocol;

// Builds a listing whose open folders come first, followed by one closed folder and, if asked for,
// a selected file.
proto::FilesState listing(std::string root, std::uint64_t location, std::optional<std::string> selected,
                          std::vector<std::string> open = {}) {
  proto::FilesState s;
  s.root = std::move(root);
  s.location = location;
  for (auto& path : open) s.entries.push_back(proto::FileEntry{path, path, proto::FileEntryKind::directory, 0, true});
  // A closed folder is in each listing, so the saved entries are never all expanded.
  s.entries.push_back(proto::FileEntry{"closed", "closed", proto::FileEntryKind::directory, 0, false});
  if (selected) {
    proto::FilePreview p;
    p.path = *selected;
    s.selected = std::move(p);
  }
  return s;
}

TEST(KeptSelectionTest, OnlyTheRootTheSelectedFileOrTheLocationRaiseTheChangeSignal) {
  auto signal = file_selections_changed();
  // The signal outlives a single test, so counting starts from its present value rather than from
  // 0.
  std::uint64_t last = *signal.borrow_and_update();
  auto rises = [&] {
    std::uint64_t now = *signal.borrow_and_update();
    // Gives the rise since the previous call and moves the baseline, so each expectation covers
    // just the save before it.
    return now - std::exchange(last, now);
  };
  const std::optional<std::string> host;
  save_kept_selection(host, "signal", listing("/r", 1, "/r/a"));
  EXPECT_EQ(rises(), 1u) << "a new entry";
  save_kept_selection(host, "signal", listing("/r", 1, "/r/a"));
  EXPECT_EQ(rises(), 0u) << "the same view again";
  save_kept_selection(host, "signal", listing("/r", 1, "/r/a", {"d"}));
  EXPECT_EQ(rises(), 0u) << "a folder opened";
  struct Case {
    const char* what;
    proto::FilesState state;
  };
  // The order matters: each state differs from the one before it in a single compared field, so
  // each rise has one cause.
  std::vector<Case> cases = {
      {"another file", listing("/r", 1, "/r/b")},
      {"no file", listing("/r", 1, std::nullopt)},
      {"another folder", listing("/s", 1, std::nullopt)},
      {"a new location", listing("/s", 2, std::nullopt)},
  };
  for (auto& c : cases) {
    save_kept_selection(host, "signal", c.state);
    EXPECT_EQ(rises(), 1u) << c.what;
  }
}

TEST(KeptSelectionTest, OnlyAnUnclaimedEntryIsFoundAndEachHostIsAKeyOfItsOwn) {
  EXPECT_EQ(find_kept_selection(std::nullopt, "never seen"), std::nullopt);
  insert_kept_selections({
      KeptSelection{std::nullopt, "kept", "/r", "/r/a", {"/r/d", "/r/d/e"}},
      KeptSelection{"box", "kept", "/box", std::nullopt, {}},
  });
  auto here = find_kept_selection(std::nullopt, "kept");
  ASSERT_TRUE(here);
  EXPECT_EQ(here->root, "/r");
  EXPECT_EQ(here->path, "/r/a");
  EXPECT_EQ(here->expanded, (std::vector<std::string>{"/r/d", "/r/d/e"}));
  auto there = find_kept_selection("box", "kept");
  ASSERT_TRUE(there);
  EXPECT_EQ(there->root, "/box");
  EXPECT_EQ(there->path, std::nullopt);
  EXPECT_EQ(find_kept_selection("other", "kept"), std::nullopt);

  // The live pane's first save claims its entry; the other host's stays as it was put in.
  save_kept_selection(std::nullopt, "kept", listing("/r", 0, std::nullopt));
  // The save used location 0, which shows that a zero location still claims the entry.
  EXPECT_EQ(find_kept_selection(std::nullopt, "kept"), std::nullopt);
  EXPECT_TRUE(find_kept_selection("box", "kept"));
  // A keeper that reads its selections again puts the entry back unclaimed.
  insert_kept_selections({KeptSelection{std::nullopt, "kept", "/r2", std::nullopt, {}}});
  EXPECT_EQ(find_kept_selection(std::nullopt, "kept")->root, "/r2");
}

}  // namespace
}  // namespace olva::core::files
