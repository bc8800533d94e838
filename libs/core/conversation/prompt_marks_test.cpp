/*
 * Checks the browser tool detection with a table of prompts, and the attachment functions with
 * names that match the system's exactly or nearly.
 */
#include "core/conversation/prompt_marks.h"

#include <gtest/gtest.h>

namespace olva::core::conversation {
namespace {

namespace protocol = pane::protocol;

TEST(MentionsBrowserTools, ServerAndToolAsWords) {
  struct Case {
    std::string prompt;
    bool expected;
  };
  // The first prompt names a tool but not the server, and the fourth names the server but only a
  // longer word than a tool's name; both halves are needed for a yes.
  for (const auto& c : std::vector<Case>{
           {"use olva_open to look", false},
           {"Use OLVA-BROWSER and olva_context please", true},
           {"call mcp__olva_browser__olva_login now", true},
           {"olva-browser: olva_opened", false},
           {"olva_browser with (olva_machines)", true},
       })
    EXPECT_EQ(mentions_browser_tools(c.prompt), c.expected) << c.prompt;
}

TEST(ContextAttachments, CountedAndDroppedByExactName) {
  auto a = [](std::string name) { return protocol::Attachment{std::move(name), {}}; };
  // The second message counts 2 of its 3 attachments. The third also counts 2, since a small first
  // letter or a trailing space makes a name an ordinary one.
  EXPECT_EQ(user_attachment_counts({{a("Olva viewing context")},
                                    {a("x.txt"), a("y.png"), a("Olva command output")},
                                    {a("olva command output"), a("Olva command output ")},
                                    {}}),
            (std::vector<std::uint32_t>{0, 2, 2, 0}));
  std::vector<std::string> names{"a", "Olva command output", "b", "Olva viewing context"};
  drop_context_attachment_names(names);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  // The text item has no name and stays, so the kept link ends up at index 1.
  std::vector<protocol::ToolContent> items{protocol::tool_content::Text{"t"},
                                           protocol::tool_content::Link{"u", "Olva viewing context", {}, {}, {}},
                                           protocol::tool_content::Link{"u", "notes.md", {}, {}, {}}};
  drop_context_content(items);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(std::get<protocol::tool_content::Link>(items[1]).name, "notes.md");
}

}  // namespace
}  // namespace olva::core::conversation
