/*
 * Quotes words for a POSIX shell and splits such text back into words. Quoting works on one word
 * at a time, the list functions apply it to each element, and join_words makes the final line.
 * Splitting is a single scan that removes quotes and escapes but expands nothing, so $HOME stays
 * as text.
 */
#include "core/common/shell_words.h"

namespace olva::core::common {

namespace {

// Explicit ranges keep the answer independent of the locale; bytes above 0x7f, as in "é", are not
// plain and lead to quoting.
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
  // An empty word must not count as plain: written bare it would vanish from the command line.
  bool plain = !word.empty();
  for (unsigned char c : word) plain = plain && plain_shell_byte(c);
  if (plain) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped ' written,
    // and a new quote opened: it's becomes 'it'\''s'.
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
    // The path goes in as given, so the caller must supply it in the form the shell should read. A
    // later "olva" is an ordinary argument.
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

base::Result<std::vector<std::string>> split_shell_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      // A moved-from string has no specified content, so it is cleared before the next word uses
      // it.
      if (in_word) words.push_back(std::move(word)), word.clear(), in_word = false;
      continue;
    }
    // Set before quotes are looked at, so that '' yields an empty word. Pieces without a blank
    // between them join: a'b c'd is the one word "ab cd".
    in_word = true;
    if (c == '\'') {
      auto end = text.find('\'', i + 1);
      if (end == std::string_view::npos) return base::fail(base::ErrorKind::parse, "missing closing quote");
      word.append(text.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '"') {
      std::size_t j = i + 1;
      for (; j < text.size() && text[j] != '"'; ++j) {
        // Within double quotes a backslash escapes just these five characters; before any other it
        // stays in the word. An escaped newline is dropped together with its backslash.
        if (text[j] == '\\' && j + 1 < text.size() &&
            (text[j + 1] == '"' || text[j + 1] == '\\' || text[j + 1] == '$' || text[j + 1] == '`' || text[j + 1] == '\n')) {
          if (text[j + 1] != '\n') word.push_back(text[j + 1]);
          ++j;
        } else {
          word.push_back(text[j]);
        }
      }
      if (j >= text.size()) return base::fail(base::ErrorKind::parse, "missing closing quote");
      i = j;
    } else if (c == '\\') {
      if (i + 1 >= text.size()) return base::fail(base::ErrorKind::parse, "a backslash ends the command");
      if (text[i + 1] != '\n') word.push_back(text[i + 1]);
      ++i;
    } else {
      word.push_back(c);
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

}  // namespace olva::core::common
