/*
 * Turns a UsageError into the text a person sees and the status the process should end with.
 * render() builds the report in a fixed order: the "error:" label, one sentence about the problem,
 * tips, then usage and the help pointer. The sentence comes from sentence() when the error carries
 * the context its kind needs, and otherwise from fallback(). A finished message skips all of this
 * and passes through as it is. report() picks the stream, decides on colour, writes the text and
 * returns the status.
 */
#include "cli/grammar/usage_error.h"

#include <cstdio>

#include "base/terminal_text.h"

namespace olva::cli::grammar {

namespace {

/// Terminal styles of the four text roles; empty when unstyled. Every styled part may hold words the
/// person typed, so its control characters are escaped on the way in.
struct Styles {
  bool on = false;
  // Escaping comes before the colour codes are put around the text, so the codes' own escape bytes
  // are not touched.
  std::string wrap(const char* code, const std::string& raw) const {
    std::string text = base::terminal_text(raw);
    if (!on) return text;
    return std::string("\x1b[") + code + "m" + text + "\x1b[0m";
  }
  std::string error(const std::string& t) const { return wrap("1;31", t); }
  std::string valid(const std::string& t) const { return wrap("32", t); }
  std::string invalid(const std::string& t) const { return wrap("33", t); }
  std::string literal(const std::string& t) const { return wrap("1", t); }
};

bool has_space(const std::string& s) {
  for (char c : s)
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') return true;
  return false;
}

// Gives nothing for an empty list; entries a and b under "possible values" give a new line with
// "[possible values: a, b]".
std::string value_list(const Styles& st, const char* name, const std::vector<std::string>& entries) {
  if (entries.empty()) return {};
  std::string out = "\n  [";
  out += name;
  out += ": ";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ", ";
    out += st.valid(quote_list_entry(entries[i]));
  }
  out += "]";
  return out;
}

// Follows the count printed before it: "1 was provided", "2 were provided".
std::string were_or_was(std::size_t n) { return n > 1 ? " were provided" : " was provided"; }

/// The kind's sentence with its context, or nothing when the context it needs is missing.
std::optional<std::string> sentence(const UsageError& e, const Styles& st) {
  using K = UsageErrorKind;
  switch (e.kind) {
    case K::invalid_value: {
      if (!e.invalid_arg || !e.invalid_value) return std::nullopt;
      std::string out;
      // An empty value stands for a missing one, which is how the parser reports an option left
      // without its value.
      if (e.invalid_value->empty())
        out = "a value is required for '" + st.literal(*e.invalid_arg) + "' but none was supplied";
      else
        out = "invalid value '" + st.invalid(*e.invalid_value) + "' for '" + st.literal(*e.invalid_arg) + "'";
      return out + value_list(st, "possible values", e.valid_values);
    }
    case K::unknown_argument:
      if (!e.invalid_arg) return std::nullopt;
      return "unexpected argument '" + st.invalid(*e.invalid_arg) + "' found";
    case K::invalid_subcommand:
      if (!e.invalid_subcommand) return std::nullopt;
      return "unrecognized subcommand '" + st.invalid(*e.invalid_subcommand) + "'";
    case K::no_equals:
      if (!e.invalid_arg) return std::nullopt;
      return "equal sign is needed when assigning values to '" + st.invalid(*e.invalid_arg) + "'";
    case K::value_validation: {
      if (!e.invalid_arg || !e.invalid_value) return std::nullopt;
      std::string out = "invalid value '" + st.invalid(*e.invalid_value) + "' for '" + st.literal(*e.invalid_arg) + "'";
      if (e.source) out += ": " + base::terminal_text(*e.source, true);
      return out;
    }
    case K::too_many_values:
      if (!e.invalid_arg || !e.invalid_value) return std::nullopt;
      return "unexpected value '" + st.invalid(*e.invalid_value) + "' for '" + st.literal(*e.invalid_arg) +
             "' found; no more were expected";
    case K::too_few_values:
      if (!e.invalid_arg || !e.min_values || !e.actual_num_values) return std::nullopt;
      return st.valid(std::to_string(*e.min_values)) + " values required by '" + st.literal(*e.invalid_arg) +
             "'; only " + st.invalid(std::to_string(*e.actual_num_values)) + were_or_was(*e.actual_num_values);
    case K::wrong_number_of_values:
      if (!e.invalid_arg || !e.expected_num_values || !e.actual_num_values) return std::nullopt;
      return st.valid(std::to_string(*e.expected_num_values)) + " values required for '" +
             st.literal(*e.invalid_arg) + "' but " + st.invalid(std::to_string(*e.actual_num_values)) +
             were_or_was(*e.actual_num_values);
    case K::argument_conflict: {
      std::string out;
      if (e.invalid_arg) {
        // The parser reports a repeated argument as a conflict with itself; that gets its own
        // wording.
        if (e.prior_args.size() == 1 && e.prior_args[0] == *e.invalid_arg)
          return "the argument '" + st.invalid(*e.invalid_arg) + "' cannot be used multiple times";
        out = "the argument '" + st.invalid(*e.invalid_arg) + "' cannot be used with";
      } else if (e.invalid_subcommand) {
        out = "the subcommand '" + st.invalid(*e.invalid_subcommand) + "' cannot be used with";
      } else {
        return std::nullopt;
      }
      // One other argument stays in the sentence; several are listed one to a line after a colon.
      if (e.prior_args.size() == 1) {
        out += " '" + st.invalid(e.prior_args[0]) + "'";
      } else if (e.prior_args.size() > 1) {
        out += ":";
        for (const auto& p : e.prior_args) out += "\n  " + st.invalid(p);
      } else if (e.prior_unknown) {
        out += " one or more of the other specified arguments";
      }
      return out;
    }
    case K::missing_required_argument: {
      if (e.missing_required.empty()) return std::nullopt;
      std::string out = "the following required arguments were not provided:";
      for (const auto& m : e.missing_required) out += "\n  " + st.valid(m);
      return out;
    }
    case K::missing_subcommand:
      if (!e.invalid_subcommand) return std::nullopt;
      return "'" + st.invalid(*e.invalid_subcommand) + "' requires a subcommand but one was not provided" +
             value_list(st, "subcommands", e.valid_subcommands);
    // Kinds without context to name, invalid_utf8 among them, go on to fallback().
    default:
      return std::nullopt;
  }
}

const char* fallback(UsageErrorKind kind) {
  using K = UsageErrorKind;
  switch (kind) {
    case K::invalid_value: return "one of the values isn't valid for an argument";
    case K::unknown_argument: return "unexpected argument found";
    case K::invalid_subcommand: return "unrecognized subcommand";
    case K::no_equals: return "equal is needed when assigning values to one of the arguments";
    case K::value_validation: return "invalid value for one of the arguments";
    case K::too_many_values: return "unexpected value for an argument found";
    case K::too_few_values: return "more values required for an argument";
    case K::wrong_number_of_values: return "too many or too few values for an argument";
    case K::argument_conflict: return "an argument cannot be used with one or more of the other specified arguments";
    case K::missing_required_argument: return "one or more required arguments were not provided";
    case K::missing_subcommand: return "a subcommand is required but one was not provided";
    case K::invalid_utf8: return "invalid UTF-8 was detected in one or more arguments";
    // Null sends render() on to the error's source text.
    default: return nullptr;
  }
}

// first is shared by the calls for one report: the first tip is set off by a blank line and later
// ones follow directly.
void suggestion(std::string& out, bool& first, const Styles& st, const char* what,
                const std::vector<std::string>& names) {
  if (names.empty()) return;
  out += first ? "\n\n" : "\n";
  first = false;
  out += "  " + st.valid("tip:");
  if (names.size() == 1) {
    out += std::string(" a similar ") + what + " exists: '" + st.valid(names[0]) + "'";
  } else {
    out += std::string(" some similar ") + what + "s exist: ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) out += ", ";
      out += "'" + st.valid(names[i]) + "'";
    }
  }
}

// The text ends with a newline whether or not there is a help pointer.
void tail(std::string& out, const UsageError& e, const Styles& st) {
  if (e.usage) out += "\n\n" + *e.usage;
  if (e.help_flag)
    out += "\n\nFor more information, try '" + st.literal(*e.help_flag) + "'.\n";
  else
    out += "\n";
}

}  // namespace

// An entry without white space is returned untouched, even if it holds quotes or backslashes.
// Otherwise it is quoted and escaped: a b\c becomes "a b\\c", and a line break becomes the two
// characters \n, so the list stays on one line.
std::string quote_list_entry(const std::string& entry) {
  if (!has_space(entry)) return entry;
  std::string out = "\"";
  for (char c : entry) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// For a ready-made sentence: render() still puts the label before it and adds the usage and help
// lines that were set.
UsageError UsageError::plain(UsageErrorKind kind, std::string text) {
  UsageError e;
  e.kind = kind;
  e.form = MessageForm::plain;
  e.message = std::move(text);
  return e;
}

// For text that is complete already, such as a help page; render() returns it unchanged, without
// label, usage or escaping.
UsageError UsageError::finished(UsageErrorKind kind, std::string text) {
  UsageError e;
  e.kind = kind;
  e.form = MessageForm::finished;
  e.message = std::move(text);
  return e;
}

std::string UsageError::render(bool styled) const {
  Styles st{styled};
  if (form == MessageForm::finished) return message;
  std::string out = st.error("error:") + " ";
  if (form == MessageForm::plain) {
    out += base::terminal_text(message, true);
    tail(out, *this, st);
    return out;
  }
  // Most specific wording first: the sentence with context, then the kind's general one, then the
  // source text, and "unknown cause" when there is none.
  if (auto s = sentence(*this, st)) {
    out += *s;
  } else if (const char* f = fallback(kind)) {
    out += f;
  } else {
    out += source ? base::terminal_text(*source, true) : "unknown cause";
  }
  bool first = true;
  suggestion(out, first, st, "subcommand", suggested_subcommands);
  suggestion(out, first, st, "argument", suggested_args);
  suggestion(out, first, st, "value", suggested_values);
  if (!tips.empty()) {
    // Each tip starts with its own line break, so one more is needed for the blank line when no
    // suggestion has made it.
    if (first) out += "\n";
    for (const auto& t : tips) out += "\n  " + st.valid("tip:") + " " + base::terminal_text(t, true);
  }
  tail(out, *this, st);
  return out;
}

// Help shown because a bare command was incomplete has a kind of its own that is not listed here,
// so it goes to standard error with status 2.
bool UsageError::to_stdout() const {
  return kind == UsageErrorKind::display_help || kind == UsageErrorKind::display_version;
}

int UsageError::exit_code() const { return to_stdout() ? 0 : 2; }

// Writes the report and returns the status without ending the process, which is left to the
// caller.
int UsageError::report() const {
  FILE* stream = to_stdout() ? stdout : stderr;
  // Help pages are written by the help renderer, unstyled; reports are styled on a terminal only,
  // and not when the person asked for no colour.
  bool styled = form != MessageForm::finished && base::colour_allowed(fileno(stream));
  std::string text = render(styled);
  // The length is passed explicitly, so a zero byte in the text would not cut it short.
  std::fwrite(text.data(), 1, text.size(), stream);  // a closed pipe changes nothing: the status stands
  std::fflush(stdout);
  std::fflush(stderr);
  return exit_code();
}

}  // namespace olva::cli::grammar
