#pragma once
// Organization members, devices, invitations, membership changes, service keys, join requests,
// sharing policy and the notification publisher grant.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"

namespace olva::client {

/// One member of an organization as the service lists them.
struct DirectoryEntry {
  std::string email;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  std::optional<std::string> account_id;
  std::optional<std::string> avatar_hash;
  std::optional<std::string> service_name;
  std::string member_id;
  bool admin = false;
  std::string handle;
  bool active = false;
  std::int64_t joined_at = 0;
};
OLVA_JSON_RECORD(DirectoryEntry, email, (first_name, base::json::defaulted), (last_name, base::json::defaulted),
                 (account_id, base::json::defaulted), (avatar_hash, base::json::defaulted),
                 (service_name, base::json::defaulted), member_id, (admin, base::json::defaulted), handle, active,
                 joined_at)

/// The answer of GET /v1/orgs/<org>/members.
struct Directory {
  std::vector<DirectoryEntry> members;
};
OLVA_JSON_RECORD(Directory, members)

/// One member as the declaration apply flow reads the members answer: only what it needs.
struct DirectoryBriefEntry {
  std::string email;
  bool active = false;
  std::optional<std::string> service_name;
};
OLVA_JSON_RECORD_NAMED(DirectoryBriefEntry, "Entry", email, active, (service_name, base::json::defaulted))

/// The same answer of GET /v1/orgs/<org>/members, read narrowly.
struct DirectoryBrief {
  std::vector<DirectoryBriefEntry> members;
};
OLVA_JSON_RECORD_NAMED(DirectoryBrief, "Directory", members)

/// How far a device reaches: the whole account, or one organization.
enum class DeviceReach { full, scoped };
OLVA_JSON_ENUM(DeviceReach, "full", "scoped")

/// One device registered in an organization (POST /v1/orgs/<org>/devices).
struct DeviceInOrg {
  std::string device;
  std::vector<std::uint8_t> public_key;  ///< wire key `public`
  DeviceReach reach = DeviceReach::full;
  std::string label;
};
OLVA_JSON_RECORD(DeviceInOrg, device, (public_key, base::json::rename("public")), reach, label)

/// The body of POST /v1/orgs/<org>/devices.
struct DeviceQuery {
  std::string device;
};
OLVA_JSON_RECORD(DeviceQuery, device)

/// One invitation waiting for the signed-in account (GET /v1/invites).
struct MyInvite {
  std::string id;
  std::string org_id;
  std::optional<std::string> slug;
  std::int64_t expires_at = 0;
};
OLVA_JSON_RECORD(MyInvite, id, org_id, slug, expires_at)

/// A member's removal as the people command reads it (wire name Removed).
struct MemberRemoved {
  std::vector<std::string> rotate;
  std::vector<std::string> orphaned;
  std::vector<std::string> rotate_secrets;
  bool cancelled_invitation = false;
};
OLVA_JSON_RECORD_NAMED(MemberRemoved, "Removed", rotate, (orphaned, base::json::defaulted), rotate_secrets,
                       (cancelled_invitation, base::json::defaulted))

/// The same answer as the organization client reads it.
struct Removal {
  bool cancelled_invitation = false;
  std::vector<std::string> rotate;
  std::vector<std::string> rotate_secrets;
};
OLVA_JSON_RECORD(Removal, (cancelled_invitation, base::json::defaulted), rotate, rotate_secrets)

/// One keyring key a member is owed (GET /v1/orgs/<org>/owed).
struct Owed {
  std::string member_id;
  std::string keyring_id;
  std::int64_t since = 0;
  std::string source;
};
OLVA_JSON_RECORD(Owed, member_id, keyring_id, since, source)

/// The acknowledgement of an organization write.
struct Created {
  std::string org_id;
};
OLVA_JSON_RECORD(Created, org_id)

/// The code a machine's service key request got (POST /v1/services/requests).
struct ServiceRequested {
  std::string code;
};
OLVA_JSON_RECORD(ServiceRequested, code)

/// A service key waiting for approval (GET /v1/services/<code>).
struct PendingService {
  std::string code;
  std::string name;
  std::vector<std::uint8_t> public_key;
  std::string fingerprint;
  std::int64_t expires_at = 0;
};
OLVA_JSON_RECORD(PendingService, code, name, public_key, fingerprint, expires_at)

/// A company sign-in join request the account made.
struct JoinAsked {
  std::string org_id;
  std::optional<std::string> slug;
  std::vector<std::string> approvers;
  std::int64_t since = 0;
};
OLVA_JSON_RECORD(JoinAsked, org_id, slug, approvers, since)

/// A person asking to join an organization the account can approve.
struct JoinRequest {
  std::string org_id;
  std::string email;
  std::string name;
  std::string work_email;
  std::int64_t since = 0;
};
OLVA_JSON_RECORD(JoinRequest, org_id, email, name, work_email, since)

/// The answer of GET /v1/sso/requests.
struct JoinRequests {
  std::vector<JoinAsked> asked;
  std::vector<JoinRequest> asking;
};
OLVA_JSON_RECORD(JoinRequests, asked, asking)

/// An organization's sharing setting (GET /v1/orgs/<org>/sharing); it refuses unknown keys.
struct SharingPolicy {
  bool allow_members = false;
};
OLVA_JSON_RECORD(SharingPolicy, allow_members)

/// The publisher token (PUT /v1/account/notifications/publisher, wire name Granted).
struct PublisherGranted {
  std::string token;
};
OLVA_JSON_RECORD_NAMED(PublisherGranted, "Granted", token)

}  // namespace olva::client
