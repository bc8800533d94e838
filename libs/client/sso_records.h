#pragma once
// Company sign-in: an organization's connection, work-account sign-in steps and joins.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/record.h"

namespace olva::client {

/// A company account provider.
enum class SsoProvider { microsoft, google };
OLVA_JSON_ENUM(SsoProvider, "microsoft", "google")

/// "Microsoft" or "Google".
std::string_view sso_provider_label(SsoProvider p);

/// An organization's connection to a company directory.
struct SsoConnection {
  SsoProvider provider = SsoProvider::microsoft;
  std::string tenant;
};
OLVA_JSON_RECORD(SsoConnection, provider, tenant)

/// The answer of GET/PUT/DELETE /v1/orgs/<org>/sso/connection.
struct SsoStatus {
  std::vector<SsoProvider> available;
  std::optional<SsoConnection> connected;
  std::vector<std::string> email_domains;
  std::optional<std::string> linked_email;
};
OLVA_JSON_RECORD(SsoStatus, available, connected, (email_domains, base::json::defaulted),
                 (linked_email, base::json::defaulted))

/// The body of PUT /v1/orgs/<org>/sso/connection.
struct SsoConnectionWrite {
  SsoProvider provider = SsoProvider::microsoft;
  std::string tenant;
  std::vector<std::string> email_domains;
};
OLVA_JSON_RECORD(SsoConnectionWrite, provider, tenant, email_domains)

/// The answer of POST /v1/sso/start.
struct SsoSignIn {
  std::string state;
  std::string authorize_url;
};
OLVA_JSON_RECORD(SsoSignIn, state, authorize_url)

struct SsoPending {};
OLVA_JSON_RECORD_NAMED(SsoPending, "Pending")
struct SsoProven {
  SsoProvider provider = SsoProvider::microsoft;
  std::string tenant;
  std::string email;
  std::string name;
};
OLVA_JSON_RECORD_NAMED(SsoProven, "Proven", provider, tenant, email, name)
struct SsoNeedsAdmin {
  std::string url;
};
OLVA_JSON_RECORD_NAMED(SsoNeedsAdmin, "NeedsAdmin", url)
struct SsoFailed {
  std::string message;
};
OLVA_JSON_RECORD_NAMED(SsoFailed, "Failed", message)

/// The answer of POST /v1/sso/result, tagged by "kind".
struct SsoOutcome : std::variant<SsoPending, SsoProven, SsoNeedsAdmin, SsoFailed> {
  using variant::variant;
};
OLVA_JSON_UNION_NAMES(SsoOutcome, base::json::internally_tagged("kind"), "pending", "proven", "needs_admin", "failed")

struct SsoLocked {
  std::string token;
  std::string account_id;
  std::string email;
  std::int64_t expires_at = 0;
};
OLVA_JSON_RECORD_NAMED(SsoLocked, "Locked", token, account_id, email, expires_at)
struct SsoUnknown {
  std::string email;
  std::string name;
};
OLVA_JSON_RECORD_NAMED(SsoUnknown, "Unknown", email, name)

/// The answer of POST /v1/sso/signin, tagged by "kind".
struct SsoAccount : std::variant<SsoLocked, SsoUnknown> {
  using variant::variant;
};
OLVA_JSON_UNION_NAMES(SsoAccount, base::json::internally_tagged("kind"), "locked", "unknown")

struct JoinLinked {};
OLVA_JSON_RECORD_NAMED(JoinLinked, "Linked")
struct JoinAskedApproval {
  std::vector<std::string> approvers;
};
OLVA_JSON_RECORD_NAMED(JoinAskedApproval, "Asked", approvers)
struct JoinRefused {
  std::string message;
};
OLVA_JSON_RECORD_NAMED(JoinRefused, "Refused", message)

/// What became of a join, tagged by "kind".
struct Joining : std::variant<JoinLinked, JoinAskedApproval, JoinRefused> {
  using variant::variant;
};
OLVA_JSON_UNION_NAMES(Joining, base::json::internally_tagged("kind"), "linked", "asked", "refused")

/// One organization reached by POST /v1/sso/join.
struct Joined {
  std::string org_id;
  std::optional<std::string> slug;
  Joining result;
};
OLVA_JSON_RECORD(Joined, org_id, slug, result)

}  // namespace olva::client
