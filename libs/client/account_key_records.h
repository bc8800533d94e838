#pragma once
// The account's master-key wrappers, second factors and e-mail change answers.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/record.h"

namespace olva::client {

/// The parameters that stretch a recovery phrase into its key.
struct Stretch {
  std::vector<std::uint8_t> salt;
  std::uint32_t memory_kib = 0;
  std::uint32_t passes = 0;
  std::uint32_t lanes = 0;
};
OLVA_JSON_RECORD(Stretch, salt, memory_kib, passes, lanes)

/// A wrapper sealed to a device's keys; `hardware` when its secret cannot leave the hardware.
struct DeviceSecret {
  bool hardware = false;
};
OLVA_JSON_RECORD_NAMED(DeviceSecret, "Device", hardware)
/// A wrapper sealed under a key stretched from a recovery phrase.
struct PhraseSecret {
  Stretch stretch;
};
OLVA_JSON_RECORD_NAMED(PhraseSecret, "Phrase", stretch)
/// A wrapper sealed to a FIDO security key's PRF secret.
struct FidoPrfSecret {};
OLVA_JSON_RECORD_NAMED(FidoPrfSecret, "FidoPrf")

/// How a wrapper's secret is held, tagged by "kind".
struct WrapperSecret : std::variant<DeviceSecret, PhraseSecret, FidoPrfSecret> {
  using variant::variant;
};
OLVA_JSON_UNION_NAMES(WrapperSecret, base::json::internally_tagged("kind"), "device", "phrase", "fido_prf")

/// One way into the account: the master key sealed for it.
struct Wrapper {
  std::string id;
  std::string label;
  WrapperSecret secret;
  std::vector<std::uint8_t> blob;
  std::optional<std::int64_t> last_used_at;
};
OLVA_JSON_RECORD(Wrapper, id, label, secret, blob, (last_used_at, base::json::defaulted))

/// The answer of GET /v1/account/unlock.
struct UnlockMaterial {
  std::vector<std::uint8_t> sealed_identity;
  std::vector<Wrapper> wrappers;
};
OLVA_JSON_RECORD(UnlockMaterial, sealed_identity, wrappers)

/// The answer of POST /v1/account/wrappers.
struct WrapperAdded {
  std::string id;
};
OLVA_JSON_RECORD(WrapperAdded, id)

/// Deleting the wrapper was enough: its secret lived in hardware that cannot export it.
struct DeleteOnly {};
OLVA_JSON_RECORD(DeleteOnly)
/// The secret could have been copied: the master key is replaced.
struct RotateMaster {
  std::vector<std::string> rewrap;
  bool reissue_grants = false;
};
OLVA_JSON_RECORD(RotateMaster, rewrap, reissue_grants)

/// What removing a wrapper amounts to.
struct Revocation : std::variant<DeleteOnly, RotateMaster> {
  using variant::variant;
};
OLVA_JSON_UNION_NAMES(Revocation, base::json::externally_tagged(), "delete_only", "rotate_master")

/// The answer of DELETE /v1/account/wrappers/<id>.
struct WrapperRemoved {
  Revocation revocation;
};
OLVA_JSON_RECORD(WrapperRemoved, revocation)

/// The answer of POST /v1/account/rotate.
struct MasterRotated {
  std::int64_t dropped = 0;
};
OLVA_JSON_RECORD(MasterRotated, dropped)

/// One second factor of the account.
struct FactorRow {
  std::string id;
  std::string kind;
  std::string label;
  std::optional<std::int64_t> confirmed_at;
};
OLVA_JSON_RECORD(FactorRow, id, kind, label, (confirmed_at, base::json::defaulted))

/// The answer of GET /v1/account/factors.
struct Factors {
  std::vector<FactorRow> factors;
  std::int64_t recovery_remaining = 0;
  std::int64_t recovery_total = 0;
};
OLVA_JSON_RECORD(Factors, factors, recovery_remaining, recovery_total)

/// The answer of POST /v1/auth/signin/factors.
struct FactorChoice {
  std::string showing;
  std::vector<std::string> others;
  bool sent = false;
};
OLVA_JSON_RECORD(FactorChoice, showing, others, sent)

/// The answer of POST /v1/account/email.
struct EmailChangeRequested {
  std::string email;
  std::int64_t orphaned_invites = 0;
};
OLVA_JSON_RECORD(EmailChangeRequested, email, orphaned_invites)

/// The answer of DELETE /v1/orgs/<org>/devices/<device>.
struct Unscoped {
  bool revoked = false;
  bool rotate_to_be_sure = false;
};
OLVA_JSON_RECORD(Unscoped, revoked, rotate_to_be_sure)

}  // namespace olva::client
