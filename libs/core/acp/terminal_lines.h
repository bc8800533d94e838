#pragma once
// The lines a command in a pseudo-terminal has drawn: a small screen model without a fixed width
// or attributes. It keeps the text lines with a cursor, applies the common cursor and erase
// sequences, records hyperlinks (OSC 8), ignores the alternate screen of full-screen programs,
// follows bracketed paste, and keeps its size (characters plus line ends) under a limit.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/acp/utf8_chunks.h"

struct VTerm;

namespace olva::core::acp {

/// A hyperlink span of a snapshot text: byte offsets, end exclusive.
struct TerminalLink {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::string url;
  bool operator==(const TerminalLink&) const = default;
};

class TerminalLines {
 public:
  /// Distinct link targets kept at most; when full, targets no cell shows any more are dropped.
  static constexpr std::size_t kMaxLinks = 4096;
  /// A longer link target is not recorded (the text is kept without its link).
  static constexpr std::size_t kMaxLinkTarget = 8192;

  TerminalLines(std::uint32_t rows, std::uint64_t limit);
  ~TerminalLines();
  TerminalLines(const TerminalLines&) = delete;
  TerminalLines& operator=(const TerminalLines&) = delete;

  /// Runs the bytes through the escape-sequence parser, then applies the limit.
  void feed(std::string_view bytes);
  struct Text {
    std::string text;
    std::vector<TerminalLink> links;
  };
  /// The lines up to the last non-blank one or the cursor row, trailing spaces dropped.
  [[nodiscard]] Text text_and_links() const;

  [[nodiscard]] bool truncated() const { return truncated_; }
  [[nodiscard]] bool bracketed_paste() const { return bracketed_paste_; }
  [[nodiscard]] bool alternate() const { return alternate_; }
  [[nodiscard]] std::size_t link_count() const { return links_.size(); }

  struct Handlers;

 private:
  struct Cell {
    char32_t ch = U' ';
    std::uint32_t link = 0;
  };
  using Line = std::vector<Cell>;

  void print(char32_t ch);
  void control(unsigned char c);
  void csi(char leader, const long* args, int argcount, bool intermediates, char final);
  void escape(std::string_view bytes);
  void osc(std::string_view body);
  void flush_text();
  void apply_limit();
  std::size_t top() const;
  void ensure_row(std::size_t row);
  void move_down(std::size_t n);
  std::uint32_t link_for(const std::string& url);

  std::deque<Line> lines_{Line{}};
  std::vector<std::string> links_;
  std::size_t row_ = 0, col_ = 0, saved_row_ = 0, saved_col_ = 0;
  std::size_t rows_;
  std::uint64_t limit_;
  std::uint32_t current_link_ = 0;
  bool truncated_ = false, alternate_ = false, bracketed_paste_ = false;
  Utf8Chunks decoder_;
  std::string held_;  // the start of an OSC the block ended inside, fed again with the next block
  VTerm* vt_ = nullptr;
};

}  // namespace olva::core::acp
