/*
 * Feeds terminal output through libvterm's parser and applies the parsed pieces to its own model
 * of lines, cursor and links. feed() holds back an unfinished OSC, hands the rest to the parser
 * and then trims the model to its limit; the parser calls back into Handlers, which passes the
 * pieces to the private methods. Rows are indexes into the whole line list, and the screen is its
 * last rows_ lines, found by top(). Cells name link targets by number, so renumbering must change
 * cells and link list together.
 */
#include "core/acp/terminal_lines.h"

#include <vterm.h>

#include <algorithm>
#include <map>

#include "base/text.h"

namespace olva::core::acp {

namespace {
// An unfinished OSC is held back at most this long; a longer one is fed as it is.
constexpr std::size_t kMaxHeldOsc = 65536;

// Where an OSC begins that `bytes` ends inside, or npos. The parser loses the head of a string
// that is split between two writes, so such a tail waits for the rest.
std::size_t unfinished_osc(std::string_view bytes) {
  // Looks at the last OSC start. For "ab", ESC, "]8;;ht" the result is 2: "ab" is parsed now and
  // the rest waits.
  std::size_t at = bytes.rfind("\x1b]");
  if (at == std::string_view::npos) return at;
  std::string_view rest = bytes.substr(at + 2);
  if (rest.find('\x07') != std::string_view::npos || rest.find("\x1b\\") != std::string_view::npos)
    return std::string_view::npos;
  return rest.size() + 2 > kMaxHeldOsc ? std::string_view::npos : at;
}

long arg(const long* args, int argcount, int i) {
  if (i >= argcount || CSI_ARG_IS_MISSING(args[i])) return -1;
  return CSI_ARG(args[i]);
}
}  // namespace

// The parser's C callbacks get the TerminalLines as their user pointer; being a nested struct lets
// them reach its private members. Returning 1 reports the event as handled, while text() returns
// the number of bytes it took.
struct TerminalLines::Handlers {
  static TerminalLines& self(void* user) { return *static_cast<TerminalLines*>(user); }
  static int text(const char* bytes, size_t len, void* user) {
    std::size_t n = 0;
    while (n < len && static_cast<unsigned char>(bytes[n]) >= 0x20 && bytes[n] != 0x7f) ++n;
    auto& lines = self(user);
    // Decoding goes through decoder_ because a character may be split between two text calls.
    for (char32_t ch : decode(lines.decoder_.decode(std::string_view(bytes, n)))) lines.print(ch);
    return static_cast<int>(n);
  }
  static int control(unsigned char c, void* user) {
    // A partly received character is settled before the cursor can move, or it would land in the
    // wrong cell.
    self(user).flush_text();
    self(user).control(c);
    return 1;
  }
  static int escape(const char* bytes, size_t len, void* user) {
    self(user).flush_text();
    self(user).escape(std::string_view(bytes, len));
    return 1;
  }
  static int csi(const char* leader, const long args[], int argcount, const char* intermed, char command,
                 void* user) {
    self(user).flush_text();
    char lead = leader && leader[0] ? leader[0] : 0;
    if (leader && leader[0] && leader[1]) return 1;  // more than one marker: not one of ours
    self(user).csi(lead, args, argcount, intermed && intermed[0], command);
    return 1;
  }
  static int osc(const char* command, size_t cmdlen, void* user) {
    self(user).flush_text();
    self(user).osc(std::string_view(command, cmdlen));
    return 1;
  }
  static int dcs(const char*, size_t, void* user) {
    self(user).flush_text();
    return 1;
  }
  static std::u32string decode(const std::string& text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
      char32_t cp = 0;
      std::size_t n = base::utf8_char_at(text, i, cp);
      if (n == 0) {  // cannot happen for decoded text; keep going all the same
        cp = 0xFFFD;
        n = 1;
      }
      out.push_back(cp);
      i += n;
    }
    return out;
  }
};

namespace {
const VTermParserCallbacks kCallbacks = {
    &TerminalLines::Handlers::text, &TerminalLines::Handlers::control, &TerminalLines::Handlers::escape,
    &TerminalLines::Handlers::csi,  &TerminalLines::Handlers::osc,     &TerminalLines::Handlers::dcs,
    nullptr,
};
}  // namespace

TerminalLines::TerminalLines(std::uint32_t rows, std::uint64_t limit)
    : rows_(std::max<std::uint32_t>(rows, 1)), limit_(limit) {
  vt_ = vterm_new(static_cast<int>(rows_), 100);
  // In UTF-8 mode the bytes 0x80 to 0x9F reach the text callback instead of being taken as C1
  // controls.
  vterm_set_utf8(vt_, 1);
  // The parser stores this pointer, so the object must not move; the deleted copy operations
  // ensure that.
  vterm_parser_set_callbacks(vt_, &kCallbacks, this);
}

TerminalLines::~TerminalLines() { vterm_free(vt_); }

void TerminalLines::feed(std::string_view bytes) {
  std::string data = std::move(held_);
  held_.clear();
  data.append(bytes);
  std::size_t cut = unfinished_osc(data);
  if (cut != std::string_view::npos) {
    held_ = data.substr(cut);
    data.resize(cut);
  }
  if (!data.empty()) vterm_input_write(vt_, data.data(), data.size());
  apply_limit();
}

void TerminalLines::flush_text() {
  if (!decoder_.holding()) return;
  for (char32_t ch : Handlers::decode(decoder_.finish())) print(ch);
}

std::size_t TerminalLines::top() const { return lines_.size() > rows_ ? lines_.size() - rows_ : 0; }

void TerminalLines::ensure_row(std::size_t row) {
  while (lines_.size() <= row) lines_.emplace_back();
}

void TerminalLines::move_down(std::size_t n) {
  std::size_t t = top();
  std::size_t r = row_ >= t ? row_ - t : 0;
  row_ = t + std::min(rows_ - 1, r + n);
  ensure_row(row_);
}

void TerminalLines::print(char32_t ch) {
  if (alternate_) return;
  ensure_row(row_);
  Line& line = lines_[row_];
  // A cursor moved past the line's end leaves a gap, filled with unlinked spaces so that col_ is a
  // valid place to write.
  if (line.size() < col_) line.resize(col_, Cell{});
  if (col_ == line.size()) line.push_back(Cell{ch, current_link_});
  else line[col_] = Cell{ch, current_link_};
  ++col_;
}

void TerminalLines::control(unsigned char c) {
  if (alternate_) return;
  switch (c) {
    case 0x08: if (col_ > 0) --col_; break;
    // Goes to the next multiple of 8: column 3 gives 8, and column 8 gives 16.
    case 0x09: col_ = col_ - col_ % 8 + 8; break;
    case 0x0A: case 0x0B: case 0x0C:
      ++row_;
      col_ = 0;
      ensure_row(row_);
      break;
    case 0x0D: col_ = 0; break;
    default: break;
  }
}

void TerminalLines::csi(char leader, const long* args, int argcount, bool intermediates, char final) {
  if (intermediates) return;
  if (leader == '?') {
    if (final != 'h' && final != 'l') return;
    bool set = final == 'h';
    for (int i = 0; i < argcount; ++i) {
      long mode = arg(args, argcount, i);
      if (mode == 47 || mode == 1047 || mode == 1049) {
        // Repeated sets are ignored, so the cursor saved on entry is not overwritten while the
        // alternate screen is on.
        if (set && !alternate_) {
          saved_row_ = row_;
          saved_col_ = col_;
          alternate_ = true;
        } else if (!set && alternate_) {
          row_ = saved_row_;
          col_ = saved_col_;
          alternate_ = false;
          ensure_row(row_);
        }
      } else if (mode == 2004) {
        bracketed_paste_ = set;
      }
    }
    return;
  }
  if (leader != 0 || alternate_) return;
  long p1 = arg(args, argcount, 0);
  long p2 = arg(args, argcount, 1);
  // An absent or zero count means 1, and m is the same value as a zero-based position. J and K
  // test p1 itself, since 0 and 1 differ there.
  std::size_t n = p1 <= 0 ? 1 : static_cast<std::size_t>(p1);
  std::size_t m = n - 1;
  std::size_t t = top();
  ensure_row(row_);
  Line& line = lines_[row_];
  auto blank = [](Line& l, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < std::min(to, l.size()); ++i) l[i] = Cell{};
  };
  switch (final) {
    case '@':
      if (col_ < line.size()) line.insert(line.begin() + static_cast<std::ptrdiff_t>(col_), n, Cell{});
      break;
    case 'A': row_ = row_ >= t + n ? row_ - n : std::min(row_, t); break;
    case 'B': case 'e': move_down(n); break;
    case 'C': case 'a': col_ += n; break;
    case 'D': col_ = col_ > n ? col_ - n : 0; break;
    case 'E': move_down(n); col_ = 0; break;
    case 'F': row_ = row_ >= t + n ? row_ - n : std::min(row_, t); col_ = 0; break;
    case 'G': case '`': col_ = m; break;
    case 'H': case 'f':
      row_ = t + std::min(rows_ - 1, m);
      ensure_row(row_);
      col_ = p2 > 0 ? static_cast<std::size_t>(p2) - 1 : 0;
      break;
    case 'J':
      if (p1 <= 0) {
        if (line.size() > col_) line.resize(col_);
        lines_.resize(row_ + 1);
      } else if (p1 == 1) {
        for (std::size_t r = t; r < row_; ++r) lines_[r].clear();
        blank(line, 0, col_ + 1);
      } else if (p1 == 2) {
        // Rows are emptied but kept, so row_ still names an existing line.
        for (std::size_t r = t; r < lines_.size(); ++r) lines_[r].clear();
      }
      break;
    case 'K':
      if (p1 <= 0) {
        if (line.size() > col_) line.resize(col_);
      } else if (p1 == 1) {
        blank(line, 0, col_ + 1);
      } else if (p1 == 2) {
        line.clear();
      }
      break;
    case 'P':
      if (col_ < line.size())
        line.erase(line.begin() + static_cast<std::ptrdiff_t>(col_),
                   line.begin() + static_cast<std::ptrdiff_t>(std::min(line.size(), col_ + n)));
      break;
    case 'X': blank(line, col_, col_ + n); break;
    case 'd':
      row_ = t + std::min(rows_ - 1, m);
      ensure_row(row_);
      break;
    case 's': saved_row_ = row_; saved_col_ = col_; break;
    case 'u': row_ = saved_row_; col_ = saved_col_; ensure_row(row_); break;
    default: break;
  }
}

void TerminalLines::escape(std::string_view bytes) {
  if (alternate_ || bytes.size() != 1) return;
  switch (bytes[0]) {
    case '7': saved_row_ = row_; saved_col_ = col_; break;
    case '8': row_ = saved_row_; col_ = saved_col_; ensure_row(row_); break;
    case 'D': case 'E': ++row_; col_ = 0; ensure_row(row_); break;
    case 'M': if (row_ > top()) --row_; break;
    default: break;
  }
}

void TerminalLines::osc(std::string_view body) {
  // 8;options;target (the target may itself hold ';').
  std::size_t first = body.find(';');
  if (first == std::string_view::npos || body.substr(0, first) != "8") return;
  std::size_t second = body.find(';', first + 1);
  if (second == std::string_view::npos) return;
  // Everything after the second semicolon is the target: "8;id=1;a;b" gives "a;b".
  std::string url(body.substr(second + 1));
  if (url.empty() || url.size() > kMaxLinkTarget) {
    // An empty target ends the link; an overlong one does too, so later text does not keep the
    // previous link.
    current_link_ = 0;
    return;
  }
  current_link_ = link_for(url);
}

std::uint32_t TerminalLines::link_for(const std::string& url) {
  // Ids are list positions plus one, leaving 0 for no link. Only the newest target is compared, so
  // a, b, a takes three ids.
  if (!links_.empty() && links_.back() == url) return static_cast<std::uint32_t>(links_.size());
  if (links_.size() >= kMaxLinks) {
    // Keep only the targets some cell still shows, renumbered in order.
    std::vector<std::uint32_t> renumber(links_.size() + 1, 0);
    for (const auto& line : lines_)
      for (const auto& cell : line)
        if (cell.link) renumber[cell.link] = 1;
    std::vector<std::string> kept;
    for (std::size_t id = 1; id < renumber.size(); ++id)
      if (renumber[id]) {
        kept.push_back(std::move(links_[id - 1]));
        // If ids 1 and 3 are in use, 3 becomes 2. Entry 0 stays 0, so unlinked cells stay
        // unlinked.
        renumber[id] = static_cast<std::uint32_t>(kept.size());
      }
    for (auto& line : lines_)
      for (auto& cell : line) cell.link = renumber[cell.link];
    // current_link_ still holds an old number here; osc() overwrites it with the returned id.
    links_ = std::move(kept);
    if (links_.size() >= kMaxLinks) return 0;  // every target still shown: this one goes unlinked
  }
  links_.push_back(url);
  return static_cast<std::uint32_t>(links_.size());
}

void TerminalLines::apply_limit() {
  std::uint64_t total = 0;
  for (const auto& line : lines_) total += line.size() + 1;
  while (lines_.size() > 1 && total > limit_) {
    total -= lines_.front().size() + 1;
    lines_.pop_front();
    // Dropping the first line shifts every index by one, the saved cursor's included.
    row_ = row_ > 0 ? row_ - 1 : 0;
    saved_row_ = saved_row_ > 0 ? saved_row_ - 1 : 0;
    truncated_ = true;
  }
  Line& oldest = lines_.front();
  // Only a sole remaining line can be too long here. It loses its oldest cells: limit 5 and 8
  // cells removes 3, and a cursor at column 8 moves to 5.
  if (oldest.size() > limit_) {
    std::size_t removed = oldest.size() - static_cast<std::size_t>(limit_);
    oldest.erase(oldest.begin(), oldest.begin() + static_cast<std::ptrdiff_t>(removed));
    if (row_ == 0) col_ = col_ > removed ? col_ - removed : 0;
    truncated_ = true;
  }
}

TerminalLines::Text TerminalLines::text_and_links() const {
  std::size_t last = row_;
  for (std::size_t i = lines_.size(); i-- > 0;) {
    if (std::any_of(lines_[i].begin(), lines_[i].end(), [](const Cell& c) { return c.ch != U' '; })) {
      last = std::max(last, i);
      break;
    }
  }
  last = std::min(last, lines_.size() - 1);
  Text out;
  for (std::size_t i = 0; i <= last; ++i) {
    if (i > 0) out.text.push_back('\n');
    const Line& line = lines_[i];
    std::size_t end = line.size();
    while (end > 0 && line[end - 1].ch == U' ') --end;
    std::uint32_t open = 0;
    std::size_t open_at = 0;
    auto close = [&] {
      // Offsets are bytes of the UTF-8 text, so a linked é after one plain ASCII letter spans 1 to
      // 3.
      if (open) out.links.push_back({static_cast<std::uint32_t>(open_at), static_cast<std::uint32_t>(out.text.size()), links_[open - 1]});
      open = 0;
    };
    for (std::size_t c = 0; c < end; ++c) {
      if (line[c].link != open) {
        close();
        open = line[c].link;
        open_at = out.text.size();
      }
      base::append_utf8(out.text, line[c].ch);
    }
    // Closing at each line's end keeps line breaks out of links, so a link over two lines gives
    // two spans.
    close();
  }
  return out;
}

}  // namespace olva::core::acp
