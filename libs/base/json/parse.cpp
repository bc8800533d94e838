/*
 * Turns JSON text into a Value tree, reports the first error with its line and column, and splits
 * line-delimited text into its non-blank lines. One cursor moves forward through the text: value()
 * picks a reader by the next byte, and array() and object() call back into value() and gather
 * finished children on stacks shared by the thread. A reader that fails stores a message and a
 * byte offset and returns false, which its callers pass straight up. Only then does parse() turn
 * the offset into a position. A second instantiation also records where values start and end.
 */
#include "base/json/parse.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <iterator>
#include <limits>
#include <memory>

#include "base/text.h"

namespace olva::base::json {

namespace {

// This is 0x01 in each of the eight bytes, so multiplying it by a byte value repeats that byte
// across the word; kHighs is the top bit of each byte.
constexpr std::uint64_t kOnes = ~0ULL / 255;
constexpr std::uint64_t kHighs = kOnes * 128;

// Subtracting 1 from a zero byte borrows and sets its top bit, and ~v drops bytes that had the bit
// already. A borrow can also mark a 0x01 byte above a real zero, so the answer holds for the word
// as a whole but does not tell which byte it was.
inline bool has_zero_byte(std::uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; }

// True when any of the 8 bytes needs a closer look inside a string: '"', '\\', a control
// character or a byte of a multi-byte UTF-8 sequence.
inline bool needs_attention(std::uint64_t w) {
  if (w & kHighs) return true;
  // XOR with the repeated character turns a matching byte into zero, which reduces the search to
  // the zero test.
  if (has_zero_byte(w ^ (kOnes * '"')) || has_zero_byte(w ^ (kOnes * '\\'))) return true;
  // The same borrow trick finds bytes below 0x20: 0x1F - 0x20 sets the top bit, 0x20 - 0x20 does
  // not. It relies on the first check having ruled out bytes of 0x80 and above.
  return ((w - kOnes * 0x20) & ~w & kHighs) != 0;
}

// Length of the valid UTF-8 sequence at p (lead byte >= 0x80), or 0 when it is not valid.
inline std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  unsigned c = p[0];
  std::size_t avail = static_cast<std::size_t>(end - p);
  // The index is checked before the byte is read, so a sequence cut off by the end of the text
  // counts as invalid and nothing past the end is touched.
  auto cont = [&](std::size_t i, unsigned lo, unsigned hi) { return i < avail && p[i] >= lo && p[i] <= hi; };
  // 0x80 to 0xBF can only continue a sequence, and 0xC0 and 0xC1 could only start overlong forms
  // of ASCII.
  if (c < 0xC2) return 0;
  if (c < 0xE0) return cont(1, 0x80, 0xBF) ? 2 : 0;
  if (c < 0xF0) {
    // After 0xE0 a second byte below 0xA0 would be an overlong form; after 0xED one above 0x9F
    // would encode a surrogate, U+D800 to U+DFFF.
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (c < 0xF5) {
    // After 0xF0 a second byte below 0x90 would be overlong. After 0xF4 the limit is 0x8F, since
    // F4 90 80 80 would already be U+110000.
    unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

/// The recursive-descent reader. With kRecord it also notes where each value ends.
template <bool kRecord>
class Parser {
 public:
  // Only pointers into the text are kept, so the text must outlive the parser. The stacks belong
  // to the thread and the destructor empties them, so two parsers must not be alive on one thread
  // at once. positions may be null only when kRecord is false.
  Parser(std::string_view text, detail::Positions* positions)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), pos_(positions),
        stack_(stacks().values), members_(stacks().members) {}

  ~Parser() {
    // The stacks stay with the thread for the next document, unless one made them large.
    stack_.clear();
    members_.clear();
    if (stack_.capacity() > 65536) stack_ = {};
    if (members_.capacity() > 65536) members_ = {};
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  bool document(Value& out) {
    if (!value(out, 0)) return false;
    skip_ws();
    if (p_ != end_) return fail_peek("trailing characters");
    return true;
  }

  const char* error_message() const { return err_msg_; }
  std::size_t error_offset() const { return err_off_; }

 private:
  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // An error at the byte about to be read (serde_json's "peek" errors).
  bool fail_peek(const char* msg) {
    err_msg_ = msg;
    // The unread byte is counted in, so that the column names it: in "[1,]" the bracket has offset
    // 3 and is reported as column 4. At the end of the text there is no such byte to count.
    err_off_ = static_cast<std::size_t>(p_ - begin_) + (p_ != end_ ? 1 : 0);
    return false;
  }
  // An error after the bytes consumed so far.
  bool fail_at(const char* msg, const char* at) {
    err_msg_ = msg;
    err_off_ = static_cast<std::size_t>(at - begin_);
    return false;
  }

  // key_end is the offset just past the member's key, or 0 for the root and for array elements.
  // The value must be handed in freshly made, because the null case leaves it untouched.
  bool value(Value& out, std::size_t key_end) {
    skip_ws();
    if (p_ == end_) return fail_peek("EOF while parsing a value");
    std::size_t index = 0;
    // The entry is made before the children are read, so a container comes before its contents and
    // the three lists share one index. The end stays 0 until the value is complete, and also if it
    // fails. The index is kept and not a reference, since nested values grow the lists.
    if constexpr (kRecord) {
      index = pos_->end.size();
      pos_->start.push_back(static_cast<std::size_t>(p_ - begin_));
      pos_->end.push_back(0);
      pos_->key_end.push_back(key_end);
    }
    bool ok;
    switch (*p_) {
      case '"': {
        ++p_;
        std::string s;
        ok = string(s);
        if (ok) out = Value(std::move(s));
        break;
      }
      case '{': ok = object(out); break;
      case '[': ok = array(out); break;
      case 't': ok = literal("rue"); if (ok) out = Value(true); break;
      case 'f': ok = literal("alse"); if (ok) out = Value(false); break;
      case 'n': ok = literal("ull"); break;
      case '-': case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9': ok = number(out); break;
      default: return fail_peek("expected value");
    }
    if constexpr (kRecord) {
      if (ok) pos_->end[index] = static_cast<std::size_t>(p_ - begin_);
    }
    return ok;
  }

  // The switch in value() has matched the first letter, so only the rest is compared. A mismatch
  // names the wrong byte itself, hence p_ + 1. What follows the word is left to the caller:
  // "truex" fails in document() as trailing characters.
  bool literal(const char* rest) {
    ++p_;
    for (; *rest; ++rest) {
      if (p_ == end_) return fail_at("EOF while parsing a value", end_);
      if (*p_ != *rest) return fail_at("expected ident", p_ + 1);
      ++p_;
    }
    return true;
  }

  bool enter() {
    // The depth is checked before the bracket is consumed, so the error names the bracket that
    // went too deep. This limit is also what bounds the recursion through value(). Callers lower
    // the count only on success, as a failure ends the whole document.
    if (++depth_ > kMaxDepth) return fail_peek("recursion limit exceeded");
    ++p_;
    return true;
  }

  bool array(Value& out) {
    if (!enter()) return false;
    // Entries below the mark belong to arrays that are still open further out. For [1,[2,3]] the
    // inner array starts with mark 1, pushes 2 and 3, moves them out and shrinks the stack back to
    // 1; then the outer one pushes the finished inner array.
    std::size_t mark = stack_.size();
    skip_ws();
    if (p_ == end_) return fail_peek("EOF while parsing a list");
    if (*p_ != ']') {
      for (;;) {
        // The element is read into a local and not into a slot on the stack, because a nested
        // array pushes to the same stack and could move its storage.
        Value v;
        if (!value(v, 0)) return false;
        stack_.push_back(std::move(v));
        skip_ws();
        if (p_ == end_) return fail_peek("EOF while parsing a list");
        if (*p_ == ',') {
          ++p_;
          skip_ws();
          // Only a closing bracket is handled here; if the text ends after the comma, the next
          // value() call reports it.
          if (p_ != end_ && *p_ == ']') return fail_peek("trailing comma");
          continue;
        }
        if (*p_ == ']') break;
        return fail_peek("expected `,` or `]`");
      }
    }
    ++p_;
    --depth_;
    out = Value(Array(std::make_move_iterator(stack_.begin() + static_cast<std::ptrdiff_t>(mark)),
                      std::make_move_iterator(stack_.end())));
    stack_.resize(mark);
    return true;
  }

  bool object(Value& out) {
    if (!enter()) return false;
    // Members use the same mark scheme as array elements, on a stack of their own.
    std::size_t mark = members_.size();
    skip_ws();
    if (p_ == end_) return fail_peek("EOF while parsing an object");
    if (*p_ != '}') {
      if (*p_ != '"') return fail_peek("key must be a string");
      for (;;) {
        // Both ways into this step, the check before the loop and the one after a comma, have
        // already seen a quote here.
        ++p_;  // the key's opening quote
        std::string key;
        if (!string(key)) return false;
        std::size_t key_end = static_cast<std::size_t>(p_ - begin_);
        skip_ws();
        if (p_ == end_) return fail_peek("EOF while parsing an object");
        if (*p_ != ':') return fail_peek("expected `:`");
        ++p_;
        Value v;
        if (!value(v, key_end)) return false;
        // Members are appended without looking for an equal key, so duplicates stay, in text
        // order.
        members_.emplace_back(Member{std::move(key), std::move(v)});
        skip_ws();
        if (p_ == end_) return fail_peek("EOF while parsing an object");
        if (*p_ == ',') {
          ++p_;
          skip_ws();
          // Checked here because the loop would otherwise go on to read a key. The message speaks
          // of a value although a key is due, and the tests pin that wording.
          if (p_ == end_) return fail_peek("EOF while parsing a value");
          if (*p_ == '"') continue;
          if (*p_ == '}') return fail_peek("trailing comma");
          return fail_peek("key must be a string");
        }
        if (*p_ == '}') break;
        return fail_peek("expected `,` or `}`");
      }
    }
    ++p_;
    --depth_;
    out = Value(Object(std::vector<Member>(
        std::make_move_iterator(members_.begin() + static_cast<std::ptrdiff_t>(mark)),
        std::make_move_iterator(members_.end()))));
    members_.resize(mark);
    return true;
  }

  // Moves p_ to the first byte at or after it that needs a look (or near the end).
  void skip_plain() {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control = _mm_set1_epi8(0x1F);
    // Full blocks only, so no load reaches past end_. At most 7 bytes are left after both loops,
    // and to_quote_or_escape() steps through those one at a time.
    while (end_ - p_ >= 16) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      // SSE2 has no unsigned "less than" for bytes. The larger of x and 0x1F equals 0x1F exactly
      // when x is at most 0x1F, which marks the control characters.
      __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                 _mm_cmpeq_epi8(_mm_max_epu8(x, control), control));
      // The mask of x itself collects the top bit of each byte, so non-ASCII bytes stop the scan
      // as well.
      unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit) | _mm_movemask_epi8(x));
      if (mask) {
        // The lowest set bit belongs to the earliest byte: a mask of binary 1000 moves p_ by 3.
        // The count is undefined for zero, so the test above is needed.
        p_ += __builtin_ctz(mask);
        return;
      }
      p_ += 16;
    }
#endif
    while (end_ - p_ >= 8) {
      std::uint64_t w;
      // Copied because p_ may have any alignment.
      std::memcpy(&w, p_, 8);
      // p_ stays at the start of the word, since the test does not tell which byte matched; the
      // caller walks up to it.
      if (needs_attention(w)) return;
      p_ += 8;
    }
  }

  // Passes the non-ASCII bytes at p_ (the first is one), one UTF-8 sequence at a time: a run of
  // them (a word of accented or CJK letters) is taken here, not one sequence per scan.
  void skip_non_ascii(bool& bad_utf8) {
    do {
      std::size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(p_),
                                    reinterpret_cast<const unsigned char*>(end_));
      if (n == 0) {
        // A bad byte is noted and stepped over, and string() reports it only at the closing quote.
        // An error found before that quote, such as a control character, therefore wins, and the
        // column is that of the quote.
        bad_utf8 = true;
        n = 1;
      }
      p_ += n;
    } while (p_ != end_ && static_cast<unsigned char>(*p_) >= 0x80);
  }

  // Moves p_ to the closing quote or the next backslash of a string body, checking the bytes it
  // passes; false on an error.
  bool to_quote_or_escape(bool& bad_utf8) {
    for (;;) {
      skip_plain();
      if (p_ == end_) return fail_at("EOF while parsing a string", end_);
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"' || c == '\\') return true;
      if (c < 0x20) return fail_at("control character (\\u0000-\\u001F) found while parsing a string", p_ + 1);
      if (c >= 0x80) {
        skip_non_ascii(bad_utf8);
        continue;
      }
      // An ordinary byte, either from the short tail or ahead of the one that stopped the word
      // scan.
      ++p_;
    }
  }

  // Reads a string body; p_ is just past the opening quote. A string without escapes is copied
  // once, straight from the text; one with escapes is decoded into the thread's scratch buffer
  // first (no growing of the result piece by piece), then copied once.
  bool string(std::string& out) {
    // run marks the first byte not copied yet. For a\nb the escape first appends "a", then adds
    // the newline and moves run to "b", which is appended at the closing quote.
    const char* run = p_;
    bool bad_utf8 = false;
    if (!to_quote_or_escape(bad_utf8)) return false;
    Scratch* buf = nullptr;
    for (;;) {
      if (*p_ == '"') {
        if (buf) {
          buf->append(run, p_);
          out.assign(buf->data.get(), buf->size);
        } else {
          out.assign(run, p_);
        }
        ++p_;
        if (bad_utf8) return fail_at("invalid unicode code point", p_);
        return true;
      }
      // A backslash: what came before it is kept, then the escape decoded.
      if (!buf) {
        // One buffer per thread is enough, because each string is copied out before another one
        // starts. Resetting only the size keeps the memory for reuse.
        buf = &scratch();
        buf->size = 0;
      }
      buf->append(run, p_);
      ++p_;
      if (!escape(*buf)) return false;
      run = p_;
      if (!to_quote_or_escape(bad_utf8)) return false;
    }
  }

  // The value of a hex digit, or -1.
  static int hex_value(char c) {
    static constexpr auto kTable = [] {
      std::array<std::int8_t, 256> t{};
      for (int i = 0; i < 256; ++i) t[static_cast<std::size_t>(i)] = static_cast<std::int8_t>(base::hex_digit(static_cast<char>(i)));
      return t;
    }();
    // The cast is needed because char may be signed, and a byte above 0x7F would then give a
    // negative index.
    return kTable[static_cast<unsigned char>(c)];
  }

  bool hex4(std::uint32_t& out) {
    if (end_ - p_ < 4) return fail_at("EOF while parsing a string", end_);
    int a = hex_value(p_[0]), b = hex_value(p_[1]), c = hex_value(p_[2]), d = hex_value(p_[3]);
    // A -1 has its sign bit set and the OR keeps it, so one test covers all four digits. For 00e9
    // the digits 0, 0, 14 and 9 give 14 * 16 + 9 = 0xE9.
    if ((a | b | c | d) < 0) return fail_at("invalid escape", p_ + 4);
    p_ += 4;
    out = static_cast<std::uint32_t>((a << 12) | (b << 8) | (c << 4) | d);
    return true;
  }

  /// A growing byte buffer for decoded strings, kept by the thread between strings.
  struct Scratch {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    std::size_t capacity = 0;
    // Returns the place for the next n bytes without claiming them: the caller writes and then
    // raises size itself. The pointer holds only until the next call that grows the buffer.
    char* room(std::size_t n) {
      if (capacity - size < n) {
        // Doubling keeps many small appends cheap, and the second term covers an empty buffer or
        // one large piece. A first request for 3 bytes allocates 67.
        std::size_t grown = std::max(capacity * 2, size + n + 64);
        auto bigger = std::make_unique_for_overwrite<char[]>(grown);
        if (size) std::memcpy(bigger.get(), data.get(), size);
        data = std::move(bigger);
        capacity = grown;
      }
      return data.get() + size;
    }
    void append(const char* from, const char* to) {
      auto n = static_cast<std::size_t>(to - from);
      // With no buffer allocated yet, an empty run would hand memcpy a null pointer.
      if (n == 0) return;
      std::memcpy(room(n), from, n);
      size += n;
    }
    void push(char c) {
      *room(1) = c;
      ++size;
    }
    void push_utf8(std::uint32_t cp) {
      if (cp >= 0x110000 || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
      // Space for the longest form is reserved once, and size then grows only by the bytes
      // written. U+00E9 takes the two-byte branch: 0xC0 | 3 is 0xC3 and 0x80 | 0x29 is 0xA9.
      char* q = room(4);
      if (cp < 0x80) {
        q[0] = static_cast<char>(cp);
        size += 1;
      } else if (cp < 0x800) {
        q[0] = static_cast<char>(0xC0 | (cp >> 6));
        q[1] = static_cast<char>(0x80 | (cp & 0x3F));
        size += 2;
      } else if (cp < 0x10000) {
        q[0] = static_cast<char>(0xE0 | (cp >> 12));
        q[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        q[2] = static_cast<char>(0x80 | (cp & 0x3F));
        size += 3;
      } else {
        q[0] = static_cast<char>(0xF0 | (cp >> 18));
        q[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        q[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        q[3] = static_cast<char>(0x80 | (cp & 0x3F));
        size += 4;
      }
    }
  };
  static Scratch& scratch() {
    thread_local Scratch s;
    return s;
  }

  // p_ is just past the backslash.
  bool escape(Scratch& out) {
    if (p_ == end_) return fail_at("EOF while parsing a string", end_);
    char c = *p_++;
    switch (c) {
      case '"': out.push('"'); return true;
      case '\\': out.push('\\'); return true;
      case '/': out.push('/'); return true;
      case 'b': out.push('\b'); return true;
      case 'f': out.push('\f'); return true;
      case 'n': out.push('\n'); return true;
      case 'r': out.push('\r'); return true;
      case 't': out.push('\t'); return true;
      case 'u': break;
      // p_ has already passed the unknown letter, so the error column names that letter.
      default: return fail_at("invalid escape", p_);
    }
    std::uint32_t n1;
    if (!hex4(n1)) return false;
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail_at("lone leading surrogate in hex escape", p_);
    if (n1 >= 0xD800 && n1 <= 0xDBFF) {
      if (p_ == end_) return fail_at("EOF while parsing a string", end_);
      if (*p_ != '\\') return fail_at("unexpected end of hex escape", ++p_);
      ++p_;
      if (p_ == end_) return fail_at("EOF while parsing a string", end_);
      if (*p_ != 'u') return fail_at("unexpected end of hex escape", ++p_);
      ++p_;
      std::uint32_t n2;
      if (!hex4(n2)) return false;
      if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_at("lone leading surrogate in hex escape", p_);
      // Each half gives 10 bits. For d83d de00, 0x3D << 10 is 0xF400, OR 0x200 is 0xF600, and
      // adding 0x10000 gives U+1F600. The largest pair gives U+10FFFF, so the result stays in
      // range.
      out.push_utf8((((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
      return true;
    }
    out.push_utf8(n1);
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  bool number(Value& out) {
    const char* start = p_;
    bool negative = false;
    if (*p_ == '-') {
      negative = true;
      ++p_;
      if (p_ == end_) return fail_at("EOF while parsing a value", end_);
    }
    // The integer part without its sign. It is used only if the number turns out to be an integer
    // that fits; floats are read again from the text.
    std::uint64_t mantissa = 0;
    bool overflow = false;
    if (*p_ == '0') {
      ++p_;
      if (p_ != end_ && digit(*p_)) return fail_peek("invalid number");
    } else if (digit(*p_)) {
      // Up to 19 digits cannot overflow u64; check the rest one by one.
      const char* fast_end = p_ + std::min<std::ptrdiff_t>(19, end_ - p_);
      while (p_ != fast_end && digit(*p_)) mantissa = mantissa * 10 + static_cast<unsigned>(*p_++ - '0');
      while (p_ != end_ && digit(*p_)) {
        unsigned d = static_cast<unsigned>(*p_ - '0');
        // Tested before multiplying, so that nothing wraps. After 1844674407370955161 a 5 still
        // fits, since (max - 5) / 10 is that same number, but for a 6 the limit is one lower and
        // the number becomes a float.
        if (mantissa > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
        else mantissa = mantissa * 10 + d;
        ++p_;
      }
    } else {
      return fail_at("invalid number", p_ + 1);
    }
    bool is_float = overflow;
    if (p_ != end_ && *p_ == '.') {
      is_float = true;
      ++p_;
      if (p_ == end_) return fail_peek("EOF while parsing a value");
      if (!digit(*p_)) return fail_peek("invalid number");
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      is_float = true;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return fail_at("EOF while parsing a value", end_);
      if (!digit(*p_)) return fail_at("invalid number", p_ + 1);
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    if (!is_float) {
      if (!negative) {
        out = Value(mantissa);
        return true;
      }
      if (mantissa == 0) {
        out = Value(-0.0);  // "-0" is no integer: it keeps its sign as a float
        return true;
      }
      // The limit is 2^63, the magnitude of the smallest i64, one more than the largest positive
      // value. Subtracting from 0 wraps in unsigned arithmetic and the cast gives the negative
      // number without a signed overflow. Larger magnitudes go on to be read as floats.
      if (mantissa <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        out = Value(static_cast<std::int64_t>(0 - mantissa));
        return true;
      }
    }
    return float_value(out, start);
  }

  bool float_value(Value& out, const char* start) {
    double d = 0;
    auto [ptr, ec] = std::from_chars(start, p_, d, std::chars_format::general);
    // from_chars gives the same code for too large and too small and leaves d unchanged, so the
    // text has to decide. 1e400 is an error, while 1e-400 becomes a zero that keeps its sign.
    if (ec == std::errc::result_out_of_range) {
      if (overflows(start)) return fail_at("number out of range", p_);
      d = *start == '-' ? -0.0 : 0.0;
    } else if (ec != std::errc() || ptr != p_) {
      return fail_at("invalid number", p_);
    }
    out = Value(d);
    return true;
  }

  // For a number out of the double range: is it too large (rather than too small)?
  bool overflows(const char* start) const {
    const char* q = start;
    if (*q == '-') ++q;
    // A rough count is enough, because a number outside the double range is far from 1 on either
    // side. 1e400 gives 1 + 400, above zero; 0.001e-400 gives -2 - 400, below it.
    long magnitude = 0;  // the power of ten of the first significant digit, roughly
    bool seen = false;
    for (; q != p_ && digit(*q); ++q) {
      if (*q != '0') seen = true;
      if (seen) ++magnitude;
    }
    if (q != p_ && *q == '.') {
      for (++q; q != p_ && digit(*q); ++q) {
        if (seen) continue;
        if (*q != '0') seen = true;
        else --magnitude;
      }
    }
    long exponent = 0;
    if (q != p_ && (*q == 'e' || *q == 'E')) {
      ++q;
      bool neg = false;
      if (*q == '+' || *q == '-') neg = *q++ == '-';
      for (; q != p_; ++q) {
        // Further digits are ignored once the exponent reaches 100000, so a long run of them
        // cannot overflow the variable; it ends at 999999 at most.
        if (exponent < 100000) exponent = exponent * 10 + (*q - '0');
      }
      if (neg) exponent = -exponent;
    }
    return magnitude + exponent > 0;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  detail::Positions* pos_;
  // Number of containers now open; enter() raises it and a completed array or object lowers it.
  std::size_t depth_ = 0;
  // Elements and members of the open containers, shared by the documents a thread reads in turn.
  struct Stacks {
    std::vector<Value> values;
    std::vector<Member> members;
  };
  static Stacks& stacks() {
    thread_local Stacks s;
    return s;
  }
  std::vector<Value>& stack_;
  std::vector<Member>& members_;
  const char* err_msg_ = "";
  std::size_t err_off_ = 0;
};

}  // namespace

std::string position_suffix(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t start_of_line = 0;
  std::size_t line = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      start_of_line = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - start_of_line);
}

Error parse_error(std::string_view message, std::string_view text, std::size_t offset) {
  std::string msg(message);
  msg += position_suffix(text, offset);
  return Error(ErrorKind::parse, std::move(msg));
}

Result<Value> parse(std::string_view text) {
  Parser<false> parser(text, nullptr);
  Value out;
  if (!parser.document(out)) return std::unexpected(parse_error(parser.error_message(), text, parser.error_offset()));
  return out;
}

// The line handed out is a view into the reader's text, not a copy, so that text must stay alive.
// When no line is left the result is false and the argument keeps its old content.
bool LineReader::next(std::string_view& line) {
  while (!rest_.empty()) {
    std::size_t nl = rest_.find('\n');
    std::string_view l = rest_.substr(0, nl);
    rest_ = nl == std::string_view::npos ? std::string_view() : rest_.substr(nl + 1);
    // Counted before the blank check, so the number is the line's real place in the text.
    ++line_number_;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    line = l;
    return true;
  }
  return false;
}

namespace detail {
// Whether the text parses is ignored. After a syntax error the entries made so far are returned,
// and values that were not completed have an end of 0.
Positions record_positions(std::string_view text) {
  Positions positions;
  Parser<true> parser(text, &positions);
  Value ignored;
  (void)parser.document(ignored);
  return positions;
}
}  // namespace detail

}  // namespace olva::base::json
