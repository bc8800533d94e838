#pragma once
// Text from outside (arguments, file names, peers' messages) made harmless for a terminal: nothing in
// it can move the cursor, set the clipboard, retitle the window or turn the text around.

#include <string>
#include <string_view>

namespace olva::base {

/// The text with every control character written as an escape: C0 and C1 controls and DEL as
/// `\u{1b}`, tab, line feed and carriage return as `\t`, `\n`, `\r`, the bidirectional overrides and
/// isolates (U+202A..U+202E, U+2066..U+2069) as `\u{202e}`, and each byte that is not part of
/// well-formed UTF-8 as `\xff`. With `keep_line_feeds`, a line feed stays a line feed (for reports of
/// several lines whose words came from outside).
std::string terminal_text(std::string_view text, bool keep_line_feeds = false);

/// Whether styling sequences (colours, bold) may be written to `fd`: it is a terminal, and
/// `NO_COLOR` is unset or empty (the no-color.org convention). Every styled console output asks this.
bool colour_allowed(int fd);

}  // namespace olva::base
