#pragma once
// Keystrokes, key contexts, actions and the keymap that turns typed keys into actions.
//
// A keystroke is written "ctrl-shift-k" or "ctrl+shift+k"; a binding may be a chord of several
// ("ctrl-k ctrl-s") and may stand for nine with a digit range ("alt-1..9"). "secondary" is the
// platform's command modifier: Super here on Linux. Each element may name a key context
// ("Editor mode=full"); a binding applies where its predicate ("Root && !Terminal",
// "Workspace > Editor") holds at some depth of the focused element's context path, and the
// deepest such binding wins, the one added last among equals.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "base/json/value.h"
#include "base/result.h"

namespace olva::ui {

struct Modifiers {
  bool control = false;
  bool alt = false;
  bool shift = false;
  bool platform = false;  // Super
  bool function = false;
  /// The platform's command modifier ("secondary" in bindings): Super on Linux.
  bool secondary() const { return platform; }
  bool any() const { return control || alt || shift || platform || function; }
  friend bool operator==(const Modifiers&, const Modifiers&) = default;
};

/// One key with its modifiers. `key` is the key's name ("a", "enter", "f5", "-"); `key_char`
/// is the text it types, when it types any.
struct Keystroke {
  Modifiers modifiers;
  std::string key;
  std::optional<std::string> key_char;

  /// Reads "ctrl-c", "ctrl+c", "secondary-shift-p", "alt--" (the minus key).
  static base::Result<Keystroke> parse(std::string_view text);
  /// "ctrl-shift-k": modifiers in a fixed order, joined by "-".
  std::string to_string() const;
  /// As a key hint shows it: "Ctrl+Shift+K", "Win+Enter".
  std::string display_text() const;
  /// Same key and modifiers (what it types does not matter).
  bool matches(const Keystroke& other) const { return modifiers == other.modifiers && key == other.key; }
  friend bool operator==(const Keystroke& a, const Keystroke& b) { return a.matches(b); }
};

/// Reads space-separated keystrokes ("ctrl-k ctrl-s").
base::Result<std::vector<Keystroke>> parse_keystrokes(std::string_view text);

/// The context one element gives its descendants' key bindings: identifiers and key=value pairs.
class KeyContext {
 public:
  KeyContext() = default;
  /// Reads "Editor mode=full".
  static base::Result<KeyContext> parse(std::string_view text);
  void add(std::string id) { entries_.push_back({std::move(id), std::nullopt}); }
  void set(std::string key, std::string value) { entries_.push_back({std::move(key), std::move(value)}); }
  bool contains(std::string_view id) const;
  std::optional<std::string_view> value(std::string_view key) const;
  bool empty() const { return entries_.empty(); }
  std::string to_string() const;

 private:
  struct Entry {
    std::string key;
    std::optional<std::string> value;
  };
  std::vector<Entry> entries_;
};

/// Where a binding applies. Identifiers and `key == value` test one context; `!`, `&&`, `||` and
/// parentheses combine; `A > B` holds where B holds and A holds further up.
class KeyBindingPredicate {
 public:
  static base::Result<KeyBindingPredicate> parse(std::string_view text);
  /// Whether it holds at the last context of `path` (root first).
  bool eval(const std::vector<KeyContext>& path, std::size_t depth) const;
  struct Node;

 private:
  std::shared_ptr<const Node> root_;
};

// --- actions ---

/// An action value of any registered type. Actions are plain structs with a registered name:
///
///   struct Copy { static constexpr std::string_view kName = "editor::Copy"; bool operator==(const Copy&) const = default; };
///
/// A type may read arguments with `static base::Result<A> from_json(const base::json::Value&)`;
/// one that sets `static constexpr bool kNotFromJson = true` can only be made in code.
class AnyAction {
 public:
  AnyAction() = default;
  template <class A>
    requires requires { A::kName; }
  AnyAction(A action)  // NOLINT(google-explicit-constructor): any action converts
      : value_(std::make_shared<const A>(std::move(action))),
        type_(typeid(A)),
        name_(A::kName),
        equal_([](const void* a, const void* b) { return *static_cast<const A*>(a) == *static_cast<const A*>(b); }) {}

  std::string_view name() const { return name_; }
  std::type_index type() const { return type_; }
  bool empty() const { return !value_; }
  template <class A>
  const A* as() const {
    return type_ == std::type_index(typeid(A)) ? static_cast<const A*>(value_.get()) : nullptr;
  }
  friend bool operator==(const AnyAction& a, const AnyAction& b) {
    if (a.type_ != b.type_) return false;
    if (!a.value_ || !b.value_) return a.value_ == b.value_;
    return a.equal_(a.value_.get(), b.value_.get());
  }

 private:
  std::shared_ptr<const void> value_;
  std::type_index type_ = typeid(void);
  std::string_view name_;
  bool (*equal_)(const void*, const void*) = nullptr;
};

/// Actions by their registered names, for keymaps, menus and the command palette.
class ActionRegistry {
 public:
  template <class A>
  void add() {
    Entry e;
    e.type = typeid(A);
    if constexpr (requires { A::kNotFromJson; }) {
      e.from_json_refused = A::kNotFromJson;
    }
    if constexpr (requires(const base::json::Value& v) { A::from_json(v); }) {
      e.build = [](const base::json::Value* args) -> base::Result<AnyAction> {
        static const base::json::Value null_value;
        auto a = A::from_json(args ? *args : null_value);
        if (!a) return std::unexpected(a.error());
        return AnyAction(std::move(*a));
      };
    } else if constexpr (std::is_default_constructible_v<A>) {
      e.build = [](const base::json::Value* args) -> base::Result<AnyAction> {
        if (args && !args->is_null())
          return std::unexpected(base::Error(base::ErrorKind::invalid_input,
                                             "the action " + std::string(A::kName) + " takes no arguments"));
        return AnyAction(A{});
      };
    }
    entries_[std::string(A::kName)] = std::move(e);
  }
  bool contains(std::string_view name) const { return entries_.contains(std::string(name)); }
  /// The action named `name` built from its JSON arguments (none: its default). Refused for
  /// unknown names and for actions that are only made in code.
  base::Result<AnyAction> build(std::string_view name, const base::json::Value* args = nullptr) const;
  std::vector<std::string> names() const;

 private:
  struct Entry {
    std::type_index type = typeid(void);
    bool from_json_refused = false;
    std::function<base::Result<AnyAction>(const base::json::Value*)> build;
  };
  std::unordered_map<std::string, Entry> entries_;
};

// --- the keymap ---

struct KeyBinding {
  std::vector<Keystroke> keystrokes;
  AnyAction action;
  std::optional<KeyBindingPredicate> predicate;  // none: everywhere
  std::string context;                           // the predicate as written
};

/// What typed keys come to in a context path.
struct KeyMatch {
  /// The action of the best binding the keys complete, if any.
  std::optional<AnyAction> action;
  /// Some binding starts with these keys and wants more.
  bool pending = false;
};

class Keymap {
 public:
  /// Binds `keystrokes` ("ctrl-k ctrl-s", "ctrl+c") to `action` where `context` holds (empty:
  /// everywhere).
  base::Result<void> bind(std::string_view keystrokes, AnyAction action, std::string_view context = {});
  /// Binds a digit range ("alt-1..9"): each digit n to `make(n)`.
  base::Result<void> bind_range(std::string_view keystrokes, const std::function<AnyAction(int)>& make,
                                std::string_view context = {});
  /// Binds by registered action names, as a keymap file does: `{"ctrl-s": "workspace::Save"}`
  /// or `{"ctrl-1": ["workspace::ActivatePane", {"index": 1}]}` under `context`.
  base::Result<void> bind_json(const ActionRegistry& actions, const base::json::Value& bindings,
                               std::string_view context = {});

  /// What `typed` (the keys of a chord so far) come to in `path` (root context first).
  KeyMatch match(const std::vector<Keystroke>& typed, const std::vector<KeyContext>& path) const;
  /// The binding that would run `action` in `path`: the best one whose keys are not taken by
  /// another action there, for key hints. None when it has no binding there.
  const KeyBinding* binding_for_action(const AnyAction& action, const std::vector<KeyContext>& path) const;
  /// Every binding of `action`, best first, in `path`.
  std::vector<const KeyBinding*> bindings_for_action(const AnyAction& action,
                                                     const std::vector<KeyContext>& path) const;
  const std::vector<KeyBinding>& bindings() const { return bindings_; }

 private:
  /// The deepest depth at which the binding applies in `path`, if any.
  std::optional<std::size_t> depth(const KeyBinding& b, const std::vector<KeyContext>& path) const;
  /// The binding that wins for exactly these keys in `path`.
  const KeyBinding* winner(const std::vector<Keystroke>& keys, const std::vector<KeyContext>& path) const;
  std::vector<KeyBinding> bindings_;
};

}  // namespace olva::ui
