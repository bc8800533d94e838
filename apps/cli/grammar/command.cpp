/*
 * Fills in the declarations of commands and their arguments, and looks them up again by id, name
 * or letter. The setters change the object and return a reference to it, so a declaration is
 * written as one chain. Arguments, groups and subcommands are stored by value in the order they
 * are added, and lookups return the first match. Relations between arguments are kept as id
 * strings, which are not checked here against the declared arguments.
 */
#include "cli/grammar/command.h"

#include <algorithm>
#include <cctype>

namespace olva::cli::grammar {

namespace {
// Turns an id into a placeholder: "dry-run" becomes "DRY_RUN". The cast to unsigned char matters
// because toupper is undefined for negative values.
std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c == '-') c = '_';
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}
}  // namespace

Arg Arg::flag(std::string id) {
  Arg a;
  a.id = std::move(id);
  a.action = ArgAction::flag;
  // Zero for both bounds means the flag takes no value.
  a.min_values = a.max_values = 0;
  a.type_name = "bool";
  return a;
}

Arg Arg::option(std::string id) {
  Arg a;
  a.id = std::move(id);
  return a;
}

Arg Arg::positional_arg(std::string id) {
  Arg a;
  a.id = std::move(id);
  a.positional = true;
  return a;
}

Arg Arg::version_flag(std::string id) {
  Arg a;
  a.id = std::move(id);
  a.action = ArgAction::version;
  a.min_values = a.max_values = 0;
  return a;
}

Arg& Arg::long_opt(std::string name) {
  long_name = std::move(name);
  return *this;
}
Arg& Arg::short_opt(char c) {
  short_name = c;
  return *this;
}
Arg& Arg::visible_short_alias(char c) {
  visible_short_aliases.push_back(c);
  return *this;
}
Arg& Arg::value(std::string name) {
  value_name = std::move(name);
  return *this;
}
Arg& Arg::about(std::string text) {
  help = std::move(text);
  return *this;
}
Arg& Arg::long_about(std::string text) {
  long_help = std::move(text);
  return *this;
}
Arg& Arg::require(bool yes) {
  required = yes;
  return *this;
}
Arg& Arg::hide(bool yes) {
  hidden = yes;
  return *this;
}
Arg& Arg::make_global(bool yes) {
  global = yes;
  return *this;
}
// The option may stand alone or take one value. An empty argument leaves the value used for a bare
// option as it was.
Arg& Arg::optional_value(std::string missing) {
  min_values = 0;
  max_values = 1;
  if (!missing.empty()) default_missing_value = std::move(missing);
  return *this;
}
// Sets the bounds and also lets the argument occur more than once, whereas repeatable leaves the
// bounds alone.
Arg& Arg::many(std::size_t min, std::size_t max) {
  min_values = min;
  max_values = max;
  multiple = true;
  return *this;
}
Arg& Arg::repeatable() {
  multiple = true;
  return *this;
}
Arg& Arg::default_to(std::string value) {
  default_value = std::move(value);
  return *this;
}
Arg& Arg::choices(std::vector<std::string> values, std::string type) {
  possible_values = std::move(values);
  // An empty type keeps the name already set; checked_by replaces it in any case.
  if (!type.empty()) type_name = std::move(type);
  return *this;
}
Arg& Arg::checked_by(ValueCheck c, std::string type) {
  check = std::move(c);
  type_name = std::move(type);
  return *this;
}
// Paths on Linux need not be valid UTF-8, so that check is turned off, while an empty path is
// marked as not allowed.
Arg& Arg::raw_path() {
  check_utf8 = false;
  non_empty = true;
  type_name = "PathBuf";
  return *this;
}
Arg& Arg::conflicts_with(std::string other) {
  conflicts.push_back(std::move(other));
  return *this;
}
Arg& Arg::conflicts_with_all(std::vector<std::string> ids) {
  for (auto& i : ids) conflicts.push_back(std::move(i));
  return *this;
}
Arg& Arg::requires_arg(std::string other) {
  requires_.push_back(std::move(other));
  return *this;
}

Arg& Arg::required_unless_given(std::string other) {
  required_unless.push_back(std::move(other));
  return *this;
}
// Makes the argument a positional that accepts any number of words, including none.
Arg& Arg::take_rest() {
  positional = true;
  rest = true;
  multiple = true;
  min_values = 0;
  max_values = std::numeric_limits<std::size_t>::max();
  return *this;
}

Arg& Arg::after_double_dash() {
  last = true;
  // Ends in many with its default bounds, which overwrites bounds set earlier in the chain.
  return many();
}

Arg& Arg::from_env(std::string name) {
  env = std::move(name);
  return *this;
}

std::string Arg::placeholder() const { return value_name.empty() ? upper(id) : value_name; }

// Gives the form used to name the argument to a user. A required positional "file" shows as
// "<FILE>", an optional one as "[FILE]", and "..." follows when it can hold several values.
std::string Arg::display() const {
  if (positional) {
    std::string v = placeholder();
    std::string out = required ? "<" + v + ">" : "[" + v + "]";
    if (max_values > 1) out += "...";
    return out;
  }
  // The long name is preferred; the short letter is used only when there is none.
  std::string out = !long_name.empty() ? "--" + long_name : std::string("-") + short_name;
  if (!takes_value()) return out;
  std::string v = "<" + placeholder() + ">";
  // Tested before the upper bound, so an option whose value may be left out shows as "--color
  // [<WHEN>]" without dots, even if it accepts several.
  if (min_values == 0) return out + " [" + v + "]";
  if (max_values > 1) return out + " " + v + "...";
  return out + " " + v;
}

Command& Command::about(std::string text) {
  about_text = std::move(text);
  return *this;
}
Command& Command::long_about(std::string text) {
  long_about_text = std::move(text);
  return *this;
}
Command& Command::after_help(std::string text) {
  after_help_text = std::move(text);
  return *this;
}

Command& Command::after_long_help(std::string text) {
  after_long_help_text = std::move(text);
  return *this;
}
Command& Command::version(std::string text) {
  version_text = std::move(text);
  return *this;
}
Command& Command::arg(Arg a) {
  args.push_back(std::move(a));
  return *this;
}
Command& Command::group(ArgGroup g) {
  groups.push_back(std::move(g));
  return *this;
}
// Adds the id to the first group of that name, or creates the group when there is none, so callers
// need not declare it first. Adding the same id twice lists it twice.
Command& Command::add_to_group(const std::string& group_id, const std::string& id) {
  for (auto& g : groups) {
    if (g.id == group_id) {
      g.members.push_back(id);
      return *this;
    }
  }
  groups.emplace_back(group_id, std::vector<std::string>{id});
  return *this;
}
Command& Command::subcommand(Command c) {
  subcommands.push_back(std::move(c));
  return *this;
}
Command& Command::hide(bool yes) {
  hidden = yes;
  return *this;
}
Command& Command::require_subcommand_with_help() {
  subcommand_required = true;
  help_when_bare = true;
  return *this;
}
Command& Command::require_subcommand() {
  subcommand_required = true;
  return *this;
}
Command& Command::exclude_subcommands_after_args() {
  args_exclude_subcommands = true;
  return *this;
}

// The pointer leads into the args vector, so adding another argument afterwards can invalidate it.
// The other lookups have the same limit for their own vectors.
const Arg* Command::find_arg(std::string_view id) const {
  for (const auto& a : args)
    if (a.id == id) return &a;
  return nullptr;
}
// Arguments without a long name are skipped, so an empty name never matches one.
const Arg* Command::find_long(std::string_view n) const {
  for (const auto& a : args)
    if (!a.positional && !a.long_name.empty() && a.long_name == n) return &a;
  return nullptr;
}
// Each argument's own letter and its aliases are tried before the next argument, so declaration
// order decides when two share a letter.
const Arg* Command::find_short(char c) const {
  for (const auto& a : args) {
    if (a.positional) continue;
    if (a.short_name == c) return &a;
    if (std::find(a.visible_short_aliases.begin(), a.visible_short_aliases.end(), c) !=
        a.visible_short_aliases.end())
      return &a;
  }
  return nullptr;
}
// Hidden subcommands are found too: hiding does not stop them from being looked up.
const Command* Command::find_subcommand(std::string_view n) const {
  for (const auto& c : subcommands)
    if (c.name == n) return &c;
  return nullptr;
}
const ArgGroup* Command::find_group(std::string_view id) const {
  for (const auto& g : groups)
    if (g.id == id) return &g;
  return nullptr;
}
// False when there are no subcommands and also when all of them are hidden.
bool Command::has_visible_subcommands() const {
  return std::any_of(subcommands.begin(), subcommands.end(), [](const Command& c) { return !c.hidden; });
}
bool Command::has_positionals() const {
  return std::any_of(args.begin(), args.end(), [](const Arg& a) { return a.positional; });
}

}  // namespace olva::cli::grammar
