#pragma once
// Single-record answers of the account, token, notification-preference and organization requests.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <variant>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "client/vault_records.h"

namespace olva::client {

/// The answer of GET /v1/account/plan.
struct Plan {
  std::optional<std::int64_t> deletion_effective_at;  ///< Unix milliseconds; none: no deletion scheduled
};
OLVA_JSON_RECORD(Plan, (deletion_effective_at, base::json::defaulted))

/// A backup token (POST /v1/tokens asking for one).
struct IssuedBackupToken {
  std::string token;
  std::optional<std::int64_t> expires_at;
};
OLVA_JSON_RECORD(IssuedBackupToken, token, (expires_at, base::json::defaulted))

/// An API token (POST /v1/tokens, wire name Issued).
struct IssuedToken {
  std::string token;
  std::int64_t expires_at = 0;
  std::vector<std::string> scopes;
};
OLVA_JSON_RECORD_NAMED(IssuedToken, "Issued", token, expires_at, scopes)

/// The kinds of notification whose delivery can be chosen.
enum class NotificationKind {
  AgentFinished,
  AgentNeedsYou,
  AgentMessage,
  Reminder,
  Invitation,
  DeviceAsking,
  AccessOwed,
  Credits,
  AccountDeletion,
  Announcement,
};
OLVA_JSON_ENUM(NotificationKind, "AgentFinished", "AgentNeedsYou", "AgentMessage", "Reminder", "Invitation",
               "DeviceAsking", "AccessOwed", "Credits", "AccountDeletion", "Announcement")

/// The routes a notification takes.
enum class NotificationDelivery { Email, Desktop, Mobile };
OLVA_JSON_ENUM(NotificationDelivery, "Email", "Desktop", "Mobile")

/// One notification choice held by the service.
struct Chosen {
  NotificationKind notify = NotificationKind::AgentFinished;
  NotificationDelivery delivery = NotificationDelivery::Desktop;
  bool on = false;
};
OLVA_JSON_RECORD(Chosen, notify, delivery, on)

/// The answer of GET /v1/account/notifications (wire name Preferences).
struct NotificationPreferences {
  std::vector<Chosen> changed;
};
OLVA_JSON_RECORD_NAMED(NotificationPreferences, "Preferences", changed)

/// The answer of POST /v1/auth/signin.
struct SignedInLocked {
  std::string token;
  std::string account_id;
  std::string email;
  std::int64_t expires_at = 0;
};
OLVA_JSON_RECORD(SignedInLocked, token, account_id, email, expires_at)

/// The answer of POST /v1/account/email/confirm.
struct Changed {
  std::string email;
};
OLVA_JSON_RECORD(Changed, email)

/// The answer of POST /v1/account/name (wire name Named).
struct AccountName {
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
};
OLVA_JSON_RECORD_NAMED(AccountName, "Named", (first_name, base::json::defaulted), (last_name, base::json::defaulted))

/// The answer of POST /v1/account/factors/totp.
struct Enrolment {
  std::string id;
  std::string url;
};
OLVA_JSON_RECORD(Enrolment, id, url)

/// The answer of POST /v1/account/recovery-codes.
struct Codes {
  std::vector<std::string> codes;
};
OLVA_JSON_RECORD(Codes, codes)

/// The answer of GET /v1/orgs/<org>/members/<member>/keys, read narrowly.
struct Keys {
  std::string account_id;
};
OLVA_JSON_RECORD(Keys, account_id)

/// A new organization (POST /v1/orgs, wire name Out).
struct NewOrgOut {
  std::string org_id;
  std::string slug;
};
OLVA_JSON_RECORD_NAMED(NewOrgOut, "Out", org_id, slug)

/// An organization rebuilt from a backup (POST /v1/orgs, wire name Out).
struct RestoredOrgOut {
  std::string org_id;
};
OLVA_JSON_RECORD_NAMED(RestoredOrgOut, "Out", org_id)

/// The answer of GET /v1/orgs/<org>/invitees/<invitee>.
struct Invitee {
  std::string account_id;
};
OLVA_JSON_RECORD(Invitee, account_id)

/// The answer of POST /v1/orgs/<org>/invites (wire name Minted).
struct MintedInvite {
  std::int64_t expires_at = 0;
};
OLVA_JSON_RECORD_NAMED(MintedInvite, "Minted", expires_at)

/// The answer of PUT /v1/orgs/<org>/keyrings/<keyring>/permissions (wire name Out).
struct PermissionsOut {
  std::vector<std::string> permissions;
};
OLVA_JSON_RECORD_NAMED(PermissionsOut, "Out", permissions)

/// The answer of DELETE /v1/orgs/<org>/groups/<group>/grants/<vault>.
struct Revoked {
  bool rotate_to_be_sure = false;
};
OLVA_JSON_RECORD(Revoked, rotate_to_be_sure)

/// The short description of one organization.
struct OrgSummary {
  std::string id;
  std::optional<std::string> picture;
  std::string initials;
  std::string name;
  std::optional<std::string> slug;
  bool alone = false;
  bool admin = false;
};
OLVA_JSON_RECORD(OrgSummary, id, (picture, base::json::defaulted), initials, name, (slug, base::json::defaulted), alone,
                 admin)

/// How a record write must find the service's copy: always, no record yet, or a record whose key matches.
struct WriteAny {};
OLVA_JSON_RECORD_NAMED(WriteAny, "Any")
struct WriteAbsent {};
OLVA_JSON_RECORD_NAMED(WriteAbsent, "Absent")
struct WriteMatchesKey {
  ByteString key;
};
OLVA_JSON_RECORD_NAMED(WriteMatchesKey, "MatchesKey", key)
struct RecordWriteCondition : std::variant<WriteAny, WriteAbsent, WriteMatchesKey> {
  using variant::variant;
};
OLVA_JSON_UNION_NAMES(RecordWriteCondition, base::json::internally_tagged("kind"), "any", "absent", "matches_key")

/// The body of PUT /v1/orgs/<org>/records/<id>.
struct RecordWrite {
  std::string vault;
  std::uint32_t vault_epoch = 0;
  std::string kind;
  ByteString label;
  ByteString body;
  ByteString key;
  RecordWriteCondition condition;
};
OLVA_JSON_RECORD(RecordWrite, vault, vault_epoch, kind, label, body, key, condition)

/// An organization backup: the vault snapshot and the sealed bodies taken with it.
struct Export {
  VaultSnapshot snapshot;
  std::vector<RecordBlob> records;
};
OLVA_JSON_RECORD(Export, snapshot, (records, base::json::defaulted))

/// The file form of an export: compact JSON and a line feed.
std::string write_export(const Export& e);

/// An organization backup file: none when it does not exist, else the export or a message.
base::Result<std::optional<Export>> read_org_backup_file(const std::filesystem::path& path);

}  // namespace olva::client
