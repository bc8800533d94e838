// Keystrokes, key contexts and their predicates, actions by name, and the keymap's resolution of
// typed keys in a context path.
#include <gtest/gtest.h>

#include "base/json/parse.h"
#include "ui/keymap.h"

namespace olva::ui {
namespace {

// AnyAction compares two held values with the action type's own ==, so each action struct here
// declares one, even those without fields.
struct Copy {
  static constexpr std::string_view kName = "editor::Copy";
  bool operator==(const Copy&) const = default;
};
struct Interrupt {
  static constexpr std::string_view kName = "terminal::Interrupt";
  bool operator==(const Interrupt&) const = default;
};
struct Save {
  static constexpr std::string_view kName = "workspace::Save";
  bool operator==(const Save&) const = default;
};
struct SaveAll {
  static constexpr std::string_view kName = "workspace::SaveAll";
  bool operator==(const SaveAll&) const = default;
};
struct ActivatePane {
  static constexpr std::string_view kName = "workspace::ActivatePane";
  int index = 0;
  bool operator==(const ActivatePane&) const = default;
  // Having this function makes ActionRegistry::add choose its from_json branch, so arguments reach
  // the type instead of being refused. An index that is missing or not an integer is an error; it
  // does not fall back to the field's default of 0.
  static base::Result<ActivatePane> from_json(const base::json::Value& v) {
    const auto* i = v.find("index");
    if (!i || !i->is_integer()) return std::unexpected(base::Error(base::ErrorKind::invalid_input, "no index"));
    return ActivatePane{static_cast<int>(i->as_i64())};
  }
};
/// Carries what only code can make.
struct InsertImage {
  // The type can be default-constructed, so add() still gives it a builder. The refusal in the
  // Actions test therefore has to come from kNotFromJson.
  static constexpr std::string_view kName = "editor::InsertImage";
  static constexpr bool kNotFromJson = true;
  const void* bytes = nullptr;
  bool operator==(const InsertImage&) const = default;
};

// Builds a context path, root first, so a context's position in the list is the depth predicates
// see. Each parse result is dereferenced unchecked, so the strings passed in must be valid
// contexts.
std::vector<KeyContext> path(std::initializer_list<const char*> contexts) {
  std::vector<KeyContext> out;
  for (const char* c : contexts) out.push_back(*KeyContext::parse(c));
  return out;
}

TEST(Keystrokes, ReadBothSeparatorsAndTheSecondaryModifier) {
  struct Row {
    const char* text;
    // What to_string() gives back: lower case, joined by "-" whichever separator was typed, and
    // with "secondary" already turned into the platform modifier.
    const char* canonical;
    Modifiers modifiers;
  } rows[] = {
      {"ctrl-c", "ctrl-c", {.control = true}},
      {"ctrl+c", "ctrl-c", {.control = true}},
      {"Ctrl+Shift+K", "ctrl-shift-k", {.control = true, .shift = true}},
      {"secondary-p", "super-p", {.platform = true}},
      {"alt--", "alt--", {.alt = true}},
      {"ctrl-+", "ctrl-+", {.control = true}},
      {"-", "-", {}},
      {"shift-enter", "shift-enter", {.shift = true}},
  };
  for (const Row& r : rows) {
    auto k = Keystroke::parse(r.text);
    ASSERT_TRUE(k) << r.text << ": " << k.error().message;
    EXPECT_EQ(k->to_string(), r.canonical) << r.text;
    EXPECT_EQ(k->modifiers, r.modifiers) << r.text;
  }
  EXPECT_EQ(Keystroke::parse("ctrl-shift-k")->display_text(), "Ctrl+Shift+K");
  EXPECT_EQ(Keystroke::parse("secondary-enter")->display_text(), "Win+Enter");
  // A key has typed text alone or with shift, which changes it from "a" to "A". With ctrl held it
  // types nothing, so key_char stays empty.
  EXPECT_EQ(Keystroke::parse("a")->key_char, "a");
  EXPECT_EQ(Keystroke::parse("shift-a")->key_char, "A");
  EXPECT_FALSE(Keystroke::parse("ctrl-a")->key_char);
  // A separator with nothing after it names no key, while "ctrl-+" and "alt--" above parse because
  // their last character follows a separator and is itself the key.
  for (const char* bad : {"", "hyper-a", "ctrl-", "ctrl+"}) EXPECT_FALSE(Keystroke::parse(bad)) << bad;
  // The doubled space must not produce an empty third keystroke, and the two parts may use
  // different separators.
  auto chord = parse_keystrokes("ctrl-k  ctrl+s");
  ASSERT_TRUE(chord);
  EXPECT_EQ(chord->size(), 2u);
}

TEST(KeyContexts, PredicatesHoldAtADepthOfThePath) {
  // Workspace is depth 0, Pane 1 and Editor 2. "Editor" fails at depth 1 because a plain
  // identifier tests that one context, whereas "Workspace > Editor" holds at 2 by also looking
  // further up.
  auto p = path({"Workspace", "Pane", "Editor mode=full"});
  struct Row {
    const char* predicate;
    std::size_t depth;
    bool holds;
  } rows[] = {
      {"Editor", 2, true},
      {"Editor", 1, false},
      {"mode == full", 2, true},
      {"mode != full", 2, false},
      {"mode == single", 2, false},
      {"Editor && !Terminal", 2, true},
      {"Pane || Editor", 1, true},
      {"!(Pane || Editor)", 0, true},
      {"Workspace > Editor", 2, true},
      {"Pane > Workspace", 0, false},
      {"Workspace > Pane > Editor", 2, true},
  };
  for (const Row& r : rows) {
    auto pred = KeyBindingPredicate::parse(r.predicate);
    ASSERT_TRUE(pred) << r.predicate << ": " << pred.error().message;
    EXPECT_EQ(pred->eval(p, r.depth), r.holds) << r.predicate << " at " << r.depth;
  }
  // An empty predicate, a missing operand, an unclosed parenthesis, a missing value and a leftover
  // parenthesis must each be reported as an error.
  for (const char* bad : {"", "Editor &&", "(Editor", "mode ==", "Editor )"})
    EXPECT_FALSE(KeyBindingPredicate::parse(bad)) << bad;
}

TEST(Actions, BuiltByNameAndRefusedFromJsonWhenOnlyCodeMakesThem) {
  ActionRegistry r;
  r.add<Copy>();
  r.add<ActivatePane>();
  r.add<InsertImage>();
  EXPECT_EQ(r.build("editor::Copy")->name(), "editor::Copy");
  auto args = base::json::parse(R"({"index": 3})");
  auto pane = r.build("workspace::ActivatePane", &*args);
  ASSERT_TRUE(pane);
  EXPECT_EQ(*pane, AnyAction(ActivatePane{3}));
  // Same type, so the stored comparison decides and the differing index makes them unequal. Copy
  // and Save below differ already in type, before their values are looked at.
  EXPECT_FALSE(*pane == AnyAction(ActivatePane{4}));
  EXPECT_FALSE(AnyAction(Copy{}) == AnyAction(Save{}));

  auto refused = r.build("editor::InsertImage");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the action editor::InsertImage cannot be built from JSON");
  EXPECT_EQ(r.build("editor::Nothing").error().message, "no action is named editor::Nothing");
  EXPECT_FALSE(r.build("editor::Copy", &*args));  // takes no arguments
}

TEST(Keymap, ResolvesTypedKeysInAContextPath) {
  Keymap km;
  ASSERT_TRUE(km.bind("ctrl-c", Copy{}, "Root && !Terminal"));
  ASSERT_TRUE(km.bind("ctrl-c", Interrupt{}, "Terminal"));
  ASSERT_TRUE(km.bind("ctrl+s", Save{}));
  ASSERT_TRUE(km.bind("ctrl-k s", SaveAll{}, "Workspace"));
  // Makes nine bindings, for the digits 1 to 9, which is why alt-7 yields ActivatePane{7} and
  // alt-0 yields nothing in the table below.
  ASSERT_TRUE(km.bind_range("alt-1..9", [](int n) { return AnyAction(ActivatePane{n}); }, "Workspace"));

  // In the terminal path the Copy predicate still holds at depth 0, where the context is Root, but
  // Interrupt holds at depth 2 and wins. The bare path has no Root, so ctrl-c finds nothing there.
  auto editor = path({"Root", "Workspace", "Editor"});
  auto terminal = path({"Root", "Workspace", "Terminal"});
  auto bare = path({"Other"});
  struct Row {
    const char* keys;
    const std::vector<KeyContext>* where;
    std::optional<AnyAction> action;
    bool pending;
  } rows[] = {
      {"ctrl-c", &editor, Copy{}, false},
      {"ctrl-c", &terminal, Interrupt{}, false},  // the deeper binding wins
      {"ctrl-c", &bare, std::nullopt, false},
      {"ctrl-s", &bare, Save{}, false},
      {"ctrl-k", &editor, std::nullopt, true},
      {"ctrl-k s", &editor, SaveAll{}, false},
      {"ctrl-k", &bare, std::nullopt, false},  // the chord's context is not here
      {"alt-7", &terminal, ActivatePane{7}, false},
      {"alt-0", &terminal, std::nullopt, false},
  };
  for (const Row& r : rows) {
    auto m = km.match(*parse_keystrokes(r.keys), *r.where);
    EXPECT_EQ(m.action, r.action) << r.keys;
    EXPECT_EQ(m.pending, r.pending) << r.keys;
  }
}

TEST(Keymap, LaterBindingsWinAndKeyHintsSkipKeysTakenElsewhere) {
  Keymap km;
  ASSERT_TRUE(km.bind("ctrl-c", Copy{}, "Editor"));
  ASSERT_TRUE(km.bind("ctrl-insert", Copy{}, "Editor"));
  ASSERT_TRUE(km.bind("ctrl-c", Interrupt{}, "Terminal"));
  ASSERT_TRUE(km.bind("ctrl-s", Save{}));
  ASSERT_TRUE(km.bind("secondary-s", Save{}));  // added later: the hint shows it

  auto editor = path({"Editor"});
  auto terminal_in_editor = path({"Editor", "Terminal"});
  // Both Copy bindings apply at depth 0 here, so the one added last gives the hint.
  EXPECT_EQ(km.binding_for_action(Copy{}, editor)->keystrokes[0].to_string(), "ctrl-insert");
  // Interrupt holds at depth 1 and Copy at depth 0, so ctrl-c no longer runs Copy in this path and
  // is left out of its list.
  auto copies = km.bindings_for_action(Copy{}, terminal_in_editor);
  ASSERT_EQ(copies.size(), 1u);  // ctrl-c interrupts there
  EXPECT_EQ(copies[0]->keystrokes[0].to_string(), "ctrl-insert");
  EXPECT_EQ(km.binding_for_action(Save{}, editor)->keystrokes[0].to_string(), "super-s");
  EXPECT_EQ(km.binding_for_action(SaveAll{}, editor), nullptr);
}

TEST(Keymap, ReadsBindingsByActionName) {
  ActionRegistry r;
  r.add<Save>();
  r.add<ActivatePane>();
  r.add<InsertImage>();
  Keymap km;
  // Covers both value forms: a bare action name, and an array of the name followed by its
  // arguments.
  auto json = base::json::parse(R"({"ctrl-s": "workspace::Save", "ctrl+2": ["workspace::ActivatePane", {"index": 2}]})");
  ASSERT_TRUE(km.bind_json(r, *json, "Workspace"));
  auto ws = path({"Workspace"});
  EXPECT_EQ(km.match(*parse_keystrokes("ctrl-2"), ws).action, AnyAction(ActivatePane{2}));
  EXPECT_EQ(km.match(*parse_keystrokes("ctrl-s"), ws).action, AnyAction(Save{}));

  auto refused = base::json::parse(R"({"ctrl-v": "editor::InsertImage"})");
  auto res = km.bind_json(r, *refused);
  ASSERT_FALSE(res);
  // The registry's error comes through bind_json with its text unchanged, so a keymap's reader
  // learns which action was refused.
  EXPECT_EQ(res.error().message, "the action editor::InsertImage cannot be built from JSON");
}

}  // namespace
}  // namespace olva::ui
