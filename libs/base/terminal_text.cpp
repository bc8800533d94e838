/*
 * Walks a string one UTF-8 character at a time, copying ordinary ones and spelling the rest as
 * visible escapes; a separate check decides whether a descriptor gets colour.
 */
#include "base/terminal_text.h"

#include <unistd.h>

#include <cstdio>

#include "base/paths.h"
#include "base/text.h"

namespace olva::base {

namespace {

bool needs_escape(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || (cp >= 0x202a && cp <= 0x202e) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string terminal_text(std::string_view text, bool keep_line_feeds) {
  std::string out;
  out.reserve(text.size());
  char buf[16];
  while (!text.empty()) {
    char32_t cp = 0;
    std::size_t n = utf8_char_at(text, 0, cp);
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[0]));
      out += buf;
      // Only one byte is dropped, so decoding resumes at the very next one: a cut e2 80 gives two
      // escapes.
      text.remove_prefix(1);
      continue;
    }
    if (!needs_escape(cp) || (cp == '\n' && keep_line_feeds)) {
      out.append(text.substr(0, n));
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else {
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
      out += buf;
    }
    text.remove_prefix(n);
  }
  return out;
}

bool colour_allowed(int fd) {
  if (::isatty(fd) != 1) return false;
  auto no_colour = env_var("NO_COLOR");
  return !no_colour || no_colour->empty();
}

}  // namespace olva::base
