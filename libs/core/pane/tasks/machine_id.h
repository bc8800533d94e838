#pragma once
// This computer's machine id: 32 lowercase hex digits kept in `<home>/machine-id`, created once
// from the OS random source and never changed.

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace olva::core::pane {

/// `<home>/machine-id`.
std::filesystem::path machine_id_path();

/// The machine id, trimmed of white space. With no file yet: `fallback` when given (nothing is
/// written), else a new id written atomically at 0600. Errors: "<path> is empty" (parse), "Could
/// not read <path>: <cause>" (the read's kind), or the write's failure.
base::Result<std::string> read_or_create_machine_id(std::optional<std::string> fallback = std::nullopt);

}  // namespace olva::core::pane
