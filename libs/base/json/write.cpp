/*
 * Turns JSON values into text by appending to a string, or into a value tree through the same
 * streaming calls. Compact output recurses over the value directly, while the streaming writer
 * tracks its open containers to place commas and indentation; both end in the same number and
 * string routines. In the streaming writers each begin call needs its matching end, and inside an
 * object a key must come before each value.
 */
#include "base/json/write.h"

#include <charconv>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace olva::base::json {

namespace {

// This is 0x01 in each of the eight bytes, so multiplying it by a byte value repeats that byte:
// kOnes * 0x20 is 0x2020202020202020.
constexpr std::uint64_t kOnes = ~0ULL / 255;
constexpr std::uint64_t kHighs = kOnes * 128;
// Subtracting 1 from a zero byte borrows into its top bit, and ~v drops bytes whose top bit was
// already set. The result is nonzero exactly when some byte is zero.
inline bool has_zero_byte(std::uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; }
inline bool needs_escape(std::uint64_t w) {
  // The XOR turns a matching byte into zero, so one zero test finds a quote or a backslash
  // anywhere in the word.
  if (has_zero_byte(w ^ (kOnes * '"')) || has_zero_byte(w ^ (kOnes * '\\'))) return true;
  // Bytes below 0x20 (bytes with the high bit set are never flagged by this test).
  return ((w - kOnes * 0x20) & ~w & kHighs) != 0;
}

void write_compact(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Kind::null: out += "null"; return;
    case Kind::boolean: out += v.as_bool() ? "true" : "false"; return;
    case Kind::i64: write_i64(v.as_i64(), out); return;
    case Kind::u64: write_u64(v.as_u64(), out); return;
    case Kind::f64: write_f64(v.as_f64(), out); return;
    case Kind::string: write_string(v.as_string(), out); return;
    case Kind::array: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_compact(e, out);
      }
      out.push_back(']');
      return;
    }
    case Kind::object: {
      out.push_back('{');
      bool first = true;
      for (const Member& m : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(m.key, out);
        out.push_back(':');
        write_compact(m.value, out);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

void write_u64(std::uint64_t value, std::string& out) {
  // The longest results, 18446744073709551615 and -9223372036854775808, take 20 characters, so
  // to_chars cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void write_i64(std::int64_t value, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

namespace {
// The shortest digits from to_chars, laid out the way the records expect: plain decimal for
// moderate magnitudes, exponent form outside them (the layout of the Ryu "pretty" form).
template <class F>
void write_float(F value, std::string& out) {
  // JSON has no literal for NaN or infinity, and the digit parsing below needs a finite number.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[20];
  int len = 0;
  const char* q = p;
  for (; q != r.ptr && *q != 'e'; ++q)
    if (*q != '.') digits[len++] = *q;
  int exp10 = 0;
  // from_chars does not accept a leading plus, so it is stepped over: 1024 arrives as 1.024e+03
  // and gives exp10 = 3.
  std::from_chars(q + 1 + (q[1] == '+' ? 1 : 0), r.ptr, exp10);
  int k = exp10 - (len - 1);  // the power of ten of the last digit
  int kk = exp10 + 1;         // the position of the decimal point
  // For 1024 the digits are 1024, k = 0 and kk = 4, giving 1024.0. For 1e15, kk = 16 and fifteen
  // zeros are added; 1e16 has kk = 17 and takes the exponent form.
  if (k >= 0 && kk <= 16) {
    out.append(digits, len);
    out.append(static_cast<std::size_t>(kk - len), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // For 12.5 the digits are 125 and kk = 2, so the point goes after 12.
    out.append(digits, kk);
    out.push_back('.');
    out.append(digits + kk, len - kk);
  } else if (kk > -5 && kk <= 0) {
    // For 0.05 the only digit is 5 and kk = -1, so one zero goes between the point and the digit.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, len);
  } else {
    // For 1.5e-7 kk is -6, and kk - 1 restores the exponent -7. A single digit gets no point, as
    // in 1e300.
    out.push_back(digits[0]);
    if (len > 1) {
      out.push_back('.');
      out.append(digits + 1, len - 1);
    }
    out.push_back('e');
    write_i64(kk - 1, out);
  }
}
}  // namespace

void write_f64(double value, std::string& out) { write_float(value, out); }
// Kept apart from the double version because widening 0.3f first would print 0.30000001192092896.
void write_f32(float value, std::string& out) { write_float(value, out); }

// Moves p to the first byte at or after it that must be escaped, or near the end.
static const char* skip_unescaped(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // SSE2 has no unsigned byte comparison for less-than, so max(x, 0x1F) == 0x1F is used to test x
  // <= 0x1F.
  const __m128i control = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Bytes of 0x80 and above compare above 0x1F unsigned, so only real control bytes hit.
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                               _mm_cmpeq_epi8(_mm_max_epu8(x, control), control));
    // The mask has one bit per byte, lowest address first, so the trailing zero count is the
    // offset of the first hit.
    if (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit))) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    // This stops at the start of the word, not at the byte itself; write_string finds the exact
    // byte.
    if (needs_escape(w)) return p;
    p += 8;
  }
  return p;
}

void write_string(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t old = out.size();
  // At most six bytes per input byte (\u00xx) and the two quotes.
  out.resize_and_overwrite(old + text.size() * 6 + 2, [&](char* buf, std::size_t) {
    // The first old bytes are kept by the resize, so writing starts right after them.
    char* w = buf + old;
    *w++ = '"';
    const char* p = text.data();
    const char* end = p + text.size();
    while (p != end) {
      const char* stop = skip_unescaped(p, end);
      // Covers what the block scan leaves over: a flagged word, or a tail shorter than eight
      // bytes.
      while (stop != end) {
        auto c = static_cast<unsigned char>(*stop);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++stop;
      }
      std::memcpy(w, p, static_cast<std::size_t>(stop - p));
      w += stop - p;
      p = stop;
      if (p == end) break;
      auto c = static_cast<unsigned char>(*p++);
      *w++ = '\\';
      switch (c) {
        case '"': *w++ = '"'; break;
        case '\\': *w++ = '\\'; break;
        case '\b': *w++ = 'b'; break;
        case '\f': *w++ = 'f'; break;
        case '\n': *w++ = 'n'; break;
        case '\r': *w++ = 'r'; break;
        case '\t': *w++ = 't'; break;
        default:
          *w++ = 'u';
          *w++ = '0';
          *w++ = '0';
          *w++ = kHex[c >> 4];
          *w++ = kHex[c & 0xF];
      }
    }
    *w++ = '"';
    // Returning the length really used cuts off the unused worst-case room.
    return static_cast<std::size_t>(w - buf);
  });
}

void write(const Value& value, std::string& out) { write_compact(value, out); }

std::string write(const Value& value) {
  std::string out;
  write_compact(value, out);
  return out;
}

std::string write_pretty(const Value& value) {
  std::string out;
  Writer w(out, true);
  w.value(value);
  return out;
}

// ---- ValueWriter ----

Value* ValueWriter::place(Value v) {
  if (open_.empty()) {
    root_ = std::move(v);
    return &root_;
  }
  // The pointers in open_ stay valid because only the innermost container grows; its parent's
  // vector is not appended to until the child has been closed and popped.
  Value* top = open_.back();
  if (top->is_array()) {
    top->as_array().push_back(std::move(v));
    return &top->as_array().back();
  }
  return &top->as_object().push(std::move(key_), std::move(v));
}

// ---- Writer ----

void Writer::newline_indent(std::size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

void Writer::before_value() {
  // key() has already written the comma and indentation, so the value after it must add neither.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // At the top level nothing separates values; successive ones are simply joined.
  if (empty_.empty()) return;
  if (!empty_.back()) out_.push_back(',');
  empty_.back() = false;
  if (pretty_) newline_indent(empty_.size());
}

void Writer::null() {
  before_value();
  out_ += "null";
}
void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}
void Writer::u64(std::uint64_t n) {
  before_value();
  write_u64(n, out_);
}
void Writer::i64(std::int64_t n) {
  before_value();
  write_i64(n, out_);
}
void Writer::f64(double d) {
  before_value();
  write_f64(d, out_);
}
void Writer::f32(float d) {
  before_value();
  write_f32(d, out_);
}
void Writer::string(std::string_view s) {
  before_value();
  write_string(s, out_);
}
void Writer::raw(std::string_view json) {
  before_value();
  out_ += json;
}

void Writer::value(const Value& v) {
  // Compact text needs separators only before the whole value, since write_compact places the
  // inner commas itself.
  if (!pretty_) {
    before_value();
    write_compact(v, out_);
    return;
  }
  switch (v.kind()) {
    case Kind::array:
      begin_array();
      for (const Value& e : v.as_array()) value(e);
      end_array();
      return;
    case Kind::object:
      begin_object();
      for (const Member& m : v.as_object()) {
        key(m.key);
        value(m.value);
      }
      end_object();
      return;
    default:
      before_value();
      write_compact(v, out_);
  }
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  empty_.push_back(true);
}

void Writer::key(std::string_view k) {
  // An object must be open here, as back() on an empty vector is undefined.
  if (!empty_.back()) out_.push_back(',');
  empty_.back() = false;
  if (pretty_) newline_indent(empty_.size());
  write_string(k, out_);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void Writer::end_object() {
  // The flag is read before the pop, and the closing bracket is then indented at the outer depth.
  // An empty container stays on one line as {}.
  bool was_empty = empty_.back();
  empty_.pop_back();
  if (pretty_ && !was_empty) newline_indent(empty_.size());
  out_.push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  empty_.push_back(true);
}

void Writer::end_array() {
  bool was_empty = empty_.back();
  empty_.pop_back();
  if (pretty_ && !was_empty) newline_indent(empty_.size());
  out_.push_back(']');
}

}  // namespace olva::base::json
