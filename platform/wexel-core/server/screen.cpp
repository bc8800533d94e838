/*
 * Models a terminal from the bytes a program prints and can turn that model back into bytes that
 * repaint it elsewhere. Screen::feed hands the same bytes first to ModeTracker and then to
 * libvterm, which holds the cells and calls back with lines that scroll off the top, so they land
 * in the history. Screen::render joins history, cells and modes into one stream. OscScanner works
 * apart from Screen and returns finished bodies to its caller. Both scanners keep their state
 * between calls, so a sequence may be split across reads, but the bytes must arrive in order.
 */
#include "server/screen.h"

#include <vterm.h>

#include <cstdio>

#include "base/text.h"

namespace olva::wexel_core {

namespace {
constexpr std::size_t kMaxOsc = 8192;

void rstrip(std::string& s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
}

std::string cells_text(const VTermScreenCell* cells, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    const auto& cell = cells[i];
    if (cell.chars[0] == 0xffffffffu) continue;  // right half of a wide character
    // An empty cell still takes a column, so it becomes a space; otherwise later text would shift
    // left. The empty cells at the end of the row go again in rstrip.
    if (cell.chars[0] == 0) {
      out.push_back(' ');
      continue;
    }
    for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL && cell.chars[k]; ++k) base::append_utf8(out, cell.chars[k]);
    // Steps over the right half too: a wide character in cell 5 continues at cell 7.
    if (cell.width > 1) i += cell.width - 1;
  }
  rstrip(out);
  return out;
}
void append_color(std::string& out, const VTermColor& c, bool fg) {
  // A default colour needs no code, because cell_style opens with a reset.
  if (fg ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return;
  char buf[32];
  if (VTERM_COLOR_IS_INDEXED(&c)) {
    // Indexes 0 to 7 use the basic codes, 8 to 15 the bright ones, and the rest the 256-colour
    // form: foreground 9 gives 90 + 9 - 8 = ";91", background 200 gives ";48;5;200".
    int i = c.indexed.idx;
    if (i < 8)
      std::snprintf(buf, sizeof buf, ";%d", (fg ? 30 : 40) + i);
    else if (i < 16)
      std::snprintf(buf, sizeof buf, ";%d", (fg ? 90 : 100) + i - 8);
    else
      std::snprintf(buf, sizeof buf, ";%d;5;%d", fg ? 38 : 48, i);
  } else {
    std::snprintf(buf, sizeof buf, ";%d;2;%d;%d;%d", fg ? 38 : 48, c.rgb.red, c.rgb.green, c.rgb.blue);
  }
  out += buf;
}

// The SGR sequence that sets a cell's look from scratch.
std::string cell_style(const VTermScreenCell& c) {
  // The leading 0 clears the previous look, so attributes that are off need no code of their own.
  // Bold with red text becomes ESC[0;1;31m.
  std::string s = "\x1b[0";
  if (c.attrs.bold) s += ";1";
  if (c.attrs.italic) s += ";3";
  if (c.attrs.underline) s += ";4";
  if (c.attrs.blink) s += ";5";
  if (c.attrs.reverse) s += ";7";
  if (c.attrs.strike) s += ";9";
  append_color(s, c.fg, true);
  append_color(s, c.bg, false);
  return s + "m";
}

// True for a cell that looks the same as an erased one. A space with a background colour or
// reverse video is visible, so render must not trim it.
bool blank(const VTermScreenCell& c) {
  return (c.chars[0] == 0 || c.chars[0] == ' ') && VTERM_COLOR_IS_DEFAULT_BG(&c.bg) && !c.attrs.reverse;
}

}  // namespace

std::vector<std::string> OscScanner::scan(std::string_view bytes) {
  std::vector<std::string> done;
  for (char ch : bytes) {
    unsigned char c = ch;
    switch (state_) {
      case kText:
        if (c == 0x1b) state_ = kEsc;
        break;
      case kEsc:
        if (c == ']') {
          state_ = kBody;
          body_.clear();
          overflow_ = false;
        } else {
          state_ = c == 0x1b ? kEsc : kText;
        }
        break;
      case kBody:
        // A body that overflowed is dropped whole, never handed out cut short.
        if (c == 0x07) {
          if (!overflow_) done.push_back(std::move(body_));
          body_.clear();
          state_ = kText;
        } else if (c == 0x1b) {
          state_ = kBodyEsc;
        } else if (c == 0x18 || c == 0x1a) {  // CAN and SUB abandon the sequence
          state_ = kText;
        } else if (body_.size() < kMaxOsc) {
          body_.push_back(ch);
        } else {
          // The 8193rd byte marks the body as too long but the state stays kBody, so the remainder
          // is still consumed up to its terminator and not scanned as text.
          overflow_ = true;
        }
        break;
      case kBodyEsc:
        if (c == '\\' && !overflow_) done.push_back(std::move(body_));
        body_.clear();
        state_ = c == ']' ? kBody : kText;  // ESC ] right away starts a new sequence
        overflow_ = false;
        break;
    }
  }
  return done;
}

namespace {
bool tracked(int mode) {
  switch (mode) {
    case 1: case 25: case 47: case 1047: case 1049: case 1000: case 1002: case 1003: case 1004:
    case 1005: case 1006: case 1015: case 2004:
      return true;
    default:
      return false;
  }
}
}  // namespace

void ModeTracker::apply(int mode, bool on) {
  if (!tracked(mode)) return;
  bool fresh = mode == 25;  // the cursor starts visible; every other tracked mode starts off
  // Stores only departures from the fresh state, so modes_ holds just what replay must send. Mode
  // 1000 set and then reset leaves no entry, while hiding the cursor stores 25 as false.
  if (on == fresh)
    modes_.erase(mode);
  else
    modes_[mode] = on;
}

void ModeTracker::scan(std::string_view bytes) {
  for (char ch : bytes) {
    switch (state_) {
      case kText:
        if (ch == 0x1b) state_ = kEsc;
        break;
      case kEsc:
        if (ch == '[') {
          state_ = kCsi;
        } else if (ch == 'c') {  // full reset
          modes_.clear();
          state_ = kText;
        } else {
          state_ = ch == 0x1b ? kEsc : kText;
        }
        break;
      case kCsi:
        if (ch == '?') {
          params_.clear();
          state_ = kParams;
        } else {
          state_ = ch == 0x1b ? kEsc : kText;
        }
        break;
      case kParams:
        if ((ch >= '0' && ch <= '9') || ch == ';') {
          // The cap bounds memory when a stream sends parameters without end.
          if (params_.size() < 64) params_.push_back(ch);
        } else {
          if (ch == 'h' || ch == 'l') {
            std::size_t pos = 0;
            while (pos <= params_.size()) {
              auto end = params_.find(';', pos);
              if (end == std::string::npos) end = params_.size();
              // Empty parameters are skipped, and at most five digits reach std::stoi, so it can't
              // throw. For "1;2004" the loop applies 1, then 2004, and stops at pos 7.
              if (end > pos && end - pos < 6) apply(std::stoi(params_.substr(pos, end - pos)), ch == 'h');
              pos = end + 1;
            }
          }
          state_ = ch == 0x1b ? kEsc : kText;
        }
        break;
    }
  }
}

// Three different modes switch to the alternate screen, and any one of them being on counts.
bool ModeTracker::alternate_screen() const {
  for (int m : {47, 1047, 1049})
    if (auto it = modes_.find(m); it != modes_.end() && it->second) return true;
  return false;
}

std::string ModeTracker::replay(bool alternate_screen_done) const {
  std::string out;
  // std::map iterates in ascending mode order, whatever order the program set them in.
  for (auto& [mode, on] : modes_) {
    if (alternate_screen_done && (mode == 47 || mode == 1047 || mode == 1049)) continue;
    out += "\x1b[?" + std::to_string(mode) + (on ? "h" : "l");
  }
  return out;
}

Screen::Screen(int rows, int cols) : rows_(rows), cols_(cols) {
  vt_ = vterm_new(rows, cols);
  vterm_set_utf8(vt_, 1);
  screen_ = vterm_obtain_screen(vt_);
  // Static because libvterm keeps the pointer to this table and does not copy it. The table is
  // shared by all screens; the user pointer tells the callback which one to fill.
  static const VTermScreenCallbacks callbacks = [] {
    VTermScreenCallbacks cb{};
    cb.sb_pushline = [](int cols, const VTermScreenCell* cells, void* user) {
      static_cast<Screen*>(user)->push_history(cells_text(cells, cols));
      return 1;
    };
    return cb;
  }();
  vterm_screen_set_callbacks(screen_, &callbacks, this);
  vterm_screen_enable_altscreen(screen_, 1);
  // libvterm needs this reset before the screen is used.
  vterm_screen_reset(screen_, 1);
}

// Frees the screen as well, since it belongs to the VTerm.
Screen::~Screen() { vterm_free(vt_); }

void Screen::push_history(std::string line) {
  history_.push_back(std::move(line));
  // The front is the oldest line, so that is the one dropped at the limit.
  if (history_.size() > kHistoryLines) history_.pop_front();
}


void Screen::feed(std::string_view bytes) {
  modes_.scan(bytes);
  vterm_input_write(vt_, bytes.data(), bytes.size());
  vterm_screen_flush_damage(screen_);
}

void Screen::resize(int rows, int cols) {
  // Clamped before it is stored, so rows_ and cols_ match the size libvterm is given; rows and
  // render index cells by them.
  if (rows < 1) rows = 1;
  if (cols < 1) cols = 1;
  rows_ = rows;
  cols_ = cols;
  vterm_set_size(vt_, rows, cols);
  vterm_screen_flush_damage(screen_);
}

// Drains libvterm's output buffer, so each answer is returned once.
std::string Screen::take_answers() {
  std::string out;
  char buf[4096];
  while (std::size_t n = vterm_output_read(vt_, buf, sizeof buf)) out.append(buf, n);
  return out;
}

void Screen::focus(bool in) {
  auto* state = vterm_obtain_state(vt_);
  if (in)
    vterm_state_focus_in(state);
  else
    vterm_state_focus_out(state);
}

std::vector<std::string> Screen::rows() const {
  std::vector<std::string> out;
  std::vector<VTermScreenCell> line{std::size_t(cols_)};
  for (int r = 0; r < rows_; ++r) {
    for (int c = 0; c < cols_; ++c) vterm_screen_get_cell(screen_, VTermPos{r, c}, &line[std::size_t(c)]);
    out.push_back(cells_text(line.data(), cols_));
  }
  return out;
}

std::string Screen::render(std::size_t history_lines) const {
  std::string out;
  bool alternate = modes_.alternate_screen();
  if (!alternate) {
    out = "\x1b[0m\x1b[H\x1b[2J";
    std::size_t n = std::min(history_lines, history_.size());
    // Each line ends in a newline, so the rows drawn below push the history into the client's own
    // scrollback.
    for (std::size_t i = history_.size() - n; i < history_.size(); ++i) out += history_[i] + "\r\n";
  } else {
    out = "\x1b[?1049h\x1b[0m\x1b[H\x1b[2J";  // the scrollback belongs to the main screen
  }
  // Visible rows keep their colours and attributes; each row ends reset, so nothing bleeds.
  std::vector<VTermScreenCell> line{std::size_t(cols_)};
  for (int r = 0; r < rows_; ++r) {
    for (int c = 0; c < cols_; ++c) vterm_screen_get_cell(screen_, VTermPos{r, c}, &line[std::size_t(c)]);
    int end = cols_;
    // A trailing right half can go as well: its left half stops the loop and prints both columns.
    while (end > 0 && (blank(line[std::size_t(end - 1)]) || line[std::size_t(end - 1)].chars[0] == 0xffffffffu))
      --end;
    // The row starts in the reset state, so plain cells emit no style sequence, and a run of equal
    // cells emits one.
    std::string style = "\x1b[0m";
    for (int c = 0; c < end; ++c) {
      const auto& cell = line[std::size_t(c)];
      if (cell.chars[0] == 0xffffffffu) continue;
      std::string want = cell_style(cell);
      if (want != style) {
        out += want;
        style = want;
      }
      if (cell.chars[0] == 0) {
        out.push_back(' ');
        continue;
      }
      for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL && cell.chars[k]; ++k) base::append_utf8(out, cell.chars[k]);
    }
    if (style != "\x1b[0m") out += "\x1b[0m";
    // No newline after the last row, as it would scroll the screen by one.
    if (r + 1 < rows_) out += "\r\n";
  }
  VTermPos pos;
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
  char buf[32];
  // Sent after the rows because drawing moves the cursor. libvterm counts from 0 and the sequence
  // from 1.
  std::snprintf(buf, sizeof buf, "\x1b[%d;%dH", pos.row + 1, pos.col + 1);
  out += buf;
  // The alternate screen was already chosen at the top, so its modes are left out here.
  out += modes_.replay(true);
  return out;
}

}  // namespace olva::wexel_core
