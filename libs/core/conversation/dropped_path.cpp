#include "core/conversation/dropped_path.h"

#include "base/text.h"
#include "core/conversation/chosen_folder.h"

namespace olva::core::conversation {

namespace {

/// "%" and two hex digits become their octet; everything else stays, a lone "%" included.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && base::hex_digit(text[i + 1]) >= 0 && base::hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(base::hex_digit(text[i + 1]) * 16 + base::hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  // Octets that do not form UTF-8 are shown as U+FFFD rather than passed on as a broken name.
  return base::valid_utf8(out);
}

std::string unquote(std::string_view text) {
  std::string out;
  char quote = 0;
  for (char c : text) {
    if (quote) {
      if (c == quote) quote = 0;
      else out += c;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string path_from_dropped_text(std::string_view piece) {
  while (!piece.empty() && (piece.back() == ',' || piece.back() == ';')) piece.remove_suffix(1);
  if (piece.starts_with("file://")) {
    std::string_view rest = piece.substr(7);
    if (rest.size() > 8 && rest.starts_with("localhost")) rest.remove_prefix(9);
    if (!rest.empty() && rest.front() == '/') return percent_decode(rest);
  }
  std::string text = unquote(piece);
  if (text == "~" || text.starts_with("~/") || text.starts_with("~\\")) {
    auto home = require_home_folder(text);
    if (home) return home->string();
  }
  return text;
}

}  // namespace olva::core::conversation
