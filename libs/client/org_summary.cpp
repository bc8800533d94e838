/*
 * Turns names and e-mail addresses into slugs, titles and initials, and builds an organization's
 * summary from them. Text is decoded into code points first, so case mapping and letter tests work
 * on whole characters. No slug is marked as generated: the summary rebuilds the candidates from
 * the owner's name, e-mail and organization id and compares them with the slug it was given. Any
 * change to the slug rules therefore also changes which existing slugs are recognized.
 */
#include "client/org_summary.h"

#include <utf8proc.h>

#include <cctype>
#include <vector>

#include "base/text.h"

namespace olva::client {
namespace {

std::vector<utf8proc_int32_t> code_points(std::string_view text) {
  std::vector<utf8proc_int32_t> out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t c = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    if (n <= 0) {  // an invalid byte stands for itself as U+FFFD
      c = 0xFFFD;
      // Stepping over one byte keeps the loop moving, since utf8proc reports errors as negative
      // lengths.
      n = 1;
    }
    out.push_back(c);
    p += n;
    left -= n;
  }
  return out;
}

std::string encode(utf8proc_int32_t c) {
  // Four bytes hold the longest UTF-8 sequence.
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(c, buf);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

std::string lower(std::string_view text) {
  std::string out;
  for (auto c : code_points(text)) out += encode(utf8proc_tolower(c));
  return out;
}

bool is_slug_letter_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

void trim_trailing_dashes(std::string& s) {
  while (!s.empty() && s.back() == '-') s.pop_back();
}

void cut(std::string& s, std::size_t bytes) {
  if (s.size() > bytes) s.resize(bytes);  // slug characters are ASCII: a byte cut is a character cut
}

bool begins_with_letter(const std::string& s) { return !s.empty() && s.front() >= 'a' && s.front() <= 'z'; }

bool is_alphanumeric(utf8proc_int32_t c) {
  // Letters and all three kinds of number count, but combining marks do not, so a separate accent
  // ends a word.
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

std::string before_at(std::string_view email) {
  auto at = email.find('@');
  return std::string(at == std::string_view::npos ? email : email.substr(0, at));
}

}  // namespace

std::string slugify_name(std::string_view name) {
  std::string out;
  bool separated = false;
  for (auto c : code_points(lower(base::trim_unicode_space(name)))) {
    std::string_view spelt;
    // The narrowing cast is meaningful only for ASCII; the branch that uses it checks c < 0x80
    // first.
    char ascii[2] = {static_cast<char>(c), 0};
    if (c == 0xE5) spelt = "a";
    else if (c == 0xE6) spelt = "ae";
    else if (c == 0xF8) spelt = "o";
    else if (c < 0x80 && is_slug_letter_or_digit(static_cast<char>(c))) spelt = std::string_view(ascii, 1);
    if (!spelt.empty()) {
      out += spelt;
      // Other accented letters have no spelling here and act as separators, so "École" becomes
      // "cole".
      separated = false;
    } else if (!out.empty() && !separated) {
      out += '-';
      separated = true;
    }
  }
  trim_trailing_dashes(out);
  cut(out, 32);
  // The cut can end right after a '-': 31 letters, '-' and "b" make 33 characters, and cutting to
  // 32 leaves the dash last.
  trim_trailing_dashes(out);
  return out;
}

std::string slug_from_email(std::string_view email) {
  std::string local = lower(before_at(email));
  std::string out;
  // Unlike slugify_name, this writes one '-' for each refused character, so "a..b" gives "a--b",
  // and it keeps '_'.
  for (auto c : code_points(local))
    out += (c < 0x80 && (is_slug_letter_or_digit(static_cast<char>(c)) || c == '_')) ? static_cast<char>(c) : '-';
  std::size_t first = out.find_first_not_of('-');
  out = first == std::string::npos ? std::string() : out.substr(first);
  trim_trailing_dashes(out);
  // Added before the cut, so the prefix counts towards the 28 characters. An empty local part
  // becomes "u-" and, after the last trim, "u".
  if (!begins_with_letter(out)) out = "u-" + out;
  cut(out, 28);
  trim_trailing_dashes(out);
  return out;
}

PersonalSlugCandidates personal_slug_candidates(const std::optional<std::string>& name, std::string_view email,
                                                std::string_view id) {
  std::string use;
  // A name of nothing but spaces is treated like a missing one.
  if (name && !base::trim_unicode_space(*name).empty()) use = std::string(base::trim_unicode_space(*name));
  else use = before_at(email);
  std::string no_quotes;
  // Straight and curly apostrophes are dropped first; otherwise "O'Brien" would become "o-brien"
  // and not "obrien".
  for (auto c : code_points(use))
    if (c != '\'' && c != 0x2019) no_quotes += encode(c);
  PersonalSlugCandidates out;
  out.base = slugify_name(no_quotes);
  // The second pass through slugify_name turns the '_' that slug_from_email keeps into '-'.
  if (out.base.empty()) out.base = slugify_name(slug_from_email(email));
  if (!begins_with_letter(out.base)) out.base = "u-" + out.base;
  for (char c : id) {
    // Characters that are not hex digits are skipped and letter case is kept. An id with fewer
    // than 12 digits gives a shorter hex.
    if (out.hex.size() == 12) break;
    if (std::isxdigit(static_cast<unsigned char>(c))) out.hex += c;
  }
  return out;
}

bool is_personal_slug_candidate(const PersonalSlugCandidates& candidates, int k,
                                const std::optional<std::string>& slug) {
  // The upper bound keeps 26 - k from going negative and wrapping to a huge size in the cast
  // below.
  if (!slug || k < 0 || k > 26) return false;
  std::string text = candidates.base;
  cut(text, static_cast<std::size_t>(26 - k));
  trim_trailing_dashes(text);
  // At most 26 - k bytes of base, 6 of "s-org-" and k digits add up to 32. With k = 5, "obrien"
  // and "9F3a77c1e2d4" give "obriens-org-9F3a7".
  text += "s-org-";
  text += candidates.hex.substr(0, static_cast<std::size_t>(k));
  return text == *slug;
}

std::string default_organization_title(const std::optional<std::string>& preferred, std::string_view fallback) {
  std::string name;
  if (preferred) name = std::string(base::trim_unicode_space(*preferred));
  // Also taken when the preferred name was given but held only spaces.
  if (name.empty()) name = slug_from_email(fallback);
  return name + "'s organization";
}

std::string alphanumeric_words(std::string_view text) {
  std::string out;
  int words = 0;
  bool in_word = false;
  for (auto c : code_points(text)) {
    if (!is_alphanumeric(c)) {
      in_word = false;
      continue;
    }
    // Only the first character of a word is used; the rest is passed over until something that is
    // neither letter nor digit resets in_word.
    if (in_word) continue;
    in_word = true;
    out += encode(utf8proc_toupper(c));
    if (++words == 2) break;
  }
  return out.empty() ? "?" : out;
}

OrgSummary org_summary_of_membership(const Membership& membership, const WhoAmI& who) {
  std::string default_name = default_organization_title(who.first_name, who.email);
  OrgSummary s;
  s.id = membership.org_id;
  // Initials follow the slug even when the name below falls back to the owner's title.
  s.initials = alphanumeric_words(membership.slug ? *membership.slug : default_name);
  if (membership.is_default && membership.slug) {
    auto candidates = personal_slug_candidates(who.first_name, who.email, membership.org_id);
    bool generated = false;
    // The suffix length used at generation is not stored, so each length from shortest to longest
    // is tried until one matches.
    for (int k = candidates.shortest; k <= candidates.longest && !generated; ++k)
      generated = is_personal_slug_candidate(candidates, k, membership.slug);
    s.name = generated ? default_name : *membership.slug;
  } else {
    s.name = membership.slug ? *membership.slug : default_name;
  }
  s.slug = membership.slug;
  // A count of zero counts as alone too.
  s.alone = membership.members < 2;
  s.admin = membership.admin;
  return s;
}

}  // namespace olva::client
