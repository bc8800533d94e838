/*
 * Gives the JSON answer about the signed-in account its C++ shape: WhoAmI reads the account with
 * one Membership per organization, while WhoEmail reads the same answer for its address alone.
 */
#pragma once
// The signed-in account and its organizations.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"

namespace olva::client {

/// One organization of the account.
struct Membership {
  std::string org_id;
  std::optional<std::string> avatar_hash;
  std::string member_id;
  std::optional<std::string> slug;
  std::vector<std::string> former_slugs;
  std::int64_t members = 1;  ///< absent means 1
  bool admin = false;
  bool is_default = false;
};
// A field marked defaulted keeps its initializer when the key is absent, which is how `members`
// becomes 1 and not 0. `org_id` and `member_id` carry no such mark.
OLVA_JSON_RECORD(Membership, org_id, (avatar_hash, base::json::defaulted), member_id, (slug, base::json::defaulted),
                 (former_slugs, base::json::defaulted), (members, base::json::defaulted),
                 (admin, base::json::defaulted), (is_default, base::json::defaulted))

/// The answer of GET /v1/whoami.
struct WhoAmI {
  std::string account_id;
  std::string email;
  std::string kind;
  bool email_verified = false;
  bool default_organization_finished = false;
  bool said_where_from = false;
  std::optional<std::string> first_name;
  std::optional<std::string> avatar_hash;
  std::optional<std::string> last_name;
  std::optional<std::string> ai_organization;
  std::vector<Membership> organizations;
};
// `said_where_from` may be absent and then reads as false; `email_verified` and
// `default_organization_finished` are not marked so. A new key that some answers omit needs the
// mark as well.
OLVA_JSON_RECORD(WhoAmI, account_id, email, kind, email_verified, default_organization_finished,
                 (said_where_from, base::json::defaulted), (first_name, base::json::defaulted),
                 (avatar_hash, base::json::defaulted), (last_name, base::json::defaulted),
                 (ai_organization, base::json::defaulted), organizations)

/// The same answer read narrowly: only the e-mail address.
struct WhoEmail {
  std::string email;
};
OLVA_JSON_RECORD(WhoEmail, email)

}  // namespace olva::client
