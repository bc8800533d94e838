#pragma once
// Random identifiers in the UUID form peers expect.

#include <string>

namespace olva::base {

/// A fresh random (version 4, RFC 4122 variant) UUID as 36 lower-case characters with hyphens,
/// such as "0f8e6c1a-3b2d-4c5e-9a7b-1d2e3f405162". Its bits come from the kernel's random source.
std::string new_uuid_v4();

}  // namespace olva::base
