#pragma once
// Turning one piece of text dropped or pasted onto the chat screen (a file URL, a quoted path, a
// path beginning with "~") into a path text.

#include <string>
#include <string_view>

namespace olva::core::conversation {

/// The path the piece names; possibly empty. Trailing "," and ";" are dropped first.
std::string path_from_dropped_text(std::string_view piece);

}  // namespace olva::core::conversation
