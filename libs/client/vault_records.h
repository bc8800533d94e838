#pragma once
// An organization's vault as the service shows it: keyrings, grants, records, members, devices and
// permissions, everything sealed still sealed; and the written records and declarations.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/record.h"
#include "client/org_records.h"

namespace olva::client {

using ByteString = std::vector<std::uint8_t>;

/// The id of a keyring.
struct KeyringId {
  std::string value;
  friend bool operator==(const KeyringId&, const KeyringId&) = default;
  friend auto operator<=>(const KeyringId&, const KeyringId&) = default;
};
OLVA_JSON_NEWTYPE(KeyringId, value)

/// The id of a member of an organization.
struct MemberId {
  std::string value;
  friend bool operator==(const MemberId&, const MemberId&) = default;
};
OLVA_JSON_NEWTYPE(MemberId, value)

/// The id of a device.
struct DeviceId {
  std::string value;
  friend bool operator==(const DeviceId&, const DeviceId&) = default;
};
OLVA_JSON_NEWTYPE(DeviceId, value)

/// Who holds a key: {"kind": "member"|"keyring"|"device", "id": ...}.
struct Holder : std::variant<MemberId, KeyringId, DeviceId> {
  using variant::variant;
};
OLVA_JSON_UNION_NAMES(Holder, base::json::adjacently_tagged("kind", "id"), "member", "keyring", "device")

/// Whose keyring it is.
enum class KeyringKind { org, admins, group, vault, personal };
OLVA_JSON_ENUM(KeyringKind, "org", "admins", "group", "vault", "personal")

struct MachineItem {};
OLVA_JSON_RECORD(MachineItem)
struct SshKeyItem {};
OLVA_JSON_RECORD(SshKeyItem)
struct SshCaItem {};
OLVA_JSON_RECORD(SshCaItem)
struct CredentialItem {};
OLVA_JSON_RECORD(CredentialItem)
struct SettingsItem {};
OLVA_JSON_RECORD(SettingsItem)
struct FileKeyItem {};
OLVA_JSON_RECORD(FileKeyItem)
/// A kind this program does not know by name; its wire name is kept.
struct OtherItem {
  std::string name;
};
OLVA_JSON_NEWTYPE(OtherItem, name)

/// What a vault record holds: a plain name, or {"other": name}.
struct VaultItemKind : std::variant<MachineItem, SshKeyItem, SshCaItem, CredentialItem, SettingsItem, FileKeyItem,
                                    OtherItem> {
  using variant::variant;
};
OLVA_JSON_UNION_NAMES(VaultItemKind, base::json::externally_tagged(), "machine", "ssh_key", "ssh_ca", "credential",
                      "settings", "file_key", "other")

/// The kind's name as text (for `other`, the carried name).
std::string vault_item_kind_name(const VaultItemKind& kind);

/// One keyring of the organization.
struct Keyring {
  KeyringId id;
  KeyringKind kind = KeyringKind::org;
  std::uint32_t epoch = 0;
  ByteString public_keys;  ///< wire key `public`
  std::optional<ByteString> label;
  bool is_default = false;
};
OLVA_JSON_RECORD(Keyring, id, kind, epoch, (public_keys, base::json::rename("public"), base::json::defaulted),
                 (label, base::json::defaulted), (is_default, base::json::defaulted))

/// A keyring's key wrapped to a holder (wire name Grant).
struct KeyringGrant {
  KeyringId keyring;
  Holder holder;
  std::uint32_t epoch = 0;
  ByteString blob;
  std::string granted_by;
  std::optional<std::int64_t> expires_at;
};
// `expires_at` may be left out of the object form, never out of the array form.
OLVA_JSON_RECORD_NAMED(KeyringGrant, "Grant", keyring, holder, epoch, blob, granted_by, expires_at)

/// One vault item, its body not included.
struct VaultRecord {
  std::string id;
  KeyringId vault;
  VaultItemKind kind;
  std::vector<Holder> direct;
  std::optional<ByteString> label;
  std::optional<ByteString> key;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> updated_at;
};
OLVA_JSON_RECORD(VaultRecord, id, vault, kind, direct, (label, base::json::defaulted), (key, base::json::defaulted),
                 (created_at, base::json::defaulted), (updated_at, base::json::defaulted))

/// A member and its standing (wire name Member).
struct VaultMember {
  MemberId member;
  bool active = false;
};
OLVA_JSON_RECORD_NAMED(VaultMember, "Member", member, active)

/// A device known to the organization (wire name Device).
struct VaultDevice {
  std::string id;
  std::string owner;
  DeviceReach reach = DeviceReach::full;
  std::string label;
  ByteString public_keys;  ///< wire key `public`
};
OLVA_JSON_RECORD_NAMED(VaultDevice, "Device", id, owner, reach, label, (public_keys, base::json::rename("public")))

/// Which keyring confers a permission, as the service sends it (wire name Row).
struct PermissionRow {
  KeyringId keyring;
  std::string permission;
};
OLVA_JSON_RECORD_NAMED(PermissionRow, "Row", keyring, permission)

/// The organization permissions a keyring can confer, in their order.
enum class Permission {
  edit_declaration,
  apply_declaration,
  manage_permissions,
  invite,
  remove_member,
  create_keyring,
  rotate_keyring,
  issue_token,
};
OLVA_JSON_ENUM(Permission, "edit_declaration", "apply_declaration", "manage_permissions", "invite", "remove_member",
               "create_keyring", "rotate_keyring", "issue_token")

/// The permission of a name (exact match), or none.
std::optional<Permission> permission_named(std::string_view name);

/// The answer of GET /v1/orgs/<org>/snapshot (wire name Snapshot).
struct VaultSnapshot {
  std::vector<Keyring> keyrings;
  std::vector<KeyringGrant> grants;
  std::vector<VaultRecord> records;
  std::vector<VaultMember> members;
  std::vector<VaultDevice> devices;
  std::vector<KeyringId> pending_rotation;
  std::vector<std::string> exposed_records;
  std::vector<PermissionRow> permissions;
};
OLVA_JSON_RECORD_NAMED(VaultSnapshot, "Snapshot", keyrings, grants, records, members, (devices, base::json::defaulted),
                       (pending_rotation, base::json::defaulted), (exposed_records, base::json::defaulted),
                       (permissions, base::json::defaulted))

/// The snapshot's permissions as pairs; rows naming no known permission are dropped.
std::vector<std::pair<KeyringId, Permission>> snapshot_permissions(const VaultSnapshot& snapshot);

/// The answer of GET /v1/orgs/<org>/records/<id>.
struct RecordOut {
  std::string kind;
  ByteString body;
  ByteString key;
};
OLVA_JSON_RECORD(RecordOut, kind, body, key)

/// The answer of GET /v1/orgs/<org>/declaration.
struct DeclarationOut {
  ByteString body;
  ByteString key;
  std::int64_t version = 0;
  std::string written_by;
  std::int64_t written_at = 0;
};
OLVA_JSON_RECORD(DeclarationOut, body, key, (version, base::json::defaulted), (written_by, base::json::defaulted),
                 (written_at, base::json::defaulted))

/// The body of PUT /v1/orgs/<org>/declaration.
struct DeclarationWrite {
  ByteString body;
  ByteString key;
  std::int64_t version = 0;
};
OLVA_JSON_RECORD(DeclarationWrite, body, key, version)

/// A vault record with its sealed body, as an organization export carries it.
struct RecordBlob {
  std::string id;
  std::string vault;
  std::string kind;
  ByteString key;
  ByteString body;
  ByteString label;
};
OLVA_JSON_RECORD(RecordBlob, id, vault, kind, key, body, (label, base::json::defaulted))

}  // namespace olva::client
