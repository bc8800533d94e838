/*
 * Decides what removing one wrapper takes and words the result. The plan comes from a scan of the
 * unlock material and changes nothing itself; carrying it out is left to the caller, who later
 * passes to the report whether a rotation really ran.
 */
#include "client/wrappers.h"

namespace olva::client {

base::Result<Revocation> plan_wrapper_removal(const UnlockMaterial& material, std::string_view id) {
  const Wrapper* target = nullptr;
  bool others = false;
  for (const Wrapper& w : material.wrappers) {
    if (w.id == id) target = &w;
    else others = true;
  }
  if (!target) return base::fail(base::ErrorKind::not_found, "no such wrapper");
  // Checked before the kind of secret, so even a hardware wrapper cannot be removed when it is the
  // last one.
  if (!others)
    return base::fail(base::ErrorKind::invalid_input, "that is the only way into this account; add another first");
  const auto* device = std::get_if<DeviceSecret>(&target->secret);
  bool held_in_hardware = (device && device->hardware) || std::holds_alternative<FidoPrfSecret>(target->secret);
  if (held_in_hardware) return Revocation{DeleteOnly{}};
  RotateMaster plan;
  // Keeps the material's order: removing b from a, b, c gives a, c.
  for (const Wrapper& w : material.wrappers)
    if (w.id != id) plan.rewrap.push_back(w.id);
  plan.reissue_grants = true;
  return Revocation{plan};
}

std::string wrapper_removal_report(bool rotated, const Revocation& answered) {
  // Tested first, so a rotation done here is reported whatever the service answered.
  if (rotated) {
    return "revoked, and your account's keys were replaced.\n"
           "anything that copied the old secret now opens nothing.\n";
  }
  if (std::holds_alternative<DeleteOnly>(answered))
    return "revoked. the secret was in hardware that cannot export it,\nso there is nothing left to worry about.\n";
  // The service judged the secret copyable, but only the wrapper was deleted here: say so rather
  // than claim a rotation that never ran.
  return "revoked. the service says this secret could have been copied, yet the account's keys stay as they were:\n"
         "nothing was rotated from this machine.\n";
}

}  // namespace olva::client
