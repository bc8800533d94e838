/*
 * Renders a command's usage line and help page as plain text straight from the grammar data,
 * without changing it. help_page() puts the about text and usage_line() first, then collects rows
 * of a left column and a description for commands, arguments and options, and section() aligns
 * each set on its own. Hidden entries are left out of the rows. The long form differs in the about
 * text, the argument texts, the hint beside the help option and the closing text.
 */
#include "cli/grammar/help.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "cli/grammar/command.h"
#include "cli/grammar/usage_error.h"

namespace olva::cli::grammar {

namespace {

constexpr const char* kHelpSubcommandAbout = "Print this message or the help of the given subcommand(s)";

// The row appears only where there are subcommands to give help on, hidden ones included.
bool offers_help_subcommand(const Command& cmd) { return cmd.help_subcommand && !cmd.subcommands.empty(); }

// Decides whether the two help forms differ enough for each page to mention the other.
bool has_long_texts(const Command& cmd) {
  if (!cmd.long_about_text.empty() || !cmd.after_long_help_text.empty()) return true;
  return std::any_of(cmd.args.begin(), cmd.args.end(), [](const Arg& a) { return !a.long_help.empty(); });
}

// Without a short name, four spaces take the place of "-a, ", so the long names line up: "  -a,
// --agent <AGENT>" above "      --split [<SIDE>]".
std::string option_spec(const Arg& a) {
  std::string s = "  ";
  if (a.short_name)
    s += std::string("-") + a.short_name + (a.long_name.empty() ? "" : ", ");
  else
    s += "    ";
  if (!a.long_name.empty()) s += "--" + a.long_name;
  if (a.takes_value()) {
    std::string v = "<" + a.placeholder() + ">";
    // Brackets mark a value that may be left out; dots mark an option that takes several per
    // occurrence, as in "--links <L>...".
    if (a.min_values == 0)
      s += " [" + v + "]";
    else
      s += " " + v + (a.max_values > 1 ? "..." : "");
  }
  return s;
}

// The long text is used only in the long form and falls back to the short one. Notes follow in a
// fixed order: environment variable, default, possible values, aliases.
std::string arg_text(const Arg& a, bool long_form) {
  std::string t = long_form && !a.long_help.empty() ? a.long_help : a.help;
  // Puts a space before a note only if text precedes it, so an option with no help and default 50
  // reads just "[default: 50]".
  auto add = [&](const std::string& more) {
    if (!t.empty()) t += " ";
    t += more;
  };
  // Only the variable's name: its value may be a secret's path, and help is shown anywhere.
  if (!a.env.empty()) add("[env: " + a.env + "=]");
  if (a.default_value && a.action == ArgAction::set) add("[default: " + *a.default_value + "]");
  if (!a.possible_values.empty()) {
    std::string pv = "[possible values: ";
    for (std::size_t i = 0; i < a.possible_values.size(); ++i) {
      if (i) pv += ", ";
      pv += quote_list_entry(a.possible_values[i]);
    }
    add(pv + "]");
  }
  if (!a.visible_short_aliases.empty()) {
    std::string al = "[aliases: ";
    for (std::size_t i = 0; i < a.visible_short_aliases.size(); ++i) {
      if (i) al += ", ";
      al += std::string("-") + a.visible_short_aliases[i];
    }
    add(al + "]");
  }
  return t;
}

// Pads to the widest left column plus two: with widths 6 and 8, the first row gets 4 spaces and
// the second 2. With no rows the title is dropped too, and a row without text ends without
// trailing spaces.
void section(std::string& out, const char* title, const std::vector<std::pair<std::string, std::string>>& rows) {
  if (rows.empty()) return;
  std::size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.first.size());
  out += "\n";
  out += title;
  out += ":\n";
  for (const auto& [spec, text] : rows) {
    out += spec;
    if (!text.empty()) {
      out += std::string(width - spec.size() + 2, ' ');
      out += text;
    }
    out += "\n";
  }
}

}  // namespace

std::string usage_line(const Command& cmd, const std::string& path) {
  std::string out = "Usage: " + path;
  // Required options are spelled out below instead, and the version flag does not count, so a
  // command with nothing else shows no [OPTIONS].
  bool optional_options = std::any_of(cmd.args.begin(), cmd.args.end(), [](const Arg& a) {
    return !a.positional && !a.hidden && !a.required && a.action != ArgAction::version;
  });
  if (optional_options) out += " [OPTIONS]";
  for (const auto& a : cmd.args)
    if (!a.positional && a.required) out += " " + a.display();
  for (const auto& a : cmd.args)
    if (a.positional && !a.hidden) out += (a.last ? " -- " : " ") + a.display();
  // Counts hidden subcommands too, so the placeholder may appear while the page lists only "help".
  if (!cmd.subcommands.empty()) out += cmd.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return out;
}

std::string help_page(const Command& cmd, const std::string& path, bool long_form,
                      const std::vector<const Arg*>& globals) {
  std::string out;
  const std::string& about = long_form && !cmd.long_about_text.empty() ? cmd.long_about_text : cmd.about_text;
  if (!about.empty()) out += about + "\n\n";
  out += usage_line(cmd, path) + "\n";

  std::vector<std::pair<std::string, std::string>> commands;
  for (const auto& c : cmd.subcommands)
    if (!c.hidden) commands.emplace_back("  " + c.name, c.about_text);
  if (offers_help_subcommand(cmd)) commands.emplace_back("  help", kHelpSubcommandAbout);
  section(out, "Commands", commands);

  std::vector<std::pair<std::string, std::string>> positionals;
  for (const auto& a : cmd.args)
    if (a.positional && !a.hidden) positionals.emplace_back("  " + a.display(), arg_text(a, long_form));
  section(out, "Arguments", positionals);

  std::vector<std::pair<std::string, std::string>> options;
  for (const auto& a : cmd.args)
    if (!a.positional && !a.hidden) options.emplace_back(option_spec(a), arg_text(a, long_form));
  // A command's own argument with the same id takes precedence over the inherited one, which keeps
  // the row from appearing twice.
  for (const Arg* g : globals)
    if (!g->hidden && !cmd.find_arg(g->id)) options.emplace_back(option_spec(*g), arg_text(*g, long_form));
  std::string help_text = "Print help";
  if (has_long_texts(cmd)) help_text += long_form ? " (see a summary with '-h')" : " (see more with '--help')";
  // Added by hand because help is not among the declared arguments. It also means the options
  // section is never empty.
  options.emplace_back("  -h, --help", help_text);
  section(out, "Options", options);

  if (!cmd.after_help_text.empty()) out += "\n" + cmd.after_help_text + "\n";
  if (long_form && !cmd.after_long_help_text.empty()) out += "\n" + cmd.after_long_help_text + "\n";
  return out;
}

// Written out directly from the path, since no Command describes this subcommand. The first
// sentence is the one its row has in the parent's list.
std::string help_subcommand_page(const std::string& path) {
  return std::string(kHelpSubcommandAbout) + "\n\nUsage: " + path +
         " help [COMMAND]...\n\nArguments:\n  [COMMAND]...  Print help for the subcommand(s)\n";
}

}  // namespace olva::cli::grammar
