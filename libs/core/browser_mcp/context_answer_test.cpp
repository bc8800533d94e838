/*
 * Checks which keys the context answer has and in what order, how zoom changes the visible panes,
 * and how the local answers use the installed lookups. Most cases pass hand-built values straight
 * to the builders and compare the written JSON or the list of keys. The last test installs fake
 * lookups, which are process-wide, so it clears them at its start and again at its end.
 */
#include "core/browser_mcp/context_answer.h"

#include <gtest/gtest.h>

#include "base/json/write.h"

namespace olva::core::browser_mcp {
namespace {

namespace json = base::json;

client::OrgSummary org(std::string id, std::optional<std::string> slug = std::nullopt) {
  return client::OrgSummary{std::move(id), std::nullopt, "AB", "Acme", std::move(slug), false, true};
}

// Joins the keys in the order the object holds them, with a space after each, which is why the
// expected strings end in a space.
std::string keys(const json::Value& answer) {
  std::string out;
  for (const auto& m : answer.as_object().members()) out += m.key + " ";
  return out;
}

// Places the pane in the right half, so the zoom test can tell a stretched rectangle from an
// untouched one.
wexel::PaneRect rect(std::string pane) {
  wexel::PaneRect r;
  r.pane_id = std::move(pane);
  r.x = 0.5;
  r.w = 0.5;
  return r;
}

TEST(ContextAnswer, KeysFollowTheInputs) {
  auto error = build_context_answer("p1", std::nullopt, std::string("This machine's own sign-in: not signed in"),
                                    OrganizationQuestion{"q"});
  EXPECT_EQ(json::write(error),
            R"({"conversation_pane":"p1","viewing":null,"account_error":"This machine's own sign-in: not signed in"})");
  std::vector<client::OrgSummary> two{org("o1"), org("o2", "two")};
  // The id o9 is in neither entry, so `organization` is present but null, and no question is
  // added.
  auto unknown = build_context_answer("p1", std::nullopt, two, std::string("o9"));
  EXPECT_EQ(keys(unknown), "conversation_pane viewing organizations organization ");
  EXPECT_TRUE(unknown.find("organization")->is_null());
  // An organization without a slug still writes the key, as null.
  EXPECT_EQ(json::write(*unknown.find("organizations")->as_array().front().find("slug")), "null");

  Viewer viewer{"o2", ViewerState{}, "work"};
  // The selected and the chosen organization are both o1, so selected_organization is left out.
  auto same = build_context_answer("p1", Viewer{"o1", {}, std::nullopt}, two, std::string("o1"));
  EXPECT_EQ(keys(same), "connection conversation_pane selected_pane viewing organizations organization ");
  // With a question instead of a choice, the viewer's selection o2 is added so the person can be
  // asked with it in view.
  auto asked = build_context_answer("p1", viewer, two, OrganizationQuestion{"Which organization?"});
  EXPECT_EQ(keys(asked),
            "connection conversation_pane selected_pane viewing organizations organization organization_question "
            "selected_organization ");
  EXPECT_EQ(asked.find("selected_organization")->find("id")->as_string(), "o2");
  // "work" is the viewer's connection. Its state has none, so the `connection` inside `viewing` is
  // null in the next check.
  EXPECT_EQ(asked.find("connection")->as_string(), "work");
  EXPECT_EQ(json::write(*asked.find("viewing")),
            R"({"connection":null,"selected_pane":null,"visible_panes":[],"open_files":[]})");
}

TEST(ContextAnswer, VisiblePanesAndTheirFiles) {
  wexel::Layout layout;
  layout.panes = {rect("a"), rect("b"), rect("c")};
  ViewerState state;
  state.layout = layout;
  // Pane z is not in the layout, so its file is dropped. The files of c and a remain in this
  // order, not in the order of the panes, so c comes first.
  state.open_files = {{"c", "x.md", "/x.md", "local", "s", "S", "T"}, {"z", "y.md", "/y.md", "local", "s", "S", "T"},
                      {"a", "w.md", "/w.md", "local", "s", "S", "T"}};
  auto viewing = build_viewing(state);
  EXPECT_EQ(json::write(*viewing.find("visible_panes")), R"(["a","b","c"])");
  EXPECT_EQ(viewing.find("open_files")->as_array().size(), 2u);
  EXPECT_EQ(viewing.find("open_files")->as_array().front().find("pane_id")->as_string(), "c");

  layout.zoomed = true;
  // No pane has this id, so the first one, a, stands for the whole tab.
  layout.focused_pane = "nowhere";
  auto zoomed = visible_pane_rects(layout);
  ASSERT_EQ(zoomed.size(), 1u);
  EXPECT_EQ(zoomed.front().pane_id, "a");
  EXPECT_EQ(zoomed.front().x, 0);
  EXPECT_EQ(zoomed.front().w, 1);
  layout.focused_pane = "b";
  EXPECT_EQ(visible_pane_rects(layout).front().pane_id, "b");
  // Zoomed with no panes has to give an empty list; taking the first pane as the fallback would
  // read an empty vector.
  layout.panes.clear();
  EXPECT_TRUE(visible_pane_rects(layout).empty());
}

TEST(ContextAnswer, MachinesAnswerCarriesNoCredentials) {
  MachineSummary m{"m1", "web", "10.0.0.2", 22, {}, std::nullopt, "v1", std::nullopt, true};
  // The whole text is compared, so a field newly written for a machine fails this test until
  // someone decides that it may be shown.
  EXPECT_EQ(json::write(machines_answer({m}, 0)),
            R"({"machines":[{"id":"m1","name":"web","host":"10.0.0.2","port":22,"accounts":[],"brought":null,)"
            R"("vault":"v1","host_key":null,"sealable":true}],"unreadable":0})");
}

TEST(ContextAnswer, LocalAnswersUseTheInstalledLookups) {
  base::async::Runtime runtime(2);
  set_account_lookups({});
  // Both lookups fail here, yet just the account error shows, since the answer ends before the
  // machine's organization is considered.
  EXPECT_EQ(json::write(runtime.block_on(local_context_answer("p1"))),
            R"({"conversation_pane":"p1","viewing":null,"account_error":"This machine's own sign-in: not signed in"})");
  EXPECT_EQ(runtime.block_on(local_machines_answer("acme")).error().message, "This machine's own sign-in: not signed in");

  AccountLookups lookups;
  lookups.organizations = []() -> base::async::Task<base::Result<std::vector<client::OrgSummary>>> {
    co_return std::vector<client::OrgSummary>{org("o1")};
  };
  // This failure should arrive word for word as the question, without the sign-in prefix.
  lookups.machine_organization = []() -> base::async::Task<base::Result<std::string>> {
    co_return base::fail(base::ErrorKind::not_found, "This machine is in none of your organizations");
  };
  // The fake returns the requested organization as the machine's id, so finding "acme" there shows
  // that the argument reached the lookup.
  lookups.machines = [](std::string slug)
      -> base::async::Task<base::Result<std::pair<std::vector<MachineSummary>, std::uint32_t>>> {
    co_return std::pair{std::vector<MachineSummary>{{slug, "web", "h", 2222, {"root"}, "x", "v", "key", false}}, 3u};
  };
  set_account_lookups(lookups);
  auto answer = runtime.block_on(local_context_answer("p1"));
  EXPECT_EQ(answer.find("organization_question")->as_string(), "This machine is in none of your organizations");
  EXPECT_EQ(answer.find("organizations")->as_array().size(), 1u);
  auto machines = runtime.block_on(local_machines_answer("acme"));
  EXPECT_EQ(machines->find("unreadable")->as_u64(), 3u);
  EXPECT_EQ(machines->find("machines")->as_array().front().find("id")->as_string(), "acme");
  // Clears the lookups so that tests run later in this process do not see the fakes.
  set_account_lookups({});
}

}  // namespace
}  // namespace olva::core::browser_mcp
