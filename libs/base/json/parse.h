#pragma once
// The JSON reader: one whole document into a Value.
//
//   Result<json::Value> v = json::parse(R"({"type":"ok"})");
//
// Rules: RFC 8259 JSON; white space is space, tab, line feed and carriage return; strings must be
// valid UTF-8 (escapes included: surrogate pairs joined, lone surrogates refused); arrays and
// objects nest at most 127 levels deep (the 128th fails with "recursion limit exceeded"); only
// white space may follow the value ("trailing characters"). Non-negative integers read as u64,
// negative ones as i64, integers too large for either as f64; a float that overflows fails with
// "number out of range". Objects keep duplicate keys (see value.h).
//
// A failure is an Error of kind parse whose message is the reader's text followed by
// " at line L column C" (lines from 1; columns in bytes, the column of the offending byte, 0 for an
// empty first line), e.g. "trailing characters at line 1 column 5",
// "EOF while parsing a value at line 1 column 0".

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"
#include "base/result.h"

namespace olva::base::json {

/// The most nested arrays and objects a document may hold.
inline constexpr std::size_t kMaxDepth = 127;

/// Reads one whole JSON document.
Result<Value> parse(std::string_view text);

/// Splits JSON-lines text: each call gives the next line that is not blank (without its line feed
/// and without a carriage return before it), and its line number counted from 1.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : rest_(text) {}
  /// False at the end of the text.
  bool next(std::string_view& line);
  /// The number of the line last given (from 1).
  [[nodiscard]] std::size_t line_number() const { return line_number_; }

 private:
  std::string_view rest_;
  std::size_t line_number_ = 0;
};

/// " at line L column C" for a byte offset into text, the column being that of the byte before
/// offset (the last byte consumed), as every reader error reports it.
std::string position_suffix(std::string_view text, std::size_t offset);

/// The Error every reader failure becomes: kind parse, message + position suffix.
Error parse_error(std::string_view message, std::string_view text, std::size_t offset);

namespace detail {
/// Where each value of a parsed document ends, for the record readers' error positions. Values are
/// numbered in document order (pre-order: a container before its elements); `start[i]` is the
/// offset of value i's first byte and `end[i]` the offset just past it, `first_key[i]` indexes
/// `key_end` at value i's first member (objects).
struct Positions {
  std::vector<std::size_t> start;
  std::vector<std::size_t> end;
  std::vector<std::uint32_t> first_key;
  std::vector<std::size_t> key_end;
};
/// Parses text again (it is known to parse) and records the positions of its values.
Positions record_positions(std::string_view text);
}  // namespace detail

}  // namespace olva::base::json
