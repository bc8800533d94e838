/*
 * Covers the files hold without any server, by calling its functions on small hand-built listings,
 * and the resolving of note links to keys with a table. Listings are compared as one line of text
 * made by paths, so that order, membership and expansion are checked together.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/pane/channel/files_hold.h"
#include "core/pane/channel/reconnect.h"

namespace olva::core::pane {
namespace {

namespace proto = protocol;

proto::FileEntry entry(std::string path, std::uint32_t depth, bool expanded = false) {
  proto::FileEntry e;
  e.path = std::move(path);
  e.name = e.path;
  e.depth = depth;
  e.expanded = expanded;
  return e;
}

proto::FilesState listing(std::string root, std::vector<proto::FileEntry> entries) {
  proto::FilesState s;
  s.root = std::move(root);
  s.entries = std::move(entries);
  return s;
}

// An expanded folder gets a "+" after its path: an open "a" holding "a/x", followed by "b", reads
// "a+ a/x b".
std::string paths(const proto::FilesState& s) {
  std::string out;
  for (const auto& e : s.entries) out += (out.empty() ? "" : " ") + e.path + (e.expanded ? "+" : "");
  return out;
}

TEST(FilesHoldTest, ACollapsedFolderKeepsItsChildrenUntilItOpensAgain) {
  FilesHold hold;
  auto shown = listing("/r", {entry("a", 0, true), entry("a/x", 1, true), entry("a/x/1", 2), entry("a/y", 1), entry("b", 0)});
  // All three rows below "a" go, including "a/x/1" at depth 2. The second toggle must bring them
  // back in order, with "a/x" still expanded, and empty the map.
  toggle_directory_locally(hold, shown, "a");
  EXPECT_EQ(paths(shown), "a b");
  toggle_directory_locally(hold, shown, "a");
  EXPECT_EQ(paths(shown), "a+ a/x+ a/x/1 a/y b");
  EXPECT_TRUE(hold.collapsed.empty());
  // An unknown path changes nothing, as a row may have vanished between the user's action and the
  // call.
  toggle_directory_locally(hold, shown, "missing");
  EXPECT_EQ(paths(shown), "a+ a/x+ a/x/1 a/y b");
  EXPECT_EQ(expanded_directory_paths(shown.entries), (std::vector<std::string>{"a", "a/x"}));

  // Pruning keeps only what still belongs to a collapsed folder of the listing; another root forgets all.
  toggle_directory_locally(hold, shown, "a/x");
  // The inner folder was collapsed first, so the map now has one entry for each folder, and the
  // rows kept for "a" include "a/x" in its collapsed state.
  toggle_directory_locally(hold, shown, "a");
  EXPECT_EQ(hold.collapsed.size(), 2u);
  // This listing has no row "a/x", so its children are forgotten, while "a" is present and
  // collapsed and keeps its own.
  prune_collapsed(hold, listing("/r", {entry("a", 0), entry("b", 0)}));
  EXPECT_EQ(hold.collapsed.count("a"), 1u);
  EXPECT_EQ(hold.collapsed.count("a/x"), 0u);
  prune_collapsed(hold, listing("/other", {entry("a", 0)}));
  EXPECT_TRUE(hold.collapsed.empty());
}

TEST(FilesHoldTest, APushedListingWaitsForTheLastAnswer) {
  FilesHold hold;
  auto current = listing("/r", {entry("a", 0)});
  // Two requests are open. The first answer lowers the count to 1 and changes nothing; the second
  // finds 1, takes it to 0 and puts the held rows in place.
  hold.pending = 2;
  auto pushed = listing("/r", {entry("a", 0, true), entry("a/new", 1)});
  hold_files_listing(hold, &current, pushed, true);
  EXPECT_EQ(paths(pushed), "a") << "the client's entries stay";
  ASSERT_TRUE(hold.held);
  EXPECT_FALSE(files_request_answered(hold, current)) << "one answer of two";
  EXPECT_TRUE(files_request_answered(hold, current));
  EXPECT_EQ(paths(current), "a+ a/new");
  EXPECT_EQ(hold.pending, 0u);
  EXPECT_FALSE(files_request_answered(hold, current)) << "never below zero, nothing held";

  struct Case {
    const char* name;
    bool folder_replies;
    std::uint64_t pending;
    const char* root;
  } through[] = {
      {"a server without folder replies", false, 1, "/r"},
      {"nothing unanswered", true, 0, "/r"},
      {"another root", true, 1, "/s"},
  };
  // Each row breaks just one condition for holding back: folder replies, an open request or an
  // equal root. The push must then keep its own entry "z".
  for (const auto& c : through) {
    FilesHold h;
    h.pending = c.pending;
    auto push = listing(c.root, {entry("z", 0)});
    hold_files_listing(h, &current, push, c.folder_replies);
    EXPECT_EQ(paths(push), "z") << c.name;
    EXPECT_FALSE(h.held) << c.name;
  }
  // A held listing of a root the pane has left is dropped.
  FilesHold h;
  h.pending = 1;
  auto push = listing("/r", {entry("z", 0)});
  hold_files_listing(h, &current, push, true);
  // The pane moves to "/s" while a listing of "/r" is held. The last answer must discard it, or
  // rows of the old root would show under the new one.
  auto moved = listing("/s", {entry("q", 0)});
  EXPECT_FALSE(files_request_answered(h, moved));
  EXPECT_EQ(paths(moved), "q");
}

// The rows with wiki set differ in two ways: a plain target counts from the top rather than from
// the note's folder, and ".md" is added where there is no extension. So "my%20note" gives "my
// note.md", while "./b" from "notes/a.md" still gives "notes/b.md". A target that is only a
// fragment names the note itself, and the undecodable byte FF becomes the UTF-8 replacement
// character.
TEST(NoteLinkKey, ResolvesAgainstTheNotesFolder) {
  struct Case {
    const char* from;
    const char* target;
    bool wiki;
    std::string key;
  } cases[] = {
      {"notes/a.md", "b.md", false, "notes/b.md"},
      {"notes/a.md", "/top.md", false, "top.md"},
      {"notes/a.md", "../x/./y.md#part", false, "x/y.md"},
      {"a.md", "../../up.md", false, "../../up.md"},  // above the root: the text as it is
      {"notes/a.md", "#heading", false, "notes/a.md"},
      {"notes/a.md", "my%20note.md", false, "notes/my note.md"},
      {"notes/a.md", "%FF.md", false, "notes/\xEF\xBF\xBD.md"},
      {"notes/a.md", "my%20note", true, "my note.md"},
      {"notes/a.md", "//Projects/Plan", true, "Projects/Plan.md"},
      {"notes/a.md", "data.v2.csv", true, "data.v2.csv"},
      {"notes/a.md", ".hidden", true, ".hidden.md"},
      {"notes/a.md", "dir/", true, "dir/.md"},
      {"notes/a.md", "./b", true, "notes/b.md"},
      {"notes/a.md", "../c", true, "c.md"},
      {"notes/a.md", "#", true, "notes/a.md"},
  };
  for (const auto& c : cases) EXPECT_EQ(note_link_key(c.from, c.target, c.wiki), c.key) << c.from << " " << c.target;
}

}  // namespace
}  // namespace olva::core::pane
