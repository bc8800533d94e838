/*
 * Turns keystroke text into key bindings and decides which bound action a typed sequence runs in
 * the current stack of key contexts. Binding text is parsed into keystrokes, and an optional
 * context expression becomes a small tree that is evaluated against the context path, where a
 * higher index means deeper nesting. Each accepted binding is appended to one list, and its
 * position there matters, because the later of two equally deep matches wins. Lookups in both
 * directions, from keys to action and from action to keys, rest on the same depth and winner
 * rules, so they agree.
 */
#include "ui/keymap.h"

#include <algorithm>
#include <cctype>

namespace olva::ui {
namespace {

base::Error invalid(std::string message) { return base::Error(base::ErrorKind::invalid_input, std::move(message)); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Each match assigns the flag and returns that same true. An unknown name returns false and leaves
// the modifiers as they were.
bool set_modifier(Modifiers& m, std::string_view name) {
  std::string n = lower(name);
  if (n == "ctrl" || n == "control") return m.control = true;
  if (n == "alt" || n == "option") return m.alt = true;
  if (n == "shift") return m.shift = true;
  if (n == "super" || n == "cmd" || n == "win" || n == "platform" || n == "secondary") return m.platform = true;
  if (n == "fn") return m.function = true;
  return false;
}

// The parts are views into the given text, so that text must outlive them. Runs of spaces give no
// empty parts, and other whitespace such as a tab stays inside a part.
std::vector<std::string_view> split_spaces(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    std::size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

}  // namespace

// Reads modifiers from left to right until the key remains. "ctrl-shift-a" splits at 4 and 10,
// sets two modifiers and leaves "a". A part before a separator must be a modifier, so "a-b" is
// refused.
base::Result<Keystroke> Keystroke::parse(std::string_view text) {
  if (text.empty()) return std::unexpected(invalid("an empty keystroke"));
  Keystroke k;
  std::size_t start = 0;
  while (start < text.size()) {
    // A separator as the last character, or straight after another, is the key itself ("alt--").
    std::size_t sep = text.find_first_of("-+", start);
    if (sep == std::string_view::npos || sep == start) {
      // The key takes all the remaining text in lower case, so "A" and "a" give the same key and
      // neither sets shift.
      k.key = lower(text.substr(start));
      break;
    }
    std::string_view part = text.substr(start, sep - start);
    if (sep + 1 == text.size()) break;  // "ctrl-": no key after the last modifier
    if (!set_modifier(k.modifiers, part))
      return std::unexpected(invalid("\"" + std::string(part) + "\" is not a modifier in \"" + std::string(text) + "\""));
    start = sep + 1;
  }
  if (k.key.empty()) return std::unexpected(invalid("the keystroke \"" + std::string(text) + "\" names no key"));
  // key_char is the text the stroke would type: "shift-a" keeps the key "a" but gets "A", while a
  // longer name such as "enter" gets none.
  if (k.key == "space") k.key_char = " ";
  else if (k.key.size() == 1 && !k.modifiers.control && !k.modifiers.platform && !k.modifiers.alt) {
    char c = k.key[0];
    k.key_char = std::string(1, k.modifiers.shift ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
  }
  return k;
}

// Writes the modifiers in a fixed order and in spellings that parse accepts, so aliases collapse:
// "cmd-Alt-K" comes back as "alt-super-k".
std::string Keystroke::to_string() const {
  std::string out;
  if (modifiers.control) out += "ctrl-";
  if (modifiers.alt) out += "alt-";
  if (modifiers.shift) out += "shift-";
  if (modifiers.platform) out += "super-";
  if (modifiers.function) out += "fn-";
  return out + key;
}

std::string Keystroke::display_text() const {
  std::string out;
  if (modifiers.control) out += "Ctrl+";
  if (modifiers.alt) out += "Alt+";
  if (modifiers.shift) out += "Shift+";
  if (modifiers.platform) out += "Win+";
  if (modifiers.function) out += "Fn+";
  std::string k = key;
  if (!k.empty()) k[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(k[0])));
  return out + k;
}

// Reads a sequence such as "ctrl-k ctrl-s" as two strokes. The first bad part fails the whole
// text, and blank text is an error, so the result is never an empty sequence.
base::Result<std::vector<Keystroke>> parse_keystrokes(std::string_view text) {
  std::vector<Keystroke> out;
  for (std::string_view part : split_spaces(text)) {
    auto k = Keystroke::parse(part);
    if (!k) return std::unexpected(k.error());
    out.push_back(std::move(*k));
  }
  if (out.empty()) return std::unexpected(invalid("no keystrokes in \"" + std::string(text) + "\""));
  return out;
}

// --- key contexts ---

base::Result<KeyContext> KeyContext::parse(std::string_view text) {
  KeyContext c;
  for (std::string_view part : split_spaces(text)) {
    // Only the first "=" splits, so "a=b=c" has the key "a" and the value "b=c". Blank text gives
    // an empty context instead of an error.
    std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) c.add(std::string(part));
    else if (eq == 0 || eq + 1 == part.size()) return std::unexpected(invalid("a key context pair wants a key and a value: \"" + std::string(part) + "\""));
    else c.set(std::string(part.substr(0, eq)), std::string(part.substr(eq + 1)));
  }
  return c;
}

// Looks at keys only, so "mode=full" also counts as containing "mode".
bool KeyContext::contains(std::string_view id) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == id; });
}

// A bare identifier has no value and gives nullopt, just like a missing key. The view points into
// this context's own entry.
std::optional<std::string_view> KeyContext::value(std::string_view key) const {
  for (const Entry& e : entries_)
    if (e.key == key && e.value) return std::string_view(*e.value);
  return std::nullopt;
}

std::string KeyContext::to_string() const {
  std::string out;
  for (const Entry& e : entries_) {
    if (!out.empty()) out += ' ';
    out += e.key;
    if (e.value) out += "=" + *e.value;
  }
  return out;
}

// --- predicates ---

struct KeyBindingPredicate::Node {
  // The kind decides which fields count: identifier uses key, the two comparisons use key and
  // value, negate uses left alone, and the rest use both children.
  enum class Kind { identifier, equal, not_equal, negate, all, either, child } kind;
  std::string key, value;
  std::shared_ptr<const Node> left, right;
};

namespace {

using PNode = KeyBindingPredicate::Node;

// Recursive descent with one method per precedence level, each calling the next tighter one. All
// of them advance the shared pos_, which never passes the end of the text.
class PredicateParser {
 public:
  explicit PredicateParser(std::string_view text) : text_(text) {}

  base::Result<std::shared_ptr<const PNode>> parse() {
    auto n = parse_child();
    if (!n) return n;
    skip();
    // A complete expression may still leave text behind: "a b" parses "a" and is then refused
    // because of "b".
    if (pos_ != text_.size()) return fail("unexpected \"" + std::string(text_.substr(pos_)) + "\"");
    return n;
  }

 private:
  using R = base::Result<std::shared_ptr<const PNode>>;
  R fail(std::string why) const {
    return std::unexpected(invalid("the key context \"" + std::string(text_) + "\" cannot be read: " + why));
  }
  void skip() {
    while (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
  }
  // Spaces are skipped even when the token is not there, but the token itself is consumed only on
  // a match, so callers can try one after another.
  bool eat(std::string_view token) {
    skip();
    if (text_.substr(pos_, token.size()) != token) return false;
    pos_ += token.size();
    return true;
  }
  static std::shared_ptr<const PNode> join(PNode::Kind kind, std::shared_ptr<const PNode> l,
                                           std::shared_ptr<const PNode> r) {
    auto n = std::make_shared<PNode>();
    n->kind = kind;
    n->left = std::move(l);
    n->right = std::move(r);
    return n;
  }
  // child: or ('>' or)*   (loosest)
  R parse_child() {
    auto l = parse_or();
    if (!l) return l;
    while (eat(">")) {
      auto r = parse_or();
      if (!r) return r;
      // Folding into l makes chains lean left: "A > B > C" becomes (A > B) > C, which lets
      // evaluation start at the innermost part.
      l = join(PNode::Kind::child, *l, *r);
    }
    return l;
  }
  R parse_or() {
    auto l = parse_and();
    if (!l) return l;
    while (eat("||")) {
      auto r = parse_and();
      if (!r) return r;
      l = join(PNode::Kind::either, *l, *r);
    }
    return l;
  }
  R parse_and() {
    auto l = parse_unary();
    if (!l) return l;
    // Binds tighter than "||", so "a || b && c" means a || (b && c).
    while (eat("&&")) {
      auto r = parse_unary();
      if (!r) return r;
      l = join(PNode::Kind::all, *l, *r);
    }
    return l;
  }
  R parse_unary() {
    skip();
    // The operand is a whole unary term, comparison included, so "!a == b" negates "a == b". A
    // leading "!=" is not taken as a negation and ends up as an error below.
    if (pos_ < text_.size() && text_[pos_] == '!' && text_.substr(pos_, 2) != "!=") {
      ++pos_;
      auto inner = parse_unary();
      if (!inner) return inner;
      return join(PNode::Kind::negate, *inner, nullptr);
    }
    // Parentheses restart at the loosest level, so even ">" may stand inside them.
    if (eat("(")) {
      auto inner = parse_child();
      if (!inner) return inner;
      if (!eat(")")) return fail("a \"(\" is not closed");
      return inner;
    }
    std::string id = identifier();
    if (id.empty()) return fail(pos_ < text_.size() ? "unexpected \"" + std::string(1, text_[pos_]) + "\"" : "it ends early");
    auto n = std::make_shared<PNode>();
    n->key = id;
    n->kind = PNode::Kind::identifier;
    if (eat("==")) {
      n->kind = PNode::Kind::equal;
    } else if (eat("!=")) {
      n->kind = PNode::Kind::not_equal;
    } else {
      return std::shared_ptr<const PNode>(n);
    }
    n->value = identifier();
    if (n->value.empty()) return fail("\"" + id + "\" is compared with nothing");
    return std::shared_ptr<const PNode>(n);
  }
  std::string identifier() {
    skip();
    std::size_t start = pos_;
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == ':' || c == '.') ++pos_;
      else break;
    }
    return std::string(text_.substr(start, pos_ - start));
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// The depth must be a valid index into path. KeyBindingPredicate::eval checks that, and the
// recursion only stays at that depth or moves to lower ones.
bool eval_node(const PNode& n, const std::vector<KeyContext>& path, std::size_t depth) {
  const KeyContext& here = path[depth];
  switch (n.kind) {
    case PNode::Kind::identifier: return here.contains(n.key);
    case PNode::Kind::equal: return here.value(n.key) == std::optional<std::string_view>(n.value);
    // A missing key or a bare identifier yields nullopt, which differs from every value, so "mode
    // != full" holds where no mode is set.
    case PNode::Kind::not_equal: return here.value(n.key) != std::optional<std::string_view>(n.value);
    case PNode::Kind::negate: return !eval_node(*n.left, path, depth);
    case PNode::Kind::all: return eval_node(*n.left, path, depth) && eval_node(*n.right, path, depth);
    case PNode::Kind::either: return eval_node(*n.left, path, depth) || eval_node(*n.right, path, depth);
    case PNode::Kind::child:
      // The right side must hold here and the left side at some strictly lower index, not
      // necessarily the adjacent one. From depth 2 the loop tries 1 and then 0; from depth 0 it
      // tries nothing and the result is false.
      if (!eval_node(*n.right, path, depth)) return false;
      for (std::size_t d = depth; d-- > 0;)
        if (eval_node(*n.left, path, d)) return true;
      return false;
  }
  return false;
}

}  // namespace

base::Result<KeyBindingPredicate> KeyBindingPredicate::parse(std::string_view text) {
  auto n = PredicateParser(text).parse();
  if (!n) return std::unexpected(n.error());
  KeyBindingPredicate p;
  p.root_ = *n;
  return p;
}

// A predicate without a tree, or a depth outside the path, evaluates to false.
bool KeyBindingPredicate::eval(const std::vector<KeyContext>& path, std::size_t depth) const {
  return root_ && depth < path.size() && eval_node(*root_, path, depth);
}

// --- actions ---

base::Result<AnyAction> ActionRegistry::build(std::string_view name, const base::json::Value* args) const {
  auto it = entries_.find(std::string(name));
  if (it == entries_.end()) return std::unexpected(base::Error(base::ErrorKind::not_found, "no action is named " + std::string(name)));
  // An action can be registered and still refuse JSON. Testing for an unset builder here keeps it
  // from being called below.
  if (it->second.from_json_refused || !it->second.build)
    return std::unexpected(invalid("the action " + std::string(name) + " cannot be built from JSON"));
  return it->second.build(args);
}

std::vector<std::string> ActionRegistry::names() const {
  std::vector<std::string> out;
  for (const auto& [name, e] : entries_) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

// --- the keymap ---

base::Result<void> Keymap::bind(std::string_view keystrokes, AnyAction action, std::string_view context) {
  // Keystrokes and context are both parsed before anything is appended, so a failed bind leaves
  // the keymap unchanged.
  auto keys = parse_keystrokes(keystrokes);
  if (!keys) return std::unexpected(keys.error());
  // With an empty context the predicate stays nullopt, which depth treats as active everywhere.
  KeyBinding b{std::move(*keys), std::move(action), std::nullopt, std::string(context)};
  if (!context.empty()) {
    auto p = KeyBindingPredicate::parse(context);
    if (!p) return std::unexpected(p.error());
    b.predicate = std::move(*p);
  }
  bindings_.push_back(std::move(b));
  return {};
}

// Replaces the first "1..9" with each digit, so "ctrl-1..9" binds "ctrl-1" to "ctrl-9", with make
// supplying the action for each. The texts differ only in that digit, so a bad modifier or context
// already fails at n = 1 with nothing added.
base::Result<void> Keymap::bind_range(std::string_view keystrokes, const std::function<AnyAction(int)>& make,
                                      std::string_view context) {
  std::size_t at = keystrokes.find("1..9");
  if (at == std::string_view::npos) return std::unexpected(invalid("\"" + std::string(keystrokes) + "\" has no 1..9 range"));
  for (int n = 1; n <= 9; ++n) {
    std::string one = std::string(keystrokes.substr(0, at)) + std::to_string(n) + std::string(keystrokes.substr(at + 4));
    if (auto r = bind(one, make(n), context); !r) return r;
  }
  return {};
}

// Each value is either an action name or an array of a name and an optional argument. Binding
// stops at the first error, and the members before it stay bound.
base::Result<void> Keymap::bind_json(const ActionRegistry& actions, const base::json::Value& bindings,
                                     std::string_view context) {
  const auto* object = bindings.get_object();
  if (!object) return std::unexpected(invalid("key bindings are an object of keystrokes and actions"));
  for (const auto& m : object->members()) {
    std::string name;
    const base::json::Value* args = nullptr;
    if (const auto* s = m.value.get_string()) {
      name = *s;
    } else if (const auto* a = m.value.get_array(); a && !a->empty() && (*a)[0].is_string()) {
      name = (*a)[0].as_string();
      if (a->size() > 1) args = &(*a)[1];
    } else {
      return std::unexpected(invalid("the binding of \"" + m.key + "\" names no action"));
    }
    auto action = actions.build(name, args);
    if (!action) return std::unexpected(action.error());
    if (auto r = bind(m.key, std::move(*action), context); !r) return r;
  }
  return {};
}

// Ranks how specifically a binding applies: nullopt means inactive, 0 means no context, and
// otherwise the deepest match plus one. With three contexts, a match at index 2 gives 3 and one at
// index 0 gives 1, still ahead of an unconditional binding.
std::optional<std::size_t> Keymap::depth(const KeyBinding& b, const std::vector<KeyContext>& path) const {
  if (!b.predicate) return 0;
  for (std::size_t d = path.size(); d-- > 0;)
    if (b.predicate->eval(path, d)) return d + 1;  // one above "everywhere"
  return std::nullopt;
}

// Considers only bindings whose whole sequence equals keys. The deepest one wins, and >= lets a
// later binding override an earlier one of equal depth.
const KeyBinding* Keymap::winner(const std::vector<Keystroke>& keys, const std::vector<KeyContext>& path) const {
  const KeyBinding* best = nullptr;
  std::size_t best_depth = 0;
  for (const KeyBinding& b : bindings_) {
    if (b.keystrokes != keys) continue;
    auto d = depth(b, path);
    if (!d) continue;
    if (!best || *d >= best_depth) {  // later bindings win among equals
      best = &b;
      best_depth = *d;
    }
  }
  return best;
}

// Both results can be set at once: with "ctrl-k" and "ctrl-k ctrl-s" bound and active, typing
// "ctrl-k" yields an action and pending.
KeyMatch Keymap::match(const std::vector<Keystroke>& typed, const std::vector<KeyContext>& path) const {
  KeyMatch m;
  if (const KeyBinding* b = winner(typed, path)) m.action = b->action;
  for (const KeyBinding& b : bindings_) {
    // Only longer sequences can still be completed, and this test also keeps std::equal from
    // reading past the end of the binding's strokes.
    if (b.keystrokes.size() <= typed.size()) continue;
    if (!std::equal(typed.begin(), typed.end(), b.keystrokes.begin())) continue;
    // Tests whether a depth exists, not its value, so an unconditional binding with depth 0 counts
    // too.
    if (depth(b, path)) {
      m.pending = true;
      break;
    }
  }
  return m;
}

std::vector<const KeyBinding*> Keymap::bindings_for_action(const AnyAction& action,
                                                           const std::vector<KeyContext>& path) const {
  std::vector<std::pair<std::size_t, const KeyBinding*>> found;
  // Walking backwards puts later bindings first, and the stable sort below keeps that order among
  // equal depths.
  for (std::size_t i = bindings_.size(); i-- > 0;) {
    const KeyBinding& b = bindings_[i];
    if (!(b.action == action)) continue;
    auto d = depth(b, path);
    if (!d) continue;
    // Keys another binding takes over here do not run this action.
    if (winner(b.keystrokes, path) != &b) continue;
    found.push_back({*d, &b});
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<const KeyBinding*> out;
  for (const auto& [d, b] : found) out.push_back(b);
  return out;
}

// Picks the deepest active binding, the latest among equals, or null when no keys run the action
// here.
const KeyBinding* Keymap::binding_for_action(const AnyAction& action, const std::vector<KeyContext>& path) const {
  auto all = bindings_for_action(action, path);
  return all.empty() ? nullptr : all.front();
}

}  // namespace olva::ui

#include "ui/input_actions.h"

namespace olva::ui::input {

// ActionRegistry::build fails for names it does not hold, so run this before bind_json reads
// bindings that use these actions.
void register_actions(ActionRegistry& registry) {
  registry.add<Undo>();
  registry.add<Redo>();
  registry.add<Cut>();
  registry.add<Copy>();
  registry.add<Paste>();
  registry.add<SelectAll>();
}

}  // namespace olva::ui::input
