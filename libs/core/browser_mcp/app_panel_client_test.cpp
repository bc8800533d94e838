/*
 * Pins the JSON an app panel is answered with, the text of a submission, and the route from the
 * browser_open tool to the installed pane opener. The first two tests call plain functions on data
 * built in memory. The last runs the dispatcher on a runtime with a fake opener, which is
 * process-wide state and has to be taken out again.
 */
#include "core/browser_mcp/app_panel_client.h"

#include <gtest/gtest.h>

#include "base/json/parse.h"
#include "base/json/write.h"
#include "core/browser_mcp/dispatch.h"

namespace olva::core::browser_mcp {
namespace {

namespace json = base::json;
namespace proto = core::pane::protocol;

proto::AppPanel panel_with(std::uint64_t first, std::uint64_t last) {
  proto::AppPanel panel{"doc", "Title", "<p>x</p>", std::nullopt, R"({"b":1,"a":2})", {}};
  // A first sequence of 0 means no events, because the `s &&` test stops the loop at once;
  // panel_with(5, 20) adds the 16 events 5 to 20.
  for (std::uint64_t s = first; s && s <= last; ++s) panel.events.push_back({s, "id" + std::to_string(s), "go", "{}"});
  return panel;
}

std::string summary(const json::Value& answer) {
  return json::write(*answer.find("cursor")) + " " + json::write(*answer.find("missedEvents")) + " " +
         std::to_string(answer.find("events")->as_array().size());
}

TEST(PanelReadAnswer, CursorMissedEventsAndTheEventsAfter) {
  EXPECT_EQ(summary(panel_read_answer(panel_with(1, 3), 0)), "3 false 3");
  // After 2 the next event would be 3, but the oldest one held is 5, so 3 and 4 count as missed
  // and 5 to 20 are returned.
  EXPECT_EQ(summary(panel_read_answer(panel_with(5, 20), 2)), "20 true 16");
  EXPECT_EQ(summary(panel_read_answer(panel_with(5, 20), 20)), "20 false 0");
  EXPECT_EQ(summary(panel_read_answer(panel_with(0, 0), 0)), "0 false 0");
  // The largest 64-bit cursor would wrap to 0 in an `after + 1` comparison and wrongly report a
  // gap.
  EXPECT_EQ(summary(panel_read_answer(panel_with(5, 20), std::numeric_limits<std::uint64_t>::max())), "20 false 0");
  auto answer = panel_read_answer(panel_with(1, 1), 0);
  EXPECT_EQ(json::write(answer),
            R"({"document":"doc","title":"Title","values":{"b":1,"a":2},"cursor":1,"missedEvents":false,)"
            R"("events":[{"sequence":1,"id":"id1","action":"go","values":{}}]})");
  auto broken = panel_with(0, 0);
  broken.values = "nope";
  EXPECT_TRUE(panel_read_answer(broken, 0).find("values")->is_null());
}

TEST(MakeSubmissionText, WritesTheSubmissionWithAFreshIdWhenNoneIsGiven) {
  EXPECT_EQ(*make_submission_text("d", "submit", R"({"x":1})", "s1"),
            R"({"document":"d","id":"s1","action":"submit","values":{"x":1}})");
  auto a = json::parse(*make_submission_text("d", "go", "{}", std::nullopt));
  auto b = json::parse(*make_submission_text("d", "go", "{}", std::nullopt));
  std::string id = a->find("id")->as_string();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(id, b->find("id")->as_string());
  EXPECT_TRUE(make_submission_text("d", "go", "[]", std::nullopt).error().message.starts_with(
      "App values must be a JSON object: "));
}

TEST(ContentPane, BrowserOpenGoesThroughTheInstalledOpener) {
  std::vector<std::string> asked;
  set_content_pane_opener([&](std::string source, std::string address) -> base::async::Task<base::Result<std::string>> {
    asked.push_back(source + " " + address);
    co_return std::string("content-7");
  });
  base::async::Runtime runtime(1);
  auto opened = runtime.block_on(
      dispatch_app_control_tool(*json::parse(R"({"url":"localhost:3000"})"), "browser_open", "pane-1"));
  // The opener refers to the local `asked`, so it is removed before ASSERT_TRUE, which leaves the
  // test at once on failure.
  set_content_pane_opener(nullptr);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->find("content")->as_array().front().find("text")->as_string(),
            R"({"pane":"content-7","message":"Opened. List tabs to find its mounted renderer."})");
  EXPECT_EQ(asked, std::vector<std::string>{"pane-1 http://localhost:3000"});
}

}  // namespace
}  // namespace olva::core::browser_mcp
