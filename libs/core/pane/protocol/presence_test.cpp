/*
 * Checks the label and initials that build_presence_entry forms for people and agents, and the
 * order that sort_presence_entries gives. The cases run through one table, so a new rule needs
 * just a new row.
 */
#include <gtest/gtest.h>

#include "core/pane/protocol/presence.h"

namespace olva::core::pane::protocol {
namespace {

// Only the name varies; the id is fixed, and person_id and picture are absent.
PresenceActor person(std::string name) { return presence_actor::Person{{"i", std::move(name), std::nullopt, std::nullopt}}; }

TEST(Presence, LabelsAndInitials) {
  // The same activity on two targets: editing reads as "typing" in a chat and as "editing" in a
  // file.
  PresenceFocus chat{presence_target::Chat{"c"}, PresenceActivity::editing};
  PresenceFocus file{presence_target::File{"/a", 3}, PresenceActivity::editing};
  // Labels keep the name's spaces as given, while initials skip them. "(!) -- 42x" gives just "4"
  // because its first word has no letter or digit.
  struct Case {
    PresenceActor actor;
    PresenceFocus focus;
    std::string label, initials;
  } cases[] = {
      {person("Ann Lee"), chat, "Ann Lee typing", "AL"},
      {person("Ann"), file, "Ann editing", "A"},
      {person("  jean-luc  de   la \xc3\x89toile "), {presence_target::File{"/a", std::nullopt}, PresenceActivity::viewing},
       "  jean-luc  de   la \xc3\x89toile  viewing", "j\xc3\x89"},
      {person("(!) -- 42x"), {presence_target::Browser{"p", "r"}, PresenceActivity::reading}, "(!) -- 42x reading", "4"},
      {person("?!"), chat, "?! typing", "?"},
      {presence_actor::Agent{"s", "Claude", ""}, chat, "Claude typing", ""},
      {presence_actor::Agent{"s", "Claude", "Fix tests"}, {presence_target::Browser{"p", "r"}, PresenceActivity::using_},
       "Claude: Fix tests using browser", ""},
      {presence_actor::Agent{"s", "Claude", "t"}, {presence_target::File{"/a", 1}, PresenceActivity::searching}, "Claude: t searching", ""},
  };
  for (auto& c : cases) {
    PresenceEntry e = build_presence_entry("k", c.actor, c.focus);
    EXPECT_EQ(e.label, c.label);
    EXPECT_EQ(e.initials, c.initials) << c.label;
    EXPECT_EQ(e.id, "k");
    // The builder leaves path unset even when the target is a file.
    EXPECT_FALSE(e.path);
  }
}

TEST(Presence, EntriesSortByIdBytewise) {
  std::vector<PresenceEntry> v;
  for (std::string id : {"b", "ab", "a", "B"}) v.push_back(build_presence_entry(id, person("x"), {presence_target::Chat{"c"}, PresenceActivity::viewing}));
  sort_presence_entries(v);
  std::vector<std::string> ids;
  for (const auto& e : v) ids.push_back(e.id);
  // Upper case sorts first, as "B" is byte 0x42 and "a" is 0x61.
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "a", "ab", "b"}));
}

}  // namespace
}  // namespace olva::core::pane::protocol
