/*
 * Checks the path rules on small hand-made listings and on a client that was never linked. The
 * cases lean on near misses, such as names that merely begin with the same text, because those
 * separate whole-segment matching from plain prefix matching.
 */
#include <gtest/gtest.h>

#include "core/pane/client/path_bookkeeping.h"
#include "core/pane/protocol/request_lines.h"

namespace olva::core::pane {
namespace {

namespace proto = protocol;

TEST(PathBookkeepingTest, PathsFollowRenamesAndDeletesByWholeSegments) {
  using P = std::optional<std::string>;
  struct Case {
    P path;
    P renamed;    // through a/b -> a/x
    P remaining;  // after deleting a/b
  };
  // "a/bc" begins with the text "a/b" but is a sibling, and "a" is the parent, so neither may
  // change.
  std::vector<Case> cases = {
      {"a/b/c", "a/x/c", std::nullopt},
      {"a/b", "a/x", std::nullopt},
      {"a/bc", "a/bc", "a/bc"},
      {"a", "a", "a"},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rebase_optional_path(c.path, "a/b", "a/x"), c.renamed) << c.path.value_or("none");
    EXPECT_EQ(forget_path_inside(c.path, "a/b"), c.remaining) << c.path.value_or("none");
  }
}

proto::FileEntry entry(std::string path, bool expanded) {
  proto::FileEntry e;
  e.path = std::move(path);
  e.expanded = expanded;
  return e;
}

TEST(PathBookkeepingTest, ExpandedFoldersAreAskedForAgainUnderTheirNewNames) {
  proto::FilesState listing;
  listing.root = "r";
  // "r/oldish" guards the same segment rule in a listing, and the collapsed "r/file" must be left
  // out of the request.
  listing.entries = {entry("r/old", true), entry("r/old/x", true), entry("r/file", false), entry("r/other", true),
                     entry("r/oldish", true)};
  auto request = restore_expanded_after_rename(&listing, "r/old", "r/new");
  ASSERT_TRUE(request);
  // The expected text also fixes the order: expanded folders appear in listing order.
  EXPECT_EQ(proto::write_request_line(*request).value(),
            R"({"type":"files_at","root":"r","request":{"type":"browse_files","expanded":["r/new","r/new/x","r/other","r/oldish"]}})" "\n");
  // No expanded folder at or under the renamed one: nothing to ask, whatever else is expanded.
  EXPECT_FALSE(restore_expanded_after_rename(&listing, "r/file", "r/f2"));
  EXPECT_FALSE(restore_expanded_after_rename(nullptr, "r/old", "r/new"));
}

TEST(PathBookkeepingTest, OnlyThisVeryBuildIsTheSameBuild) {
  auto greeting = [](std::string v) { return std::optional<proto::PaneGreeting>(proto::PaneGreeting{std::move(v)}); };
  // This literal has to equal base::kVersion, so it changes together with the version. The next
  // two are one character shorter and longer, which a prefix comparison would accept.
  EXPECT_TRUE(is_same_build(greeting("0.1.124")));
  EXPECT_FALSE(is_same_build(greeting("0.1.12")));
  EXPECT_FALSE(is_same_build(greeting("0.1.1245")));
  EXPECT_FALSE(is_same_build(std::nullopt));
}

TEST(PathBookkeepingTest, ANotLinkedClientHasNoListingRootAndPostsNoNotice) {
  PaneClient client("p", "/nowhere.sock");
  EXPECT_EQ(listing_root_or(std::nullopt, client), std::nullopt);
  EXPECT_EQ(listing_root_or("/given", client), "/given");
  // A listing is passed, so its absence cannot be what stops the notice.
  proto::FilesState listing;
  auto [posted, number] = post_folder_notice(&listing, "/x", client, 7);
  EXPECT_FALSE(posted);
  EXPECT_EQ(number, 7u);
}

}  // namespace
}  // namespace olva::core::pane
