/*
 * Stores the outcome of a parse and hands it to the readers by argument id. entry() creates or
 * finds the record of an argument, and the typed readers go through checked(), which aborts if the
 * type asked for is not the declared one. Values stay text until read. A chosen subcommand has a
 * Matches of its own, nested under this one.
 */
#include "cli/grammar/matches.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "cli/grammar/command.h"

namespace olva::cli::grammar {

namespace {
// The views need not end in NUL, so each is printed with an explicit length, which printf takes as
// an int.
[[noreturn]] void type_mismatch(std::string_view id, std::string_view asked, std::string_view declared) {
  // The grammar and the readers are written together; a mismatch is a fault of the program.
  std::fprintf(stderr, "Mismatch between definition and access of `%.*s`. Could not downcast to %.*s, need to downcast to %.*s\n",
               static_cast<int>(id.size()), id.data(), static_cast<int>(asked.size()), asked.data(),
               static_cast<int>(declared.size()), declared.data());
  std::abort();
}
}  // namespace

// Names the argument by its id, because the readers have no Arg whose display form could be shown.
UsageError missing_argument_error(std::string_view id) {
  return UsageError::plain(UsageErrorKind::missing_required_argument,
                           "the following required argument was not provided: " + std::string(id));
}

UsageError missing_subcommand_error() {
  return UsageError::plain(UsageErrorKind::missing_subcommand, "a subcommand is required but one was not provided");
}

UsageError unrecognized_subcommand_error(std::string_view name) {
  return UsageError::plain(UsageErrorKind::invalid_subcommand,
                           "the subcommand '" + std::string(name) + "' wasn't recognized");
}

// The pointer leads into args_, so it must not outlive this object. Null means no entry at all.
const MatchedArg* Matches::find(std::string_view id) const {
  for (const auto& a : args_)
    if (a.id == id) return &a;
  return nullptr;
}

// Repeated occurrences share one entry, which lets their values add up. For an id already present,
// type_name is ignored and the first one stays.
MatchedArg& Matches::entry(const std::string& id, const std::string& type_name) {
  for (auto& a : args_)
    if (a.id == id) return a;
  args_.push_back(MatchedArg{id, type_name});
  return args_.back();
}

// An absent id returns null without a type check, so a wrong type name shows up only once the
// argument has an entry.
const MatchedArg* Matches::checked(std::string_view id, std::string_view type_name) const {
  const MatchedArg* m = find(id);
  if (m && m->type_name != type_name) type_mismatch(id, type_name, m->type_name);
  return m;
}

bool Matches::contains(std::string_view id) const { return find(id) != nullptr; }

// An entry filled from its default is contained but not given.
bool Matches::given(std::string_view id) const {
  const MatchedArg* m = find(id);
  return m && m->source != ValueSource::default_value;
}

// An entry without values counts as missing. Any text other than "true" reads as false.
ParseResult<bool> Matches::flag(std::string_view id) const {
  const MatchedArg* m = checked(id, "bool");
  if (!m || m->values.empty()) return std::unexpected(missing_argument_error(id));
  return m->values.front() == "true";
}

std::optional<std::string> Matches::text(std::string_view id) const { return typed(id, "String"); }

ParseResult<std::string> Matches::required_text(std::string_view id) const {
  auto v = text(id);
  if (!v) return std::unexpected(missing_argument_error(id));
  return *v;
}

// Gives the first value only. Absent and given without a value both come back empty; given() tells
// them apart.
std::optional<std::string> Matches::typed(std::string_view id, std::string_view type_name) const {
  const MatchedArg* m = checked(id, type_name);
  if (!m || m->values.empty()) return std::nullopt;
  return m->values.front();
}

// Unlike the other value readers, it does not check the declared type.
std::vector<std::string> Matches::list(std::string_view id) const {
  const MatchedArg* m = find(id);
  return m ? m->values : std::vector<std::string>{};
}

std::optional<std::uint64_t> Matches::u64(std::string_view id) const {
  auto v = typed(id, "u64");
  if (!v) return std::nullopt;
  std::string_view s = *v;
  // from_chars accepts no plus sign, so "+7" is cut to "7" before conversion.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::uint64_t out = 0;
  std::from_chars(s.data(), s.data() + s.size(), out);  // checked when parsed
  return out;
}

ParseResult<std::uint64_t> Matches::required_u64(std::string_view id) const {
  auto v = u64(id);
  if (!v) return std::unexpected(missing_argument_error(id));
  return *v;
}

// The view points into sub_name_ and is valid only while this object lives and its subcommand is
// not replaced.
std::optional<std::string_view> Matches::subcommand_name() const {
  if (!sub_) return std::nullopt;
  return std::string_view(sub_name_);
}

// Null when no subcommand was chosen, so test it or subcommand_name() before use.
const Matches* Matches::subcommand_matches() const { return sub_.get(); }

// Held by pointer because a Matches cannot contain another directly. A second call replaces the
// earlier subcommand.
void Matches::set_subcommand(std::string name, Matches m) {
  sub_name_ = std::move(name);
  sub_ = std::make_shared<Matches>(std::move(m));
}

}  // namespace olva::cli::grammar
