/*
 * Checks how option changes are detected and named, and how a prompt's attachments turn into a
 * user frame. The first test compares single options and then a whole list against one old list;
 * the second builds a frame and inspects its names and content.
 */
#include "core/conversation/option_change.h"

#include <gtest/gtest.h>

#include "core/conversation/user_frame.h"

namespace olva::core::conversation {
namespace {

namespace protocol = pane::protocol;

protocol::SessionOption option(std::string id, std::string name, std::string current) {
  protocol::SessionOption o;
  o.id = std::move(id);
  o.name = std::move(name);
  o.current = std::move(current);
  o.choices = {{"fast", "Fast", {}, {}, {}}, {"deep", "Deep thought", {}, {}, {}}};
  return o;
}

TEST(OptionChange, NamesTheValuesOnEachSide) {
  // The second "model" entry guards the first-match rule: compared against "Twin", a move to
  // "deep" would look like no change.
  std::vector<protocol::SessionOption> old = {option("model", "Model", "fast"), option("model", "Twin", "deep"),
                                              option("gone", "Gone", "fast")};
  EXPECT_EQ(option_change(old, option("model", "Model", "deep")), (OptionChange{"Model", "Fast", "Deep thought"}));
  // A new display name alone is not a change; just the current value counts.
  EXPECT_EQ(option_change(old, option("model", "Renamed", "fast")), std::nullopt);
  EXPECT_EQ(option_change(old, option("new", "New", "deep")), std::nullopt);
  // A value without a matching choice is shown as it is.
  EXPECT_EQ(option_change(old, option("model", "Model", "raw-value")), (OptionChange{"Model", "Fast", "raw-value"}));
  auto changes = collect_option_changes(old, {option("new", "N", "x"), option("model", "Model", "deep")});
  EXPECT_EQ(changes, (std::vector<OptionChange>{{"Model", "Fast", "Deep thought"}}));
}

TEST(UserFrame, LeavesOutTheProductsOwnContext) {
  auto text = [](std::string name) { return protocol::Attachment{std::move(name), protocol::attachment::Text{"t"}}; };
  auto file = [](std::string name) {
    return protocol::Attachment{std::move(name), protocol::attachment::File{"/tmp/x.bin", std::nullopt}};
  };
  // Two names are filtered out, one on a text and one on a file, so the kind does not matter. The
  // match is exact: the trailing space keeps the fourth entry, and the repeated "a.txt" stays
  // twice.
  std::vector<protocol::Attachment> attachments = {text("a.txt"), text("Olva viewing context"), file("Olva command output"),
                                                   text("Olva command output "), file("a.txt")};
  const auto user = std::get<protocol::frame::User>(user_frame_for_prompt("hi", attachments, std::nullopt));
  EXPECT_EQ(user.text, "hi");
  EXPECT_EQ(user.attachments, (std::vector<std::string>{"a.txt", "Olva command output ", "a.txt"}));
  ASSERT_EQ(user.content.size(), 3u);
  // Content follows the order of the kept attachments, with text becoming a Preview and a file a
  // Link.
  EXPECT_EQ(std::get<protocol::tool_content::Preview>(user.content[0]).name, "a.txt");
  EXPECT_EQ(std::get<protocol::tool_content::Preview>(user.content[1]).name, "Olva command output ");
  EXPECT_EQ(std::get<protocol::tool_content::Link>(user.content[2]).name, "a.txt");
  auto empty = std::get<protocol::frame::User>(user_frame_for_prompt("x", {}, std::nullopt));
  EXPECT_TRUE(empty.attachments.empty() && empty.content.empty());
}

}  // namespace
}  // namespace olva::core::conversation
