/*
 * Does the type-independent part of reading records, enums and tagged unions from parsed JSON, so
 * that the templates supply little more than field tables and name lists. The record functions
 * walk an object or array and hand each value to its field's own reader. A failing step stores its
 * message and the address of the value at fault in the ReadContext and returns false, which
 * callers pass straight up. Only then does located_error turn that address into a text offset, by
 * numbering the tree's values and parsing the text again. The document must therefore keep its
 * shape and stay alive until the error is built.
 */
#include "base/json/record.h"

#include <charconv>

#include "base/text.h"

namespace olva::base::json::detail {

namespace {

// A double as Rust's Display shows it: the shortest digits, plain decimal, ".0" when integral.
std::string float_display(double d) {
  // The shortest scientific form of a double takes at most 24 characters, so the buffer suffices
  // and the result's error code is not looked at.
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (!s.empty() && s[0] == '-') {
    out.push_back('-');
    s.remove_prefix(1);
  }
  // Infinity and NaN have no exponent part, so they must leave before the search for 'e' below.
  if (s == "inf" || s == "nan") return out + std::string(s == "inf" ? "inf" : "NaN");
  std::size_t e = s.find('e');
  std::string digits;
  for (char ch : s.substr(0, e))
    if (ch != '.') digits.push_back(ch);
  int exp10 = 0;
  std::string_view es = s.substr(e + 1);
  // from_chars accepts a minus sign but no plus, and to_chars writes "e+03"; with the plus left
  // in, exp10 would stay 0.
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp10);
  int len = static_cast<int>(digits.size());
  // The point falls at or after the last digit: 1500 arrives as "1.5e+03", so digits are "15" and
  // exp10 is 3, giving "15", two zeros and ".0". Zero gives "0.0".
  if (exp10 >= len - 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exp10 - (len - 1)), '0');
    // The exponent cuts the digits in two: 12.5 has digits "125" and exp10 1, giving "12", a point
    // and "5".
    out += ".0";
  } else if (exp10 >= 0) {
    out += digits.substr(0, static_cast<std::size_t>(exp10 + 1));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(exp10 + 1));
  } else {
    // Below one, -exp10 - 1 zeros follow the point: 0.05 has digits "5" and exp10 -2, giving "0.",
    // one zero and "5".
    out += "0.";
    out.append(static_cast<std::size_t>(-exp10 - 1), '0');
    out += digits;
  }
  return out;
}

// An empty list would give a bare "one of ", so the callers word that case themselves.
std::string one_of(const std::vector<std::string>& names) {
  std::string out;
  if (names.size() == 1) return "`" + names[0] + "`";
  if (names.size() == 2) return "`" + names[0] + "` or `" + names[1] + "`";
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "`" + names[i] + "`";
  }
  return out;
}

// Gives names.size() when nothing matches, which callers test for; of equal names the first wins.
std::size_t find_name(const std::vector<std::string>& names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return names.size();
}

// The document-order number of `target` within `root` (as record_positions numbers values).
bool preorder_index(const Value& root, const Value* target, std::size_t& index) {
  // An explicit stack replaces recursion. Values are matched by address, not by content, so an
  // equal value elsewhere in the tree is never mistaken for the target.
  std::vector<const Value*> stack{&root};
  std::size_t n = 0;
  while (!stack.empty()) {
    const Value* v = stack.back();
    stack.pop_back();
    if (v == target) {
      index = n;
      return true;
    }
    ++n;
    if (v->is_array()) {
      const Array& a = v->as_array();
      // Pushed last to first, so that the first element is popped next and the count follows
      // document order.
      for (auto it = a.rbegin(); it != a.rend(); ++it) stack.push_back(&*it);
    } else if (v->is_object()) {
      const auto& m = v->as_object().members();
      for (auto it = m.rbegin(); it != m.rend(); ++it) stack.push_back(&it->value);
    }
  }
  return false;
}

}  // namespace

// Returns false in every case, so a reader can report and leave in one statement. Only the address
// of `where` is kept, and a later failure replaces an earlier one.
bool ReadContext::fail(std::string msg, const Value& where, bool key) {
  message = std::move(msg);
  at = &where;
  at_key = key;
  at_start = false;
  return false;
}

bool ReadContext::expected_value(const Value& where) {
  fail("expected value", where);
  // Must come after fail(), which clears this flag.
  at_start = true;
  return false;
}

bool ReadContext::invalid_type(const Value& found, std::string_view expected) {
  return fail("invalid type: " + unexpected(found, unit_value) + ", expected " + std::string(expected), found);
}

bool ReadContext::invalid_type_text(std::string_view found, std::string_view expected, const Value& where) {
  return fail("invalid type: " + std::string(found) + ", expected " + std::string(expected), where);
}

bool ReadContext::invalid_value(const Value& found, std::string_view expected) {
  return fail("invalid value: " + unexpected(found, unit_value) + ", expected " + std::string(expected), found);
}

bool ReadContext::invalid_length(std::size_t n, std::string_view expected, const Value& where) {
  return fail("invalid length " + std::to_string(n) + ", expected " + std::string(expected), where);
}

bool ReadContext::missing_field(std::string_view name, const Value& object) {
  return fail("missing field `" + std::string(name) + "`", object);
}

bool ReadContext::duplicate_field(std::string_view name, const Value& member_value) {
  return fail("duplicate field `" + std::string(name) + "`", member_value, true);
}

bool ReadContext::unknown_variant(std::string_view name, const std::vector<std::string>& names, const Value& where,
                                  bool key) {
  std::string msg = "unknown variant `" + std::string(name) + "`, ";
  msg += names.empty() ? "there are no variants" : "expected " + one_of(names);
  return fail(std::move(msg), where, key);
}

bool ReadContext::unknown_field(std::string_view name, const std::vector<std::string>& fields,
                                const Value& member_value) {
  std::string msg = "unknown field `" + std::string(name) + "`, ";
  msg += fields.empty() ? "there are no fields" : "expected " + one_of(fields);
  return fail(std::move(msg), member_value, true);
}

// The words for a found value; debug_quoted renders a string's content, and containers are named
// without their content.
std::string unexpected(const Value& v, bool unit_value) {
  switch (v.kind()) {
    case Kind::null: return unit_value ? "unit value" : "null";
    case Kind::boolean: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::u64: return "integer `" + std::to_string(v.as_u64()) + "`";
    case Kind::i64: return "integer `" + std::to_string(v.as_i64()) + "`";
    case Kind::f64: return "floating point `" + float_display(v.as_f64()) + "`";
    case Kind::string: return "string " + debug_quoted(v.as_string());
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return "null";
}

std::string with_elements(std::string_view expecting, std::size_t n) {
  return std::string(expecting) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

std::string in_sequence(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence");
}

std::string Expecting::text() const {
  std::string out(kind);
  out.push_back(' ');
  if (!owner.empty()) {
    out += owner;
    out += "::";
  }
  out += name;
  return out;
}

// Puts an underscore before each ASCII capital but a leading one: "WriteFile" gives "write_file",
// while "HTTPGet" gives "h_t_t_p_get".
std::string snake_case(std::string_view camel) {
  std::string out;
  for (std::size_t i = 0; i < camel.size(); ++i) {
    char ch = camel[i];
    if (ch >= 'A' && ch <= 'Z') {
      if (i > 0) out.push_back('_');
      out.push_back(static_cast<char>(ch - 'A' + 'a'));
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Drops underscores and raises the letter after them: "write_file" gives "WriteFile". A digit
// after an underscore uses up the raise, so "a_1b" gives "A1b".
std::string camel_case(std::string_view snake) {
  std::string out;
  bool upper = true;
  for (char ch : snake) {
    if (ch == '_') {
      upper = true;
      continue;
    }
    out.push_back(upper && ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch);
    upper = false;
  }
  return out;
}

Error unlocated_error(const ReadContext& c) { return Error(ErrorKind::parse, c.message); }

Error located_error(const ReadContext& c, const Value& root, std::string_view text) {
  std::size_t index;
  // No position is given when `at` is null, as after a union with unplaced field failures, or when
  // it points outside root. The index is set only if the search succeeds.
  if (!c.at || !preorder_index(root, c.at, index)) return unlocated_error(c);
  Positions p = record_positions(text);
  if (index >= p.end.size()) return unlocated_error(c);
  // A failure of the text reader's own is at the value's first byte, as the parser places them.
  std::size_t offset = c.at_key ? p.key_end[index] : c.at_start ? p.start[index] + 1 : p.end[index];
  // The column reported is that of the byte before the offset, hence the + 1 for a failure at a
  // value's start: a value starting at offset 4 gives 5, which names byte 4 itself.
  return parse_error(c.message, text, offset);
}

bool read_tag(const Value& v, const std::vector<std::string>& names, bool indexes, ReadContext& c,
              std::size_t& index) {
  if (v.is_string()) {
    index = find_name(names, v.as_string());
    if (index == names.size()) return c.unknown_variant(v.as_string(), names, v);
    return true;
  }
  if (indexes && v.is_integer()) {
    // A negative integer is not a u64 and so drops to the range message: with three names, 0 to 2
    // are taken while 3 and -1 are refused.
    if (v.is_u64() && v.as_u64() < names.size()) {
      index = static_cast<std::size_t>(v.as_u64());
      return true;
    }
    return c.invalid_value(v, "variant index 0 <= i < " + std::to_string(names.size()));
  }
  return c.invalid_type(v, "variant identifier");
}

bool read_external_name(const Value& v, const std::vector<std::string>& names, ReadContext& c, std::size_t& index,
                        const Value*& data, std::size_t fallback) {
  const bool lenient = fallback != EnumStyle::kNoFallback;
  if (v.is_string()) {
    index = find_name(names, v.as_string());
    // The fallback replaces the not-found index before the check below, so a lenient read never
    // reports an unknown name.
    if (index == names.size() && lenient) index = fallback;
    if (index == names.size()) return c.unknown_variant(v.as_string(), names, v);
    // Null tells the caller that the name stood alone, unlike a JSON null under a key, which gives
    // a pointer to that value.
    data = nullptr;
    return true;
  }
  if (v.is_object()) {
    const Object& o = v.as_object();
    if (o.size() != 1) return c.fail("invalid value: map, expected map with a single key", v);
    const Member& m = o.members()[0];
    index = find_name(names, m.key);
    if (index == names.size() && lenient) index = fallback;
    if (index == names.size()) return c.unknown_variant(m.key, names, m.value, true);
    data = &m.value;
    return true;
  }
  // Straight from text, a name is looked for as a string or an object before anything is read.
  if (c.from_text) return c.expected_value(v);
  return c.invalid_type(v, "string or map");
}

bool check_unit_data(const Value* data, ReadContext& c) {
  // A null pointer here means a bare name, which carries no data to check.
  if (!data || data->is_null()) return true;
  if (data->is_object() && data->as_object().empty()) return true;
  return c.invalid_type(*data, "unit");
}

}  // namespace olva::base::json::detail

namespace olva::base::json::detail {

namespace {

// Which fields a record's object gave: a bit per field, on the stack for all but huge records.
class SeenFields {
 public:
  explicit SeenFields(std::size_t n) {
    // Up to 64 fields fit the inline word; beyond that more_ is filled, and its being non-empty
    // tells test() and set() which store is in use.
    if (n > kInline) more_.assign(n, false);
  }
  [[nodiscard]] bool test(std::size_t i) const { return more_.empty() ? (bits_ >> i) & 1u : more_[i]; }
  void set(std::size_t i) {
    // The one is widened first, since shifting a plain int by 32 or more would be undefined.
    if (more_.empty()) bits_ |= std::uint64_t{1} << i;
    else more_[i] = true;
  }

 private:
  static constexpr std::size_t kInline = 64;
  std::uint64_t bits_ = 0;
  std::vector<bool> more_;
};

std::size_t field_index(const RecordReader& r, std::string_view key) {
  for (std::size_t i = 0; i < r.count; ++i)
    if (r.fields[i].name == key) return i;
  return r.count;
}

std::vector<std::string> field_names(const RecordReader& r) {
  std::vector<std::string> out;
  out.reserve(r.count);
  for (std::size_t i = 0; i < r.count; ++i) out.emplace_back(r.fields[i].name);
  return out;
}

// As a parsed document holds an object: each field's key in the place it first stands, with the
// value it last has.
std::vector<const Value*> last_values(const RecordReader& r, const Object& o) {
  // Entries stay null for fields the object lacks; the caller reads an entry only on meeting a
  // member with that key, so it never follows a null.
  std::vector<const Value*> last(r.count, nullptr);
  for (const Member& m : o)
    if (std::size_t idx = field_index(r, m.key); idx < r.count) last[idx] = &m.value;
  return last;
}

}  // namespace

// Expects v to be an object. Members are read in document order straight into `out`, so a failure
// leaves the fields before it already filled.
bool read_record_object(const RecordReader& r, const Value& v, void* out, ReadContext& c, std::string_view tag) {
  WordsFor words(c, (r.flags & kUnitValueFlag) != 0);
  const bool as_document = (r.flags & kAsDocumentFlag) != 0;
  std::vector<const Value*> last;
  if (as_document) last = last_values(r, v.as_object());
  SeenFields seen(r.count);
  for (const Member& m : v.as_object()) {
    std::size_t idx = field_index(r, m.key);
    if (idx == r.count) {
      // A variant is handed the whole object, tag included, so the tag's key is let through.
      // Without a tag the view is empty, and the second test keeps an empty key from passing as
      // one.
      if ((r.flags & kDenyUnknownFlag) && !(m.key == tag && !tag.empty()))
        return c.unknown_field(m.key, field_names(r), m.value);
      continue;
    }
    if (seen.test(idx)) {
      if (as_document) continue;  // read already, with its last value
      return c.duplicate_field(m.key, m.value);
    }
    // Marked before the value is read, so a repeat is caught by its key alone.
    seen.set(idx);
    // As a document, {"a":1,"b":2,"a":3} reads a as 3 in first place, then b, and skips the second
    // a.
    if (!r.fields[idx].read(as_document ? *last[idx] : m.value, out, c)) return false;
  }
  // Runs only once every member present has been read, so a bad value is reported ahead of a
  // missing field. Of several missing fields, the first in the record's order is named.
  for (std::size_t i = 0; i < r.count; ++i)
    if (!seen.test(i) && !r.fields[i].may_be_absent) return c.missing_field(r.fields[i].name, v);
  return true;
}

// n counts only the elements meant for fields, so a leading tag is not in the reported lengths;
// arr serves just to place errors.
bool read_record_array(const RecordReader& r, const Value* elems, std::size_t n, const Value& arr, void* out,
                       ReadContext& c, const Expecting& e) {
  WordsFor words(c, (r.flags & kUnitValueFlag) != 0);
  for (std::size_t i = 0; i < r.count; ++i) {
    if (i >= n) {
      // Goes on rather than stopping, because a later field may still be required: with fields a,
      // b (defaulted) and c, one element skips b and fails at c with "invalid length 2".
      if (r.fields[i].may_be_left_off) continue;
      return c.invalid_length(i, with_elements(e.text(), r.count), arr);
    }
    if (!r.fields[i].read(elems[i], out, c)) return false;
  }
  // Surplus elements are noticed only after the fields have been read, so a bad element is
  // reported first.
  if (n > r.count)
    return c.invalid_length(n, (r.flags & kAsDocumentFlag) ? std::string("fewer elements in array") : in_sequence(r.count),
                            arr);
  return true;
}

bool read_record(const RecordReader& r, const Value& v, void* out, ReadContext& c, const Expecting& e) {
  // Set here as well as in the two callees, so that the wrong-type message at the end uses the
  // record's words; nesting is harmless, as the setting is only ever added to and each level
  // restores its outer one.
  WordsFor words(c, (r.flags & kUnitValueFlag) != 0);
  if (v.is_object()) return read_record_object(r, v, out, c, {});
  if (v.is_array()) return read_record_array(r, v.as_array().data(), v.as_array().size(), v, out, c, e);
  return c.invalid_type(v, e.text());
}

}  // namespace olva::base::json::detail
