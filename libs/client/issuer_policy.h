#pragma once
// The SSH certificate issuer's policy file, "modules/ssh-issuer-policy.json" of an organization.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"
#include "base/result.h"

namespace olva::client::issuer {

/// One group a member holds on a machine.
struct Group {
  std::string id;
  std::vector<std::uint8_t> public_keys;  ///< wire key `public`
};
OLVA_JSON_RECORD(Group, id, (public_keys, base::json::rename("public")))

/// Who may log in where, under which login.
struct Grant {
  std::string machine;
  std::string login;
  std::string member;
  std::vector<Group> groups;
};
OLVA_JSON_RECORD(Grant, machine, login, member, groups)

/// The whole policy.
struct Policy {
  std::string org;
  std::string authority;
  std::vector<std::string> custodians;
  std::vector<Grant> grants;
};
OLVA_JSON_RECORD(Policy, org, authority, custodians, grants)

/// Reads the bytes of a policy file.
base::Result<Policy> read_policy(std::string_view bytes);

}  // namespace olva::client::issuer
