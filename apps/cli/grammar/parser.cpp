/*
 * Turns the words of a command line into a Matches tree, reading them once from left to right with
 * one Level per command on the way down. The levels share the word list and one read position, so
 * a named subcommand takes over all the words that are left and its parent's loop never resumes.
 * On the way back up, descend() merges global arguments between the two levels, and finish() then
 * adds environment values and defaults and runs the checks that need the whole line. Errors, help
 * and version texts all leave as a failed result, and the first one ends the parse.
 */
#include "cli/grammar/parser.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "base/text.h"
#include "cli/grammar/command.h"
#include "cli/grammar/help.h"
#include "cli/grammar/suggest.h"
#include "cli/grammar/values.h"

namespace olva::cli::grammar {

namespace {

using K = UsageErrorKind;

// A lone "-" is not an option, so it can be a value; a negative number such as "-5" does count as
// one.
bool looks_like_option(const std::string& t) { return t.size() > 1 && t[0] == '-'; }

/// One level of the parse: a command, the path shown in its usage line, and the global
/// arguments of its ancestors that it also accepts.
class Level {
 public:
  Level(const Command& cmd, std::string path, std::vector<const Arg*> inherited, const std::vector<std::string>& args,
        std::size_t& pos)
      : cmd_(cmd), path_(std::move(path)), inherited_(std::move(inherited)), args_(args), pos_(pos), m_(&cmd) {}

  // Good for one call on each Level, since the result is moved out.
  ParseResult<Matches> run() {
    std::vector<const Arg*> positionals;
    for (const auto& a : cmd_.args)
      if (a.positional) positionals.push_back(&a);
    std::size_t next_positional = 0;
    bool positional_taken = false;
    bool trailing = false;

    const Arg* rest_arg = nullptr;
    for (const auto& a : cmd_.args)
      if (a.rest) rest_arg = &a;
    while (pos_ < args_.size()) {
      const std::string& tok = args_[pos_];
      // The first word this command does not handle itself starts the rest argument, which takes
      // every remaining word unread. With a known flag -v, the words "-v tool -v --x" set the flag
      // once and leave tool, -v and --x as the rest.
      if (rest_arg && !known_here(tok)) {
        auto& entry = m_.entry(rest_arg->id, rest_arg->type_name);
        entry.first_position = pos_;
        entry.occurrences = 1;
        while (pos_ < args_.size()) entry.values.push_back(args_[pos_++]);
        break;
      }
      if (!trailing && tok == "--") {
        trailing = true;
        ++pos_;
        continue;
      }
      if (!trailing && tok.starts_with("--")) {
        std::size_t eq = tok.find('=');
        // "--name=x" has its "=" at index 6, so the name is the 4 characters from index 2.
        // "--name=" attaches an empty value, which is not the same as attaching none.
        std::string name = tok.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        std::optional<std::string> attached;
        if (eq != std::string::npos) attached = tok.substr(eq + 1);
        const Arg* a = find_long(name);
        // Built-in help answers only when the grammar declares no option of that name, so a
        // command may define its own. --help gives the long page, -h the short one.
        if (!a && name == "help") return std::unexpected(help(true));
        if (!a) return std::unexpected(unknown_long(tok.substr(0, eq)));
        option_given_ = true;
        // pos_ must be past the option before occurrence() runs, which reads the option's values
        // from pos_ onwards.
        std::size_t at = pos_++;
        if (auto e = occurrence(*a, attached, at)) return std::unexpected(*e);
        continue;
      }
      if (!trailing && looks_like_option(tok)) {
        std::size_t at = pos_++;
        // Letters are handled one by one until one takes a value: with flags a and b and a valued
        // o, "-abofile" sets both flags and gives o the value "file".
        for (std::size_t j = 1; j < tok.size(); ++j) {
          char c = tok[j];
          const Arg* a = find_short(c);
          if (!a && c == 'h') return std::unexpected(help(false));
          if (!a) return std::unexpected(unknown(std::string("-") + c));
          option_given_ = true;
          if (a->takes_value()) {
            // The rest of the word is the value: "-pvalue" or "-p=value".
            std::optional<std::string> attached;
            std::string rest = tok.substr(j + 1);
            if (!rest.empty() && rest.front() == '=') attached = rest.substr(1);
            else if (!rest.empty()) attached = rest;
            if (auto e = occurrence(*a, attached, at)) return std::unexpected(*e);
            break;
          }
          // "-v=x" hands x to a letter that takes no value, so that occurrence() can refuse it;
          // otherwise the loop would read "=" as an option letter.
          if (j + 1 < tok.size() && tok[j + 1] == '=') {
            if (auto e = occurrence(*a, tok.substr(j + 2), at)) return std::unexpected(*e);
            break;
          }
          if (auto e = occurrence(*a, std::nullopt, at)) return std::unexpected(*e);
        }
        continue;
      }
      // A word: a subcommand, a positional value, or nothing this command takes.
      bool subcommands_open = !trailing && !positional_taken && !(cmd_.args_exclude_subcommands && option_given_);
      // After "--" or a first positional value, a word can no longer name a subcommand, so later
      // values may be spelled like one.
      if (subcommands_open) {
        if (const Command* sub = cmd_.find_subcommand(tok)) {
          ++pos_;
          return descend(*sub);
        }
        if (tok == "help" && cmd_.help_subcommand && !cmd_.subcommands.empty()) return std::unexpected(help_command());
      }
      if (next_positional < positionals.size()) {
        const Arg& a = *positionals[next_positional];
        if (a.last && !trailing) return std::unexpected(unknown(tok));
        std::size_t at = pos_++;
        if (auto e = positional_value(a, tok, at)) return std::unexpected(*e);
        positional_taken = true;
        if (a.max_values <= 1) ++next_positional;
        continue;
      }
      if (subcommands_open && !cmd_.subcommands.empty()) return std::unexpected(unrecognized_subcommand(tok));
      return std::unexpected(unknown(tok));
    }
    if (auto e = finish()) return std::unexpected(*e);
    return std::move(m_);
  }

 private:
  UsageError tied(UsageError e, bool with_usage = true) const {
    if (with_usage) e.usage = usage_line(cmd_, path_);
    e.help_flag = "--help";
    return e;
  }

  // Help travels as an error, so it ends the parse at every level before finish() runs there. That
  // is why it works on a command line that is still incomplete.
  UsageError help(bool long_form) const {
    return UsageError::finished(K::display_help, help_page(cmd_, path_, long_form, inherited_));
  }

  // `help [COMMAND]...`: the long help of the named command.
  UsageError help_command() {
    ++pos_;
    const Command* target = &cmd_;
    std::string path = path_;
    while (pos_ < args_.size()) {
      const std::string& name = args_[pos_++];
      const Command* sub = target->find_subcommand(name);
      if (!sub && name == "help" && target->help_subcommand && !target->subcommands.empty())
        return UsageError::finished(K::display_help, help_subcommand_page(path));
      if (!sub) {
        UsageError e;
        e.kind = K::invalid_subcommand;
        e.invalid_subcommand = name;
        e.usage = usage_line(*target, path);
        e.help_flag = "--help";
        return e;
      }
      target = sub;
      path += " " + sub->name;
    }
    return UsageError::finished(K::display_help, help_page(*target, path, true));
  }

  // Whether a word is one this command handles itself: help, a known option or a subcommand.
  bool known_here(const std::string& tok) const {
    if (tok == "-h" || tok == "--help") return true;
    if (tok.starts_with("--") && tok.size() > 2) return find_long(tok.substr(2, tok.find('=') - 2)) != nullptr;
    if (looks_like_option(tok)) return find_short(tok[1]) != nullptr;
    return cmd_.find_subcommand(tok) != nullptr || (tok == "help" && !cmd_.subcommands.empty());
  }

  // The command's own arguments come before the inherited globals, so a subcommand may reuse an
  // ancestor's global name for itself.
  const Arg* find_long(const std::string& name) const {
    if (const Arg* a = cmd_.find_long(name)) return a;
    for (const Arg* g : inherited_)
      if (g->long_name == name) return g;
    return nullptr;
  }

  const Arg* find_short(char c) const {
    if (const Arg* a = cmd_.find_short(c)) return a;
    for (const Arg* g : inherited_)
      if (g->short_name == c) return g;
    return nullptr;
  }

  void add_trailing_tip(UsageError& e, const std::string& typed) const {
    if (cmd_.has_positionals()) e.tips.push_back("to pass '" + typed + "' as a value, use '-- " + typed + "'");
  }

  // typed still has its dashes but no "=value" part. Hidden options are never suggested, "help"
  // joins the candidates because run() accepts it undeclared, and only the best match is offered.
  UsageError unknown_long(const std::string& typed) const {
    UsageError e;
    e.kind = K::unknown_argument;
    e.invalid_arg = typed;
    std::vector<std::string> longs;
    for (const auto& a : cmd_.args)
      if (!a.positional && !a.hidden && !a.long_name.empty()) longs.push_back(a.long_name);
    for (const Arg* g : inherited_)
      if (!g->hidden && !g->long_name.empty()) longs.push_back(g->long_name);
    longs.push_back("help");
    auto similar = similar_names(typed.substr(2), longs);
    if (!similar.empty()) e.suggested_args.push_back("--" + similar.front());
    add_trailing_tip(e, typed);
    return tied(std::move(e));
  }

  UsageError unknown(const std::string& typed) const {
    UsageError e;
    e.kind = K::unknown_argument;
    e.invalid_arg = typed;
    if (looks_like_option(typed)) add_trailing_tip(e, typed);
    return tied(std::move(e));
  }

  UsageError unrecognized_subcommand(const std::string& typed) const {
    UsageError e;
    e.kind = K::invalid_subcommand;
    e.invalid_subcommand = typed;
    std::vector<std::string> names;
    for (const auto& c : cmd_.subcommands)
      if (!c.hidden) names.push_back(c.name);
    if (cmd_.help_subcommand) names.push_back("help");
    e.suggested_subcommands = similar_names(typed, names);
    return tied(std::move(e));
  }

  // The first failing check decides the report. A non-empty possible_values settles the matter by
  // itself: a listed value passes without a.check being called.
  std::optional<UsageError> check_value(const Arg& a, const std::string& v) const {
    if (a.check_utf8 && !base::is_valid_utf8(v)) {
      UsageError e;
      e.kind = K::invalid_utf8;
      return tied(std::move(e));
    }
    if (!a.possible_values.empty()) {
      if (std::find(a.possible_values.begin(), a.possible_values.end(), v) != a.possible_values.end())
        return std::nullopt;
      UsageError e;
      e.kind = K::invalid_value;
      e.invalid_arg = a.display();
      e.invalid_value = v;
      e.valid_values = a.possible_values;
      auto similar = similar_names(v, a.possible_values);
      if (!similar.empty()) e.suggested_values.push_back(similar.front());
      return tied(std::move(e), false);
    }
    if (a.check) {
      if (auto why = a.check(v)) {
        UsageError e;
        e.kind = K::value_validation;
        e.invalid_arg = a.display();
        e.invalid_value = v;
        e.source = *why;
        return tied(std::move(e), false);
      }
    }
    return std::nullopt;
  }

  // Opens the argument's entry at its first use and refuses a second use unless the argument is
  // multiple. Later uses leave first_position at the first one.
  std::optional<UsageError> repeated(const Arg& a, std::size_t at) {
    const MatchedArg* existing = m_.find(a.id);
    if (existing && !a.multiple) {
      UsageError e;
      e.kind = K::argument_conflict;
      e.invalid_arg = a.display();
      e.prior_args = {a.display()};
      return tied(std::move(e));
    }
    if (!existing) m_.entry(a.id, a.type_name).first_position = at;
    return std::nullopt;
  }

  // All words of a multi-value positional count as one occurrence. repeated() is skipped once its
  // entry exists, or the second word could be refused as a repeat.
  std::optional<UsageError> positional_value(const Arg& a, const std::string& v, std::size_t at) {
    if (!m_.find(a.id) || a.max_values <= 1)
      if (auto e = repeated(a, at)) return e;
    if (auto e = check_value(a, v)) return e;
    auto& entry = m_.entry(a.id, a.type_name);
    entry.occurrences = 1;
    entry.values.push_back(v);
    return std::nullopt;
  }

  // Handles one use of a named argument; at is the index of its word and pos_ is already past it.
  // A version request ends the parse, then repeats are refused, and values are stored only after
  // they were counted and checked.
  std::optional<UsageError> occurrence(const Arg& a, const std::optional<std::string>& attached, std::size_t at) {
    if (a.action == ArgAction::version) {
      if (attached) return too_many(a, *attached);
      return UsageError::finished(K::display_version, cmd_.name + " " + cmd_.version_text + "\n");
    }
    if (auto e = repeated(a, at)) return e;
    if (a.action == ArgAction::flag) {
      if (attached) return too_many(a, *attached);
      auto& entry = m_.entry(a.id, a.type_name);
      ++entry.occurrences;
      entry.values = {"true"};
      return std::nullopt;
    }
    std::vector<std::string> values;
    // An attached value, even an empty one, is the only value of this use. Otherwise words are
    // taken greedily, a subcommand name included, up to max_values or the next option: with
    // max_values 2, "a b c" yields a and b and leaves c to run().
    if (attached) {
      values.push_back(*attached);
    } else {
      while (values.size() < a.max_values && pos_ < args_.size() && !looks_like_option(args_[pos_]) &&
             args_[pos_] != "--")
        values.push_back(args_[pos_++]);
    }
    // No value at all is reported as an empty invalid value, which prints as "a value is
    // required"; a partial set is reported with both counts.
    if (values.size() < a.min_values) {
      if (values.empty()) {
        UsageError e;
        e.kind = K::invalid_value;
        e.invalid_arg = a.display();
        e.invalid_value = "";
        e.valid_values = a.possible_values;
        return tied(std::move(e), false);
      }
      UsageError e;
      e.kind = K::too_few_values;
      e.invalid_arg = a.display();
      e.min_values = a.min_values;
      e.actual_num_values = values.size();
      return tied(std::move(e));
    }
    for (const auto& v : values) {
      if (v.empty() && (!a.possible_values.empty() || a.non_empty)) {
        UsageError e;
        e.kind = K::invalid_value;
        e.invalid_arg = a.display();
        e.invalid_value = "";
        e.valid_values = a.possible_values;
        return tied(std::move(e), false);
      }
      if (auto e = check_value(a, v)) return e;
    }
    // values can be empty here only when min_values is 0, so this serves an option named without
    // its optional value. The substitute from the grammar is not checked.
    if (values.empty() && a.default_missing_value) values.push_back(*a.default_missing_value);
    auto& entry = m_.entry(a.id, a.type_name);
    ++entry.occurrences;
    for (auto& v : values) entry.values.push_back(std::move(v));
    return std::nullopt;
  }

  UsageError too_many(const Arg& a, const std::string& v) const {
    UsageError e;
    e.kind = K::too_many_values;
    e.invalid_arg = a.display();
    e.invalid_value = v;
    return tied(std::move(e));
  }

  // Parses the rest of the line as sub and joins both results. The child gets the inherited
  // globals plus this command's own, so a global reaches every depth.
  ParseResult<Matches> descend(const Command& sub) {
    std::vector<const Arg*> globals = inherited_;
    for (const auto& a : cmd_.args)
      if (a.global) globals.push_back(&a);
    Level child(sub, path_ + " " + sub.name, globals, args_, pos_);
    auto sub_matches = child.run();
    if (!sub_matches) return sub_matches;
    // A global given below counts for this level too (and the other way round).
    for (const Arg* g : globals) {
      const MatchedArg* below = sub_matches->find(g->id);
      // The child's finish() may have stored a default for this global; that must not count as a
      // second use.
      if (!below || below->source != ValueSource::command_line) continue;
      if (m_.given(g->id) && !g->multiple) {
        UsageError e;
        e.kind = K::argument_conflict;
        e.invalid_arg = g->display();
        e.prior_args = {g->display()};
        return std::unexpected(tied(std::move(e)));
      }
      auto& entry = m_.entry(g->id, g->type_name);
      entry.occurrences += below->occurrences;
      entry.first_position = below->first_position;
      for (const auto& v : below->values) entry.values.push_back(v);
    }
    // A global typed above the subcommand replaces the default the child filled in, so the
    // subcommand's readers see it.
    for (const Arg* g : globals) {
      const MatchedArg* here = m_.find(g->id);
      if (here && here->source == ValueSource::command_line && !sub_matches->given(g->id))
        sub_matches->entry(g->id, g->type_name) = *here;
    }
    std::string name = sub.name;
    // The subcommand is attached before finish(), which would otherwise report a required one as
    // missing. The merge above must come first too, so that finish() sees globals typed below and
    // does not put defaults in their place.
    m_.set_subcommand(std::move(name), std::move(*sub_matches));
    if (auto e = finish()) return std::unexpected(*e);
    return std::move(m_);
  }

  // Defaults, then the checks that need the whole command line: subcommand, conflicts, requirements.
  std::optional<UsageError> finish() {
    // Taken before environment values and defaults are stored, since either would make a bare
    // command look used.
    bool anything = !m_.args().empty() || m_.subcommand_name();
    auto add_defaults = [&](const Arg& a) {
      if (m_.find(a.id)) return;
      if (a.action == ArgAction::flag) {
        auto& e = m_.entry(a.id, a.type_name);
        e.source = ValueSource::default_value;
        e.values = {"false"};
      } else if (a.action == ArgAction::set && a.default_value) {
        auto& e = m_.entry(a.id, a.type_name);
        e.source = ValueSource::default_value;
        e.values = {*a.default_value};
      }
    };
    // The environment must come before the defaults: this loop skips an argument that has an
    // entry, so a stored default would hide the variable.
    for (const auto& a : cmd_.args) {
      if (a.env.empty() || m_.find(a.id)) continue;
      // An empty variable counts as unset, as an empty value would be no value.
      const char* v = std::getenv(a.env.c_str());
      if (!v || !*v) continue;
      if (auto e = check_value(a, v)) return e;
      auto& entry = m_.entry(a.id, a.type_name);
      entry.source = ValueSource::environment;
      entry.occurrences = 1;
      // One past the last word, so environment values sort behind typed arguments and a conflict
      // names a typed one first.
      entry.first_position = args_.size();
      entry.values = {v};
    }
    for (const auto& a : cmd_.args) add_defaults(a);
    for (const Arg* g : inherited_) add_defaults(*g);

    if (cmd_.subcommand_required && !m_.subcommand_name()) {
      if (cmd_.help_when_bare && !anything)
        return UsageError::finished(K::display_help_on_missing_argument_or_subcommand,
                                    help_page(cmd_, path_, false, inherited_));
      UsageError e;
      e.kind = K::missing_subcommand;
      e.invalid_subcommand = path_;
      for (const auto& c : cmd_.subcommands)
        if (!c.hidden) e.valid_subcommands.push_back(c.name);
      if (cmd_.help_subcommand) e.valid_subcommands.push_back("help");
      return tied(std::move(e));
    }

    // These pointers lead into the vector held by m_, so nothing below may add an entry: growth
    // would leave them dangling. Defaults are left out and so neither conflict nor trigger
    // requirements.
    std::vector<const MatchedArg*> given;
    for (const auto& x : m_.args())
      if (x.source != ValueSource::default_value) given.push_back(&x);
    std::stable_sort(given.begin(), given.end(),
                     [](const MatchedArg* a, const MatchedArg* b) { return a->first_position < b->first_position; });

    for (const MatchedArg* x : given) {
      const Arg* a = lookup(x->id);
      if (!a) continue;
      std::vector<std::string> with;
      // The earliest argument with a conflict is named with everything it clashes with: if --a
      // excludes --b and --c, one error lists both.
      for (const MatchedArg* y : given) {
        if (y == x) continue;
        const Arg* b = lookup(y->id);
        if (b && conflict(*a, *b)) with.push_back(b->display());
      }
      if (!with.empty()) {
        UsageError e;
        e.kind = K::argument_conflict;
        e.invalid_arg = a->display();
        e.prior_args = std::move(with);
        return tied(std::move(e));
      }
    }

    std::vector<std::string> missing;
    auto note_missing = [&](const Arg& a) {
      std::string d = a.positional ? "<" + a.placeholder() + ">" + (a.max_values > 1 ? "..." : "") : a.display();
      if (std::find(missing.begin(), missing.end(), d) == missing.end()) missing.push_back(d);
    };
    for (const MatchedArg* x : given) {
      const Arg* a = lookup(x->id);
      if (!a) continue;
      for (const auto& r : a->requires_) {
        if (const ArgGroup* g = cmd_.find_group(r)) {
          // A group is met by any one of its members.
          if (!any_given(*g)) missing.push_back(group_display(*g));
        } else if (!m_.given(r)) {
          if (const Arg* ra = lookup(r)) note_missing(*ra);
        }
      }
    }
    for (const auto& a : cmd_.args) {
      // A flag always holds a value, false when not given: only giving it meets a requirement.
      if (a.action == ArgAction::flag ? m_.given(a.id) : m_.contains(a.id)) continue;
      // A non-empty required_unless makes the argument required by itself. Giving any one argument
      // it names lifts the demand, even from one marked required.
      bool excused = std::any_of(a.required_unless.begin(), a.required_unless.end(),
                                 [&](const std::string& other) { return m_.given(other); });
      if ((a.required || !a.required_unless.empty()) && !excused) note_missing(a);
    }
    // A required group is met by any one of its members; unmet, it is named by all of them.
    for (const auto& g : cmd_.groups) {
      if (!g.required) continue;
      if (!any_given(g)) missing.push_back(group_display(g));
    }
    if (!missing.empty()) {
      UsageError e;
      e.kind = K::missing_required_argument;
      e.missing_required = std::move(missing);
      return tied(std::move(e));
    }
    return std::nullopt;
  }

  bool any_given(const ArgGroup& g) const {
    return std::any_of(g.members.begin(), g.members.end(), [&](const std::string& id) { return m_.given(id); });
  }

  // Members displayed as --a and --b become "<--a|--b>"; an id that lookup() cannot resolve is
  // left out.
  std::string group_display(const ArgGroup& g) const {
    std::string d;
    for (const auto& id : g.members)
      if (const Arg* a = lookup(id)) d += (d.empty() ? "" : "|") + a->display();
    return "<" + d + ">";
  }

  const Arg* lookup(std::string_view id) const {
    if (const Arg* a = cmd_.find_arg(id)) return a;
    for (const Arg* g : inherited_)
      if (g->id == id) return g;
    return nullptr;
  }

  bool in_exclusive_group(const Arg& a, const Arg& b) const {
    for (const auto& g : cmd_.groups) {
      if (g.multiple) continue;
      bool has_a = std::find(g.members.begin(), g.members.end(), a.id) != g.members.end();
      bool has_b = std::find(g.members.begin(), g.members.end(), b.id) != g.members.end();
      if (has_a && has_b) return true;
    }
    return false;
  }

  // A conflict declared on either side holds both ways.
  bool conflict(const Arg& a, const Arg& b) const {
    // A conflict may name a group, which then stands for each of its members.
    auto names = [this](const Arg& x, const Arg& y) {
      // c is tried as an argument id, then as a group of this command; a name that is neither
      // matches nothing.
      return std::any_of(x.conflicts.begin(), x.conflicts.end(), [&](const std::string& c) {
        if (c == y.id) return true;
        const ArgGroup* g = cmd_.find_group(c);
        return g && std::find(g->members.begin(), g->members.end(), y.id) != g->members.end();
      });
    };
    return names(a, b) || names(b, a) || in_exclusive_group(a, b);
  }

  const Command& cmd_;
  std::string path_;
  std::vector<const Arg*> inherited_;
  const std::vector<std::string>& args_;
  // Shared by all levels of one parse: a child moves it forward for its parents too.
  std::size_t& pos_;
  Matches m_;
  bool option_given_ = false;
};

}  // namespace

// root must outlive the returned Matches, which keeps a pointer to its command. With empty args
// the loop is skipped and finish() alone decides whether the bare command is complete.
ParseResult<Matches> parse(const Command& root, const std::vector<std::string>& args, const std::string& bin_name) {
  std::size_t pos = 0;
  Level level(root, bin_name, {}, args, pos);
  return level.run();
}

UsageError tie_to_command(UsageError e, const Command& cmd, const std::string& path) {
  e.usage = usage_line(cmd, path);
  e.help_flag = "--help";
  return e;
}

}  // namespace olva::cli::grammar
