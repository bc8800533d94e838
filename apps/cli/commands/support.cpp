#include "cli/commands/support.h"

#include <algorithm>

namespace olva::cli {

namespace {
constexpr const char* kWords = "words";
}

void add_unbuilt_args(Command& cmd) { cmd.arg(Arg::positional_arg(kWords).take_rest().hide()); }

void add_unbuilt_subcommands(Command& cmd, std::initializer_list<std::string_view> names,
                             std::initializer_list<std::string_view> hidden) {
  for (auto name : names) {
    Command sub{std::string(name)};
    add_unbuilt_args(sub);
    // Hiding goes by name, so a name in `hidden` that is missing from `names` has no effect.
    if (std::find(hidden.begin(), hidden.end(), name) != hidden.end()) sub.hide();
    cmd.subcommand(std::move(sub));
  }
}

// The path leaves out the command that `m` belongs to. With subcommand `a` chosen, `b` below it
// and the words `x y` after that, the path is {"a", "b"} and the words are {"x", "y"}.
Unbuilt read_unbuilt(const Matches& m) {
  Unbuilt out;
  const Matches* at = &m;
  while (true) {
    // Words found deeper down replace those of an outer level rather than being added to them.
    if (at->contains(kWords)) out.words = at->list(kWords);
    auto name = at->subcommand_name();
    if (!name) break;
    out.path.emplace_back(*name);
    at = at->subcommand_matches();
  }
  return out;
}

ParseResult<Unbuilt> read_unbuilt_subcommand(const Matches& m) {
  if (!m.subcommand_name()) return std::unexpected(grammar::missing_subcommand_error());
  return read_unbuilt(m);
}

std::optional<Unbuilt> read_unbuilt_optional(const Matches& m, bool (*is_subcommand)(std::string_view)) {
  auto name = m.subcommand_name();
  // Both no subcommand and one the caller does not claim give nullopt, which leaves the caller
  // free to read the matches another way.
  if (!name || !is_subcommand(*name)) return std::nullopt;
  return read_unbuilt(m);
}

Command leaf_command(std::string name, std::string about) {
  Command c{std::move(name)};
  c.about(std::move(about));
  return c;
}

Command leaf_command(std::string name, std::string about, Arg only) {
  Command c = leaf_command(std::move(name), std::move(about));
  c.arg(std::move(only));
  return c;
}

Arg text_option(std::string id, std::string long_name, std::string value_name, std::string help) {
  return Arg::option(std::move(id)).long_opt(std::move(long_name)).value(std::move(value_name)).about(std::move(help));
}

Arg flag_option(std::string id, std::string long_name, std::string help) {
  return Arg::flag(std::move(id)).long_opt(std::move(long_name)).about(std::move(help));
}

}  // namespace olva::cli
