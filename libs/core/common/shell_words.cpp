#include "core/common/shell_words.h"

namespace olva::core::common {

namespace {

bool plain_shell_byte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '@': case '%': case '+': case '=': case ':': case ',': case '.': case '/': case '_': case '-':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string quote_shell_argument(std::string_view word) {
  bool plain = !word.empty();
  for (unsigned char c : word) plain = plain && plain_shell_byte(c);
  if (plain) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

std::vector<std::string> quote_shell_words(std::optional<std::string_view> leading,
                                           const std::vector<std::string>& arguments) {
  std::vector<std::string> out;
  out.reserve(arguments.size() + (leading ? 1 : 0));
  if (leading) out.push_back(quote_shell_argument(*leading));
  for (const auto& a : arguments) out.push_back(quote_shell_argument(a));
  return out;
}

std::vector<std::string> quote_program_command_words(const std::vector<std::string>& words,
                                                     std::string_view program_path) {
  std::vector<std::string> out;
  out.reserve(words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i == 0 && words[i] == "olva") out.emplace_back(program_path);
    else out.push_back(quote_shell_argument(words[i]));
  }
  return out;
}

std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

}  // namespace olva::core::common
