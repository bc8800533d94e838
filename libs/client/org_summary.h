#pragma once
// Organization names and slugs made from what people type, and the short summary of one
// organization of the signed-in account that pickers and notices show.

#include <optional>
#include <string>
#include <string_view>

#include "client/account_records.h"
#include "client/whoami_records.h"

namespace olva::client {

/// Slug characters (a-z, 0-9, '-') of a display name: trimmed and lower-cased, å/æ/ø spelt a/ae/o,
/// every other run of characters one '-', at most 32 long; possibly empty.
std::string slugify_name(std::string_view name);

/// A slug of at most 28 characters from the part of an e-mail address before its '@', "u-" in front
/// when it does not begin with a letter.
std::string slug_from_email(std::string_view email);

/// What the slug of an account's own organization was generated from.
struct PersonalSlugCandidates {
  std::string base;  ///< slug characters of the person's name, beginning with a letter or "u-"
  std::string hex;   ///< the first 12 hexadecimal digits of the organization id
  int shortest = 5;  ///< the suffix lengths generation may have used, both ends included
  int longest = 12;
};

/// The candidates for a person (optional display name, else the e-mail's local part) and an id.
PersonalSlugCandidates personal_slug_candidates(const std::optional<std::string>& name, std::string_view email,
                                                std::string_view id);

/// Whether `slug` is the generated slug for suffix length `k`: the base cut to 26 - k bytes without
/// trailing '-', then "s-org-" and the first k digits.
bool is_personal_slug_candidate(const PersonalSlugCandidates& candidates, int k,
                                const std::optional<std::string>& slug);

/// The title of an account's own organization: the trimmed preferred name, else the e-mail's slug,
/// followed by "'s organization".
std::string default_organization_title(const std::optional<std::string>& preferred, std::string_view fallback);

/// The first character of each of the first two words (runs of letters and digits), upper-cased;
/// "?" when the text has none.
std::string alphanumeric_words(std::string_view text);

/// The summary of one membership: named by its slug, or after its owner when it has none or is the
/// account's own organization still carrying its generated slug.
OrgSummary org_summary_of_membership(const Membership& membership, const WhoAmI& who);

}  // namespace olva::client
