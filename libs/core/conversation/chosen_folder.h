#pragma once
// Turning a folder a person typed or picked into the absolute path of a folder this account can
// list, or into the sentence that says why it cannot be used; and reading a leading "~".

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace olva::core::conversation {

/// "~" alone, or "~" followed by "/" or "\", becomes the home folder joined with the rest (the
/// separators right after "~" skipped); any other text is taken as it is.
base::Result<std::filesystem::path> require_home_folder(std::string_view text);

/// The folder's absolute path, or the message to show; the folder is named as it was given.
base::Result<std::filesystem::path> check_chosen_folder(std::string_view text);

}  // namespace olva::core::conversation
