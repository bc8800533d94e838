#pragma once
// What a terminal shows: a libvterm screen with a text scrollback, plus a scanner for the
// operating-system commands the server acts on itself (titles and the 7501 status report).

#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

struct VTerm;
struct VTermScreen;

namespace olva::wexel_core {

/// Finds complete OSC sequences (ESC ] ... BEL or ESC ] ... ESC \) in a byte stream, across reads.
class OscScanner {
 public:
  /// Scans bytes; returns the body of every OSC that ended in them (without ESC ] and terminator).
  std::vector<std::string> scan(std::string_view bytes);

 private:
  enum State { kText, kEsc, kBody, kBodyEsc };
  State state_ = kText;
  std::string body_;
  bool overflow_ = false;
};

/// Follows the private modes a program sets (DECSET/DECRST: cursor keys, mouse, bracketed paste,
/// focus reports, the alternate screen, cursor visibility), so a client that attaches later can
/// be put in the same modes.
class ModeTracker {
 public:
  void scan(std::string_view bytes);
  /// Sequences that set the tracked modes that differ from a fresh terminal's, in mode order.
  [[nodiscard]] std::string replay(bool alternate_screen_done) const;
  [[nodiscard]] bool alternate_screen() const;

 private:
  void apply(int mode, bool on);
  enum State { kText, kEsc, kCsi, kParams };
  State state_ = kText;
  std::string params_;
  std::map<int, bool> modes_;
};

/// The screen model of one terminal.
class Screen {
 public:
  static constexpr std::size_t kHistoryLines = 10000;

  Screen(int rows, int cols);
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  void feed(std::string_view bytes);
  void resize(int rows, int cols);
  /// Bytes the model wants to send to the program (answers to its queries).
  std::string take_answers();
  /// Tells the model the view gained or lost focus; a program that asked for focus reports gets
  /// them through `take_answers`.
  void focus(bool in);

  /// The visible rows as text, trailing blanks removed.
  [[nodiscard]] std::vector<std::string> rows() const;
  [[nodiscard]] const std::deque<std::string>& history() const { return history_; }
  /// Bytes that redraw this screen (text only) after up to `history_lines` lines of scrollback,
  /// for a client that attaches.
  [[nodiscard]] std::string render(std::size_t history_lines) const;

  /// Keeps a line that scrolled off the top.
  void push_history(std::string line);

  [[nodiscard]] int row_count() const { return rows_; }
  [[nodiscard]] int col_count() const { return cols_; }

 private:
  VTerm* vt_ = nullptr;
  VTermScreen* screen_ = nullptr;
  int rows_;
  int cols_;
  std::deque<std::string> history_;
  ModeTracker modes_;
};

}  // namespace olva::wexel_core
