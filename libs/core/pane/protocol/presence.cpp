/*
 * Turns an actor and a focus into a presence entry with a readable label, and puts entries in id
 * order. For a person the name is decoded into code points and split into words to find the
 * initials; an agent's entry leaves them empty. The entry's path is not set here.
 */
#include "core/pane/protocol/presence.h"

#include <utf8proc.h>

#include <algorithm>

#include "base/text.h"

namespace olva::core::pane::protocol {

namespace {

// at and len count bytes in the source string, so a character can be cut out again undecoded.
struct CodePoint {
  utf8proc_int32_t cp;
  std::size_t at, len;
};

std::vector<CodePoint> code_points(std::string_view s) {
  std::vector<CodePoint> out;
  std::size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t cp;
    // Passing the remaining size keeps the decoder from reading past the end of a view that need
    // not be null-terminated.
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) {
      ++i;  // a stray byte is no letter and no space
      continue;
    }
    out.push_back({cp, i, static_cast<std::size_t>(n)});
    i += static_cast<std::size_t>(n);
  }
  return out;
}

// Punctuation, symbols and combining marks fall outside these categories, so initials pass over
// them.
bool is_letter_or_digit(utf8proc_int32_t cp) {
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO: return true;
    default: return false;
  }
}

// Takes the first letter or digit of the first and last words, keeping its case: "jean-luc de la
// Étoile" gives "jÉ".
std::string initials(std::string_view name) {
  auto cps = code_points(name);
  std::vector<std::pair<std::size_t, std::size_t>> words;  // [first, last) indexes into cps
  for (std::size_t i = 0; i < cps.size();) {
    while (i < cps.size() && base::is_unicode_space(static_cast<char32_t>(cps[i].cp))) ++i;
    std::size_t start = i;
    while (i < cps.size() && !base::is_unicode_space(static_cast<char32_t>(cps[i].cp))) ++i;
    if (i > start) words.emplace_back(start, i);
  }
  auto first_of = [&](std::pair<std::size_t, std::size_t> w) -> std::string {
    for (std::size_t k = w.first; k < w.second; ++k)
      if (is_letter_or_digit(cps[k].cp)) return std::string(name.substr(cps[k].at, cps[k].len));
    return {};
  };
  std::string out;
  if (!words.empty()) out += first_of(words.front());
  // Needs two words, or "Ann" would give "AA".
  if (words.size() >= 2) out += first_of(words.back());
  return out.empty() ? "?" : out;
}

}  // namespace

PresenceEntry build_presence_entry(std::string key, PresenceActor actor, PresenceFocus focus) {
  PresenceEntry e;
  e.id = std::move(key);
  std::string name;
  if (const auto* p = std::get_if<presence_actor::Person>(&actor)) {
    name = p->identity.name;
    e.initials = initials(name);
  } else {
    // std::get throws for any alternative but Agent, so a third kind of actor needs its own
    // branch.
    const auto& a = std::get<presence_actor::Agent>(actor);
    name = a.title.empty() ? a.name : a.name + ": " + a.title;
  }
  std::string_view verb;
  switch (focus.activity) {
    case PresenceActivity::viewing: verb = "viewing"; break;
    case PresenceActivity::reading: verb = "reading"; break;
    case PresenceActivity::editing:
      verb = std::holds_alternative<presence_target::Chat>(focus.target) ? "typing" : "editing";
      break;
    case PresenceActivity::searching: verb = "searching"; break;
    case PresenceActivity::using_: verb = "using browser"; break;
  }
  // The label must be finished before actor and focus are moved from below.
  e.label = name + " " + std::string(verb);
  e.actor = std::move(actor);
  e.focus = std::move(focus);
  return e;
}

void sort_presence_entries(std::vector<PresenceEntry>& entries) {
  // Entries with equal ids keep their relative order.
  std::stable_sort(entries.begin(), entries.end(), [](const PresenceEntry& a, const PresenceEntry& b) { return a.id < b.id; });
}

}  // namespace olva::core::pane::protocol
