/*
 * Checks the pane kind table and the small helpers for paths, sample lists, adapter identities and
 * socket names, with literal inputs and expected results.
 */
#include <gtest/gtest.h>

#include "core/pane/channel/pane_helpers.h"

namespace olva::core::pane {
namespace {

TEST(PaneHelpers, KindCatalogue) {
  const char* names[] = {"new chat", "chat", "browser", "remote desktop", "machine", "files", "mirror", "terminal"};
  // `names` is indexed by the numeric value of the kind, while `PANE_KINDS` below is checked in
  // its own, different order; a reordered enum fails here.
  for (int v = 0; v < 8; ++v) EXPECT_EQ(pane_kind_name(protocol::PaneKind(v)), names[v]);
  std::vector<std::string_view> order;
  for (const auto& e : PANE_KINDS) order.push_back(e.name);
  EXPECT_EQ(order, (std::vector<std::string_view>{"new chat", "chat", "files", "terminal", "browser", "machine",
                                                   "remote desktop", "mirror"}));
  EXPECT_FALSE(pane_kind_program(protocol::PaneKind::new_chat));
  EXPECT_EQ(pane_kind_program(protocol::PaneKind::terminal), "shell");
  EXPECT_EQ(pane_kind_program(protocol::PaneKind::remote_desktop), "desktop");
  EXPECT_EQ(pane_kind_entry(protocol::PaneKind::machine).label, "Machine status");
}

TEST(PaneHelpers, RebaseSamplesAdaptersAndSocketNames) {
  EXPECT_EQ(rebase_path("notes/a.md", "notes", "archive/notes"), "archive/notes/a.md");
  EXPECT_EQ(rebase_path("notes", "notes", "x"), "x");
  // A shared prefix is not enough: the match must end at a path separator or at the end of the
  // path.
  EXPECT_EQ(rebase_path("notes2/a.md", "notes", "x"), std::nullopt);
  EXPECT_EQ(rebase_path("a/bc", "a/b", "x"), std::nullopt);

  std::vector<double> samples(59, 1.0);
  push_sample(samples, 2.0);
  EXPECT_EQ(samples.size(), 60u);
  EXPECT_EQ(samples.front(), 1.0);
  // Marks the oldest sample. The next push would make 61, so the marked one goes and a 1.0 is in
  // front again.
  samples[0] = 0.0;
  push_sample(samples, 3.0);
  EXPECT_EQ(samples.size(), 60u);
  EXPECT_EQ(samples.front(), 1.0) << "the oldest went";
  EXPECT_EQ(samples.back(), 3.0);

  AdapterIdentity bare{{"npx", "agent"}, std::nullopt};
  AdapterIdentity packaged{{"npx", "agent"}, AdapterPackage{"npm", "agent"}};
  EXPECT_TRUE(adapter_authorization_matches(packaged, bare));
  // The match depends on argument order: a package missing from the second identity is accepted,
  // one missing from the first is not.
  EXPECT_FALSE(adapter_authorization_matches(bare, packaged));
  EXPECT_TRUE(adapter_authorization_matches(packaged, packaged));
  EXPECT_FALSE(adapter_authorization_matches(AdapterIdentity{{"npx"}, std::nullopt}, bare));
  EXPECT_FALSE(adapter_authorization_matches(AdapterIdentity{{"npx", "agent"}, AdapterPackage{"npm", "other"}}, packaged));

  EXPECT_EQ(socket_names("a.sock\r\n  b.sock  \nc.txt\nd.sock"), (std::vector<std::string>{"a.sock", "b.sock", "d.sock"}));
  // A bare suffix counts as a name, and blank lines give none.
  EXPECT_EQ(socket_names(".sock\n\n"), (std::vector<std::string>{".sock"}));
}

}  // namespace
}  // namespace olva::core::pane
