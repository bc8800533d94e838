/*
 * Looks up and names values from the wire records, and writes and reads the organization backup.
 * Two name tables are indexed by the position of a variant alternative or an enum value, so their
 * order matters. Names outside the tables pass through the usage labels unchanged but are dropped
 * from the permission list.
 */
#include "client/storage_records.h"

namespace olva::client {

// The result points into catalog.models, so it is valid only while the catalog lives and its list
// is unchanged; null when no id matches.
const Model* default_model_of(const Catalog& catalog) {
  for (const Model& m : catalog.models)
    if (m.id == catalog.default_model) return &m;
  return nullptr;
}

}  // namespace olva::client

#include "client/vault_records.h"

namespace olva::client {

std::string vault_item_kind_name(const VaultItemKind& kind) {
  static constexpr std::string_view names[] = {"machine", "ssh_key", "ssh_ca", "credential", "settings", "file_key"};
  if (const auto* other = std::get_if<OtherItem>(&kind)) return other->name;
  // The index is that of the variant's alternative, so names must follow the order of
  // VaultItemKind; index 1 gives "ssh_key".
  return std::string(names[kind.index()]);
}

std::optional<Permission> permission_named(std::string_view name) {
  static constexpr std::string_view names[] = {"edit_declaration", "apply_declaration", "manage_permissions", "invite",
                                               "remove_member",    "create_keyring",    "rotate_keyring",     "issue_token"};
  // The position is cast straight to the enum, so the table must keep the order of Permission.
  for (std::size_t i = 0; i < std::size(names); ++i)
    if (names[i] == name) return static_cast<Permission>(i);
  return std::nullopt;
}

std::vector<std::pair<KeyringId, Permission>> snapshot_permissions(const VaultSnapshot& snapshot) {
  std::vector<std::pair<KeyringId, Permission>> out;
  for (const PermissionRow& row : snapshot.permissions)
    if (auto p = permission_named(row.permission)) out.emplace_back(row.keyring, *p);
  return out;
}

}  // namespace olva::client

#include "client/sso_records.h"
#include "client/usage_records.h"

namespace olva::client {

std::string_view sso_provider_label(SsoProvider p) { return p == SsoProvider::microsoft ? "Microsoft" : "Google"; }

std::string_view usage_kind_label(std::string_view kind) {
  if (kind == "storage") return "Backups";
  if (kind == "ai") return "AI models";
  return kind;
}

std::string_view usage_line_state_label(std::string_view state) {
  if (state == "final") return "Final";
  if (state == "unconfirmed") return "Unconfirmed (not charged)";
  if (state == "reserved") return "Active (reserved)";
  return state;
}

}  // namespace olva::client

#include "base/fs.h"
#include "base/text.h"
#include "client/account_records.h"

namespace olva::client {

std::string write_export(const Export& e) { return base::json::write_pretty(e) + "\n"; }

base::Result<std::optional<Export>> read_org_backup_file(const std::filesystem::path& path) {
  auto text = OLVA_TRY(base::read_file_if_exists(path));
  // A missing file is a success that holds no export; invalid UTF-8 or JSON that does not read is
  // an error.
  if (!text) return std::optional<Export>();
  if (!base::is_valid_utf8(*text)) return base::fail(base::ErrorKind::parse, "stream did not contain valid UTF-8");
  return std::optional<Export>(OLVA_TRY(base::json::read<Export>(*text)));
}

}  // namespace olva::client
