#pragma once
// The record layer: describe a struct, an enum or a tagged union once and get both its reader and
// its writer. No record is read or written by hand anywhere else.
//
//   struct Older { std::uint32_t before = 0; std::uint32_t count = 0; };
//   OLVA_JSON_RECORD(Older, before, count)
//
//   struct Quit { std::optional<std::string> reason; bool replaced = false; };
//   OLVA_JSON_RECORD(Quit, reason, (replaced, json::defaulted | json::skip_empty))
//
//   struct Ok {};                       // no fields: a unit variant
//   OLVA_JSON_RECORD(Ok)
//
//   enum class Signal { term, kill };   // a name set: enumerators 0..n-1, names in that order
//   OLVA_JSON_ENUM(Signal, "term", "kill")
//   OLVA_JSON_ENUM_STYLED(Kind, json::enum_style().by_position().unknown_as(Kind::other), "read", "other")
//                                       // also read by position; an unknown name reads as other
//
//   struct Request : std::variant<Older, Quit, Ok> { using variant::variant; };
//   OLVA_JSON_UNION(Request, json::internally_tagged("type"))   // tags "older", "quit", "ok"
//
//   Result<Request> r = json::read<Request>(R"({"type":"older","before":1,"count":2})");
//   std::string line = json::write(*r);  // {"type":"older","before":1,"count":2}
//
// The calls (below): read<T>(text), read<T>(value), read<T>(value, text) (one parse, several
// readers, positions kept), write(t), write(t, out), write_pretty(t), write_to(t, writer),
// write_members(t, writer) (into an object the caller opened, e.g. after header members) and
// to_value(t).
//
// Use the macros at namespace scope, in the namespace of the type (they are found by lookup on the
// type). Field items are a member name, or a parenthesised member name with options:
//   json::defaulted   absent key, or an element left off the end of the array form, keeps the value
//                     the struct was built with; JSON null is still an invalid type. On a
//                     std::optional field it is the "optional, default none" of the records.
//   json::skip_empty  left out when written while empty (none, false, 0, "", [] or {}).
//   json::rename("x") the key on the wire when it differs from the member name.
// Field presence follows the type: a std::optional field reads null or an absent key as none but
// needs its element in the array form (unless defaulted); every other field is required unless
// defaulted. Unknown keys are skipped; a key given twice fails before its value is read (unless the
// record reads as from a document).
//
// OLVA_JSON_RECORD_NAMED(Type, "Name", ...) gives the record's name in messages;
// OLVA_JSON_RECORD_STYLED(Type, json::record_style("Name").deny_unknown().as_document(), ...) also
// refuses unknown keys ("unknown field `x`, expected `a` or `b`") and/or reads as from a parsed
// document (a repeated key keeps its last value and its first is never read; "expected fewer
// elements in array"); .says_unit_value() calls a null "unit value" in wrong-type texts.
//
// Records read from an object or from an array of their fields in order. Readers fail with the
// messages the records expect: "missing field `x`", "duplicate field `x`", "invalid length 1,
// expected struct Older with 2 elements", "invalid type: string \"a\", expected u32", "invalid value:
// integer `-1`, expected u32", "unknown variant `x`, expected `a` or `b`", "invalid type: null,
// expected a string" ("unit value" where a record or union says so), ... Read from text, the
// message ends with " at line L column C", the position of the value that failed (its last byte;
// for a duplicate key the key's closing quote; for a missing field or a bad length the closing
// bracket). A name set or externally tagged union met in the text by a value that is neither a
// string nor an object fails as the text reader does: "expected value" at the value's first byte
// (read from a value handed in, or from the fields an internally tagged variant stored away:
// "invalid type: integer `1`, expected string or map").
//
// Field types: bool, std::string, integers (u8..u64, i8..i64, range-checked), double, float,
// std::optional<T>, std::vector<T>, std::map<std::string, T>, std::pair and std::tuple (arrays),
// std::unique_ptr<T> (a box: the value
// itself; for records that hold their own kind), Value and Object (taken as they are), and described
// records, newtypes, name sets and unions.
//
// Unions are a struct deriving from std::variant<...> whose alternatives are described records
// (fields, or none for a unit variant) or newtypes (OLVA_JSON_NEWTYPE: one value on the wire).
// Tag names come from the alternatives' C++ type names: snake_case for internal and adjacent tagging
// (WriteFile -> "write_file"), as they are for external tagging (PascalCase), unless listed with
// OLVA_JSON_UNION_NAMES. The styles:
//   internally_tagged("type")   {"type":"write_file","path":...}; also ["write_file", path, ...]
//   externally_tagged()         "Cancel" for a unit variant, {"Image":{...}} or {"Unknown":"x"}
//   adjacently_tagged("t","c")  {"t":"Name","c":...}; also ["Name", ...]
//   untagged()                  the variant's own form; read by trying the variants in order
//                               ("data did not match any variant of untagged enum Wire")
// .named("Request") sets the union's name in messages (default: the C++ type's name);
// .with_indexes() also takes an integer tag as the variant's position;
// .with_type_names() tags with the type names as they are (PascalCase) in the tagged styles too;
// .says_unit_value() calls a null "unit value" in what the union reads;
// .unplaced_field_failures() (internally tagged, read as a whole document from text): a failure
// found while the variant reads its fields carries no position; the tag's failures keep theirs.
//
// Big records and unions (dozens of alternatives, read or moved in many units) are made in one unit:
//   struct Request : std::variant<...> {
//     using variant::variant;
//     OLVA_JSON_UNION_MEMBERS(Request);       // or _MOVE_MEMBERS for one that cannot be copied
//   };
//   OLVA_JSON_UNION(Request, json::internally_tagged("type"))
//   OLVA_JSON_EXTERN(Request);                // its reader and writers are made elsewhere
// and in the one unit that makes them (in the namespace of the type):
//   OLVA_JSON_UNION_MEMBERS_DEFINE(Request);  // construction, copy, move, destruction
//   OLVA_JSON_INSTANTIATE(Request);           // reader and writers
// Every other unit then calls them; read<Request>(...) works everywhere as before.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/parse.h"
#include "base/json/value.h"
#include "base/json/write.h"
#include "base/result.h"

namespace olva::base::json {

/// The key through which descriptions are found: olva_json_describe(Tag<T>) next to T.
template <class T>
struct Tag {};

/// Per-field options (combine with |).
struct FieldOptions {
  unsigned flags = 0;
  std::string_view rename{};
  friend constexpr FieldOptions operator|(FieldOptions a, FieldOptions b) {
    return {a.flags | b.flags, b.rename.empty() ? a.rename : b.rename};
  }
};
inline constexpr unsigned kDefaultedFlag = 1;
inline constexpr unsigned kSkipEmptyFlag = 2;
inline constexpr FieldOptions defaulted{kDefaultedFlag};
inline constexpr FieldOptions skip_empty{kSkipEmptyFlag};
constexpr FieldOptions rename(std::string_view key) { return {0, key}; }

/// Record-wide reading rules beyond the usual ones (OLVA_JSON_RECORD_STYLED).
struct RecordStyle {
  std::string_view name{};  // the record's name in messages; empty: the C++ type's name
  unsigned flags = 0;
  /// A key that names no field fails with "unknown field `x`, expected ...".
  [[nodiscard]] constexpr RecordStyle deny_unknown() const { return {name, flags | 1u}; }
  /// Read as from an already parsed document: a key given twice keeps its last value (the first
  /// is never read), and a longer array fails with "invalid length <n>, expected fewer elements in
  /// array".
  [[nodiscard]] constexpr RecordStyle as_document() const { return {name, flags | 2u}; }
  /// Wrong-type texts call a null "unit value" instead of "null", in this record and in what it
  /// holds.
  [[nodiscard]] constexpr RecordStyle says_unit_value() const { return {name, flags | 4u}; }
};
constexpr RecordStyle record_style(std::string_view name = {}) { return {name, 0}; }
inline constexpr unsigned kDenyUnknownFlag = 1;
inline constexpr unsigned kAsDocumentFlag = 2;
inline constexpr unsigned kUnitValueFlag = 4;

/// How a union tells its variants apart.
enum class Tagging : std::uint8_t { internal, external, adjacent, untagged };

/// A union's tagging style and message name.
struct UnionStyle {
  Tagging tagging = Tagging::external;
  std::string_view tag{};
  std::string_view content{};
  std::string_view name{};
  bool indexes = false;
  bool type_names = false;
  bool unit_value = false;
  bool unplaced_fields = false;
  [[nodiscard]] constexpr UnionStyle named(std::string_view n) const {
    UnionStyle s = *this;
    s.name = n;
    return s;
  }
  [[nodiscard]] constexpr UnionStyle with_indexes() const {
    UnionStyle s = *this;
    s.indexes = true;
    return s;
  }
  /// Tags are the alternatives' type names as they are (PascalCase), not their snake_case.
  [[nodiscard]] constexpr UnionStyle with_type_names() const {
    UnionStyle s = *this;
    s.type_names = true;
    return s;
  }
  /// As RecordStyle::says_unit_value, for everything the union reads (its variants included).
  [[nodiscard]] constexpr UnionStyle says_unit_value() const {
    UnionStyle s = *this;
    s.unit_value = true;
    return s;
  }
  /// Internally tagged, read as a whole document from text: a failure found while the variant
  /// reads its fields (after the tag) carries no position. Failures of the tag itself keep theirs.
  [[nodiscard]] constexpr UnionStyle unplaced_field_failures() const {
    UnionStyle s = *this;
    s.unplaced_fields = true;
    return s;
  }
};
constexpr UnionStyle internally_tagged(std::string_view tag = "type") { return {Tagging::internal, tag, {}, {}}; }
constexpr UnionStyle externally_tagged() { return {Tagging::external, {}, {}, {}, false, true}; }
constexpr UnionStyle adjacently_tagged(std::string_view tag, std::string_view content) {
  return {Tagging::adjacent, tag, content, {}};
}
/// No tag: the first variant whose reader takes the value wins (a unit variant takes null).
constexpr UnionStyle untagged() { return {Tagging::untagged, {}, {}, {}, false, true}; }

/// What a name set reads besides its names (and the single-key object form).
struct EnumStyle {
  static constexpr std::size_t kNoFallback = static_cast<std::size_t>(-1);
  bool indexes = false;
  std::size_t fallback = kNoFallback;
  /// Also reads a value's 0-based position; one past the end fails with "invalid value: integer
  /// `n`, expected variant index 0 <= i < N".
  [[nodiscard]] constexpr EnumStyle by_position() const {
    EnumStyle s = *this;
    s.indexes = true;
    return s;
  }
  /// A name it does not know reads as `value` instead of failing.
  template <class E>
  [[nodiscard]] constexpr EnumStyle unknown_as(E value) const {
    EnumStyle s = *this;
    s.fallback = static_cast<std::size_t>(value);
    return s;
  }
};
constexpr EnumStyle enum_style() { return {}; }

namespace detail {

/// A reader failure on its way up: the message and the value it is about.
struct ReadContext {
  std::string message;
  const Value* at = nullptr;
  bool at_key = false;    // the position is that of the member's key, not its value
  bool at_start = false;  // the position is the value's first byte (a failure of the text reader's)
  // The document being read is the reader's own (parsed from text for this read): strings may be
  // moved out of it instead of copied. Its shape stays, so error positions still work.
  bool take = false;
  // The values are read as they stand in the text, not from the fields a tagged variant stored
  // away first nor from a value handed in: a name set then meets a number as the text reader would.
  bool from_text = false;
  // Wrong-type texts call a null "unit value" (else "null").
  bool unit_value = false;
  // The whole document, when it was read from text.
  const Value* root = nullptr;

  bool fail(std::string msg, const Value& where, bool key = false);
  /// "expected value" at the first byte of `where`.
  bool expected_value(const Value& where);
  bool invalid_type(const Value& found, std::string_view expected);
  bool invalid_type_text(std::string_view found, std::string_view expected, const Value& where);
  bool invalid_value(const Value& found, std::string_view expected);
  bool invalid_length(std::size_t n, std::string_view expected, const Value& where);
  bool missing_field(std::string_view name, const Value& object);
  bool duplicate_field(std::string_view name, const Value& member_value);
  bool unknown_variant(std::string_view name, const std::vector<std::string>& names, const Value& where,
                       bool key = false);
  bool unknown_field(std::string_view name, const std::vector<std::string>& fields, const Value& member_value);
};

/// What a found value is called in messages: "null" (or "unit value"), "integer `7`", "string \"x\"", ...
std::string unexpected(const Value& v, bool unit_value);
/// For the time a record or union with its own words is read: sets them, and puts back the outer ones.
class WordsFor {
 public:
  WordsFor(ReadContext& c, bool unit_value) : c_(c), outer_(c.unit_value) { c.unit_value = outer_ || unit_value; }
  ~WordsFor() { c_.unit_value = outer_; }
  WordsFor(const WordsFor&) = delete;
  WordsFor& operator=(const WordsFor&) = delete;

 private:
  ReadContext& c_;
  bool outer_;
};
/// "with 1 element" / "with 3 elements" after a record's expectation text.
std::string with_elements(std::string_view expecting, std::size_t n);
/// "1 element in sequence" / "3 elements in sequence".
std::string in_sequence(std::size_t n);
std::string snake_case(std::string_view camel);
std::string camel_case(std::string_view snake);
/// The error of a failed read from text: message plus the position of the value it names.
Error located_error(const ReadContext& c, const Value& root, std::string_view text);
Error unlocated_error(const ReadContext& c);

template <class C, class M>
struct Field {
  std::string_view name;
  M C::*member;
  unsigned flags;
};

template <class Self, class M, class... O>
constexpr Field<Self, M> field(std::string_view name, M Self::*member, O... opts) {
  FieldOptions o = (FieldOptions{} | ... | opts);
  return {o.rename.empty() ? name : o.rename, member, o.flags};
}

enum class Category { record, newtype, enumeration, union_ };

template <class T, class Fields>
struct RecordInfo {
  static constexpr Category category = Category::record;
  std::string_view name;       // in messages ("struct Name")
  std::string_view type_name;  // the C++ type's, which union tags derive from
  Fields fields;
  unsigned flags = 0;
};
template <class T, class Fields>
constexpr RecordInfo<T, Fields> record(std::string_view type_name, std::string_view name, Fields fields) {
  return {name, type_name, fields, 0};
}
template <class T, class Fields>
constexpr RecordInfo<T, Fields> record(std::string_view type_name, RecordStyle style, Fields fields) {
  return {style.name.empty() ? type_name : style.name, type_name, fields, style.flags};
}

template <class T, class M>
struct NewtypeInfo {
  static constexpr Category category = Category::newtype;
  std::string_view name;
  M T::*member;
  std::string_view type_name = name;
};

template <class T, std::size_t N>
struct EnumInfo {
  static constexpr Category category = Category::enumeration;
  std::string_view name;
  std::array<std::string_view, N> names;
  EnumStyle style{};
};

template <class T, std::size_t N>
struct UnionInfo {
  static constexpr Category category = Category::union_;
  std::string_view name;
  UnionStyle style;
  std::array<std::string_view, N> names;  // empty: derived from the alternatives
};

template <class T>
concept Described = requires { olva_json_describe(Tag<T>{}); };

/// A type's description, made once per type at compile time (never by a call at run time).
template <class T>
inline constexpr auto description_of = olva_json_describe(Tag<T>{});

template <class T>
constexpr const auto& info() {
  return description_of<T>;
}

template <class T>
constexpr Category category_of() {
  return decltype(olva_json_describe(Tag<T>{}))::category;
}

template <class... A>
std::variant<A...> variant_base(const std::variant<A...>&);
template <class U>
using VariantOf = decltype(variant_base(std::declval<const U&>()));

inline constexpr std::size_t kNoAlternative = static_cast<std::size_t>(-1);
template <class A, class V>
struct AlternativeIndex {
  static constexpr std::size_t value = kNoAlternative;
};
template <class A, class... T>
struct AlternativeIndex<A, std::variant<T...>> {
  static constexpr std::size_t value = [] {
    std::size_t i = 0, found = kNoAlternative, count = 0;
    ((std::is_same_v<A, T> ? (found = i, ++count) : 0, ++i), ...);
    return count == 1 ? found : kNoAlternative;
  }();
};
/// The position of A among the alternatives of the variant V (kNoAlternative when it is none, or
/// more than one).
template <class A, class V>
inline constexpr std::size_t alternative_index = AlternativeIndex<A, V>::value;

/// Which alternative a big union is made from, and where it is (moved from, or copied).
struct AlternativeSlot {
  std::size_t index;
  void* object;
  bool move;
};

template <class V, std::size_t I>
void place_one(V& v, void* object, bool move) {
  using A = std::variant_alternative_t<I, V>;
  if (move) v.template emplace<I>(std::move(*static_cast<A*>(object)));
  else if constexpr (std::is_copy_constructible_v<A>) v.template emplace<I>(*static_cast<const A*>(object));
}
template <class V, std::size_t... I>
void place_alternative(V& v, AlternativeSlot slot, std::index_sequence<I...>) {
  using Place = void (*)(V&, void*, bool);
  static constexpr Place places[] = {&place_one<V, I>...};
  places[slot.index](v, slot.object, slot.move);
}
/// Makes the variant hold the slot's alternative.
template <class V>
void place_alternative(V& v, AlternativeSlot slot) {
  place_alternative(v, slot, std::make_index_sequence<std::variant_size_v<V>>{});
}

template <class T>
struct Codec;

/// The codec of a type the record layer cannot read or write has this marker.
template <class T>
concept Codable = !requires { typename Codec<T>::NotDescribed; };

/// False for a type without a description (the static assertions name the type).
template <class T>
inline constexpr bool description_found_for = Codable<T>;
/// Always false: the static assertion of a field the record lacks names the record.
template <class T>
inline constexpr bool field_is_a_member_of = false;

#define OLVA_JSON_DETAIL_NO_DESCRIPTION                                                                       \
  "no description found for the type named in the requirement: describe it with OLVA_JSON_RECORD (or _ENUM, " \
  "_UNION, _NEWTYPE) in the namespace of the type"

/// The codec of a type the record layer cannot read or write: using it says what to do.
template <class T>
struct Codec {
  using NotDescribed = void;
  static std::string_view expecting() {
    static_assert(description_found_for<T>, OLVA_JSON_DETAIL_NO_DESCRIPTION);
    return {};
  }
  static bool read(const Value&, T&, ReadContext&) {
    static_assert(description_found_for<T>, OLVA_JSON_DETAIL_NO_DESCRIPTION);
    return false;
  }
  template <class S>
  static void write(const T&, S&) {
    static_assert(description_found_for<T>, OLVA_JSON_DETAIL_NO_DESCRIPTION);
  }
  static bool empty(const T&) { return false; }
};

/// A described type whose reader and writers are made in one unit (OLVA_JSON_EXTERN beside its
/// description, OLVA_JSON_INSTANTIATE in that unit): every other unit calls them.
template <class T>
concept Extern = requires(const Value& v, T& t, ReadContext& c) { olva_json_read(Tag<T>{}, v, t, c); };

// ---- scalars ----

template <>
struct Codec<bool> {
  static constexpr std::string_view expecting() { return "a boolean"; }
  static bool read(const Value& v, bool& out, ReadContext& c) {
    if (!v.is_bool()) return c.invalid_type(v, expecting());
    out = v.as_bool();
    return true;
  }
  template <class S>
  static void write(bool b, S& s) { s.boolean(b); }
  static bool empty(bool b) { return !b; }
};

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
struct Codec<I> {
  static constexpr std::string_view expecting() {
    if constexpr (std::is_signed_v<I>) {
      switch (sizeof(I)) {
        case 1: return "i8";
        case 2: return "i16";
        case 4: return "i32";
        default: return "i64";
      }
    } else {
      switch (sizeof(I)) {
        case 1: return "u8";
        case 2: return "u16";
        case 4: return "u32";
        default: return "u64";
      }
    }
  }
  static bool read(const Value& v, I& out, ReadContext& c) {
    if (v.is_u64()) {
      if (v.as_u64() > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return c.invalid_value(v, expecting());
      out = static_cast<I>(v.as_u64());
      return true;
    }
    if (v.is_i64()) {
      if constexpr (std::is_signed_v<I>) {
        if (v.as_i64() >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
          out = static_cast<I>(v.as_i64());
          return true;
        }
      }
      return c.invalid_value(v, expecting());
    }
    return c.invalid_type(v, expecting());
  }
  template <class S>
  static void write(I n, S& s) {
    if constexpr (std::is_signed_v<I>) s.i64(n);
    else s.u64(n);
  }
  static bool empty(I n) { return n == 0; }
};

template <class F>
  requires std::is_floating_point_v<F>
struct Codec<F> {
  static constexpr std::string_view expecting() { return sizeof(F) == 4 ? "f32" : "f64"; }
  static bool read(const Value& v, F& out, ReadContext& c) {
    double d;
    if (!v.get_f64(d)) return c.invalid_type(v, expecting());
    if constexpr (sizeof(F) < sizeof(double)) {
      // A number that would round to infinity is refused rather than kept as one (halfway
      // between the largest float and 2^128 and beyond).
      if (d >= 3.4028235677973366e38 || d <= -3.4028235677973366e38) return c.invalid_value(v, expecting());
    }
    out = static_cast<F>(d);
    return true;
  }
  template <class S>
  static void write(F d, S& s) {
    if constexpr (sizeof(F) == 4) s.f32(d);
    else s.f64(static_cast<double>(d));
  }
  static bool empty(F d) { return d == 0; }
};

template <>
struct Codec<std::string> {
  static constexpr std::string_view expecting() { return "a string"; }
  static bool read(const Value& v, std::string& out, ReadContext& c) {
    if (!v.is_string()) return c.invalid_type(v, expecting());
    if (c.take) out = std::move(const_cast<Value&>(v).as_string());
    else out = v.as_string();
    return true;
  }
  template <class S>
  static void write(const std::string& str, S& s) { s.string(str); }
  static bool empty(const std::string& s) { return s.empty(); }
};

template <>
struct Codec<Value> {
  static constexpr std::string_view expecting() { return "any valid JSON value"; }
  static bool read(const Value& v, Value& out, ReadContext&) {
    out = v;  // copied even from the reader's own document: moving would change its shape
    return true;
  }
  template <class S>
  static void write(const Value& v, S& s) { s.value(v); }
  static bool empty(const Value& v) { return v.is_null(); }
};

template <>
struct Codec<Object> {
  static constexpr std::string_view expecting() { return "a map"; }
  static bool read(const Value& v, Object& out, ReadContext& c) {
    if (!v.is_object()) return c.invalid_type(v, expecting());
    out = v.as_object();
    return true;
  }
  template <class S>
  static void write(const Object& o, S& s) {
    s.begin_object();
    for (const Member& m : o) {
      s.key(m.key);
      s.value(m.value);
    }
    s.end_object();
  }
  static bool empty(const Object& o) { return o.empty(); }
};

// ---- containers ----

template <class T>
struct Codec<std::optional<T>> {
  static constexpr std::string_view expecting() { return "option"; }
  static bool read(const Value& v, std::optional<T>& out, ReadContext& c) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    T inner{};
    if (!Codec<T>::read(v, inner, c)) return false;
    out = std::move(inner);
    return true;
  }
  template <class S>
  static void write(const std::optional<T>& o, S& s) {
    if (o) Codec<T>::write(*o, s);
    else s.null();
  }
  static bool empty(const std::optional<T>& o) { return !o.has_value(); }
};

/// A box for records that hold their own kind (a request that carries a request): the value itself
/// on the wire.
template <class T>
struct Codec<std::unique_ptr<T>> {
  static auto expecting() { return Codec<T>::expecting(); }
  static bool read(const Value& v, std::unique_ptr<T>& out, ReadContext& c) {
    auto inner = std::make_unique<T>();
    if (!Codec<T>::read(v, *inner, c)) return false;
    out = std::move(inner);
    return true;
  }
  template <class S>
  static void write(const std::unique_ptr<T>& p, S& s) {
    if (p) Codec<T>::write(*p, s);
    else s.null();
  }
  static bool empty(const std::unique_ptr<T>& p) { return !p; }
};

template <class T>
struct Codec<std::vector<T>> {
  static constexpr std::string_view expecting() { return "a sequence"; }
  static bool read(const Value& v, std::vector<T>& out, ReadContext& c) {
    if (!v.is_array()) return c.invalid_type(v, expecting());
    const Array& a = v.as_array();
    out.clear();
    out.reserve(a.size());
    for (const Value& e : a) {
      if constexpr (std::is_same_v<T, bool>) {
        bool b = false;
        if (!Codec<bool>::read(e, b, c)) return false;
        out.push_back(b);
      } else {
        out.emplace_back();
        if (!Codec<T>::read(e, out.back(), c)) return false;
      }
    }
    return true;
  }
  template <class S>
  static void write(const std::vector<T>& vec, S& s) {
    s.begin_array();
    for (const T& e : vec) Codec<T>::write(e, s);
    s.end_array();
  }
  static bool empty(const std::vector<T>& v) { return v.empty(); }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static constexpr std::string_view expecting() { return "a map"; }
  static bool read(const Value& v, std::map<std::string, T>& out, ReadContext& c) {
    if (!v.is_object()) return c.invalid_type(v, expecting());
    out.clear();
    for (const Member& m : v.as_object()) {
      T inner{};
      if (!Codec<T>::read(m.value, inner, c)) return false;
      out.insert_or_assign(m.key, std::move(inner));  // a repeated key keeps its last value
    }
    return true;
  }
  template <class S>
  static void write(const std::map<std::string, T>& map, S& s) {
    s.begin_object();
    for (const auto& [k, e] : map) {
      s.key(k);
      Codec<T>::write(e, s);
    }
    s.end_object();
  }
  static bool empty(const std::map<std::string, T>& m) { return m.empty(); }
};

/// A tuple travels as an array of its elements.
template <class... E>
struct Codec<std::tuple<E...>> {
  static constexpr std::size_t N = sizeof...(E);
  static std::string expecting() { return "a tuple of size " + std::to_string(N); }
  template <std::size_t... I>
  static bool read_all(const Array& a, const Value& v, std::tuple<E...>& out, ReadContext& c, std::index_sequence<I...>) {
    bool ok = true;
    (void)((I >= a.size() ? (ok = c.invalid_length(I, expecting(), v), true)
                          : !Codec<std::tuple_element_t<I, std::tuple<E...>>>::read(a[I], std::get<I>(out), c)
                                ? (ok = false, true)
                                : false) ||
           ...);
    return ok;
  }
  static bool read(const Value& v, std::tuple<E...>& out, ReadContext& c) {
    if (!v.is_array()) return c.invalid_type(v, expecting());
    const Array& a = v.as_array();
    if (!read_all(a, v, out, c, std::index_sequence_for<E...>{})) return false;
    if (a.size() > N) return c.invalid_length(a.size(), in_sequence(N), v);
    return true;
  }
  template <class S>
  static void write(const std::tuple<E...>& t, S& s) {
    s.begin_array();
    std::apply([&](const auto&... e) { (Codec<std::remove_cvref_t<decltype(e)>>::write(e, s), ...); }, t);
    s.end_array();
  }
  static bool empty(const std::tuple<E...>&) { return false; }
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
  static std::string expecting() { return "a tuple of size 2"; }
  static bool read(const Value& v, std::pair<A, B>& out, ReadContext& c) {
    std::tuple<A, B> t;
    if (!Codec<std::tuple<A, B>>::read(v, t, c)) return false;
    out = {std::move(std::get<0>(t)), std::move(std::get<1>(t))};
    return true;
  }
  template <class S>
  static void write(const std::pair<A, B>& p, S& s) {
    s.begin_array();
    Codec<A>::write(p.first, s);
    Codec<B>::write(p.second, s);
    s.end_array();
  }
  static bool empty(const std::pair<A, B>&) { return false; }
};

// ---- records ----

/// How a record is named in messages: "struct Older" or "struct variant Request::Older".
struct Expecting {
  std::string_view kind;  // "struct" or "struct variant"
  std::string_view owner; // the union's name for a variant, else empty
  std::string_view name;
  [[nodiscard]] std::string text() const;
};

template <class T>
constexpr std::size_t field_count() {
  if constexpr (category_of<T>() == Category::record) return std::tuple_size_v<decltype(info<T>().fields)>;
  else return 0;
}

template <class T>
constexpr bool is_unit() {
  return category_of<T>() == Category::record && field_count<T>() == 0;
}

template <class M>
struct IsOptional : std::false_type {};
template <class M>
struct IsOptional<std::optional<M>> : std::true_type {};

// A record is read through a table of its fields, one small reader per field; what the fields have
// in common (keys, duplicates, missing fields, the array form) is one function in record.cpp, not
// made again for every record.

/// One field of a record as the shared reader sees it.
struct FieldReader {
  std::string_view name;
  bool may_be_absent;    // defaulted, or an optional: an absent key is no failure
  bool may_be_left_off;  // defaulted: the array form may end before it
  bool (*read)(const Value& v, void* record, ReadContext& c);
};

/// A record's fields and reading rules.
struct RecordReader {
  const FieldReader* fields;
  std::size_t count;
  unsigned flags;
};

/// The object form; `tag` is the union's tag key when the record is a variant (never unknown).
bool read_record_object(const RecordReader& r, const Value& v, void* out, ReadContext& c, std::string_view tag);
/// The array form; elems are the fields' elements (for a tagged array, those after the tag).
bool read_record_array(const RecordReader& r, const Value* elems, std::size_t n, const Value& arr, void* out,
                       ReadContext& c, const Expecting& e);
/// An object or an array; anything else is an invalid type.
bool read_record(const RecordReader& r, const Value& v, void* out, ReadContext& c, const Expecting& e);

/// One field of a record as a writer of kind S sees it.
template <class S>
struct FieldWriter {
  std::string_view name;
  bool skip_empty;
  bool (*empty)(const void* record);
  void (*write)(const void* record, S& s);
};

template <class S>
void write_record_fields(const FieldWriter<S>* fields, std::size_t count, const void* record, S& s) {
  for (std::size_t i = 0; i < count; ++i) {
    const FieldWriter<S>& f = fields[i];
    if (f.skip_empty && f.empty(record)) continue;
    s.key(f.name);
    f.write(record, s);
  }
}

template <class T>
struct RecordCodec {
  static constexpr auto desc = info<T>();
  static constexpr std::size_t N = std::tuple_size_v<decltype(desc.fields)>;

  template <std::size_t I>
  using Member = std::remove_cvref_t<decltype(std::declval<T&>().*(std::get<I>(desc.fields).member))>;

  template <std::size_t I>
  static bool read_field(const Value& v, void* out, ReadContext& c) {
    return Codec<Member<I>>::read(v, static_cast<T*>(out)->*(std::get<I>(desc.fields).member), c);
  }
  template <std::size_t I>
  static constexpr FieldReader field_reader() {
    constexpr const auto& f = std::get<I>(desc.fields);
    return {f.name, (f.flags & kDefaultedFlag) || IsOptional<Member<I>>::value, (f.flags & kDefaultedFlag) != 0,
            &read_field<I>};
  }
  template <std::size_t... I>
  static constexpr std::array<FieldReader, N> field_readers(std::index_sequence<I...>) {
    return {{field_reader<I>()...}};
  }
  static constexpr std::array<FieldReader, N> readers = field_readers(std::make_index_sequence<N>{});
  static constexpr RecordReader reader{readers.data(), N, desc.flags};

  template <class S, std::size_t I>
  static bool field_empty(const void* t) {
    return Codec<Member<I>>::empty(static_cast<const T*>(t)->*(std::get<I>(desc.fields).member));
  }
  template <class S, std::size_t I>
  static void write_field(const void* t, S& s) {
    Codec<Member<I>>::write(static_cast<const T*>(t)->*(std::get<I>(desc.fields).member), s);
  }
  template <class S, std::size_t I>
  static constexpr FieldWriter<S> field_writer() {
    constexpr const auto& f = std::get<I>(desc.fields);
    if constexpr ((f.flags & kSkipEmptyFlag) != 0) return {f.name, true, &field_empty<S, I>, &write_field<S, I>};
    else return {f.name, false, nullptr, &write_field<S, I>};
  }
  template <class S, std::size_t... I>
  static constexpr std::array<FieldWriter<S>, N> field_writers(std::index_sequence<I...>) {
    return {{field_writer<S, I>()...}};
  }
  template <class S>
  static constexpr std::array<FieldWriter<S>, N> writers = field_writers<S>(std::make_index_sequence<N>{});

  static bool read_object(const Value& v, T& out, ReadContext& c, std::string_view tag = {}) {
    return read_record_object(reader, v, &out, c, tag);
  }
  static bool read_array(const Value* elems, std::size_t n, const Value& arr, T& out, ReadContext& c,
                         const Expecting& e) {
    return read_record_array(reader, elems, n, arr, &out, c, e);
  }
  static bool read(const Value& v, T& out, ReadContext& c, const Expecting& e) {
    return read_record(reader, v, &out, c, e);
  }

  template <class S>
  static void write_fields(const T& t, S& s) {
    write_record_fields(writers<S>.data(), N, &t, s);
  }
};

template <class T>
  requires(Described<T> && category_of<T>() == Category::record)
struct Codec<T> {
  static constexpr std::string_view expecting() { return info<T>().name; }
  static bool read(const Value& v, T& out, ReadContext& c) {
    if constexpr (Extern<T>) return olva_json_read(Tag<T>{}, v, out, c);
    else return read_here(v, out, c);
  }
  static bool read_here(const Value& v, T& out, ReadContext& c) {
    return RecordCodec<T>::read(v, out, c, Expecting{"struct", {}, info<T>().name});
  }
  template <class S>
  static void write(const T& t, S& s) {
    if constexpr (requires { olva_json_write(Tag<T>{}, t, s); }) olva_json_write(Tag<T>{}, t, s);
    else write_here(t, s);
  }
  template <class S>
  static void write_here(const T& t, S& s) {
    s.begin_object();
    RecordCodec<T>::write_fields(t, s);
    s.end_object();
  }
  static bool empty(const T&) { return false; }
};

template <class T>
  requires(Described<T> && category_of<T>() == Category::newtype)
struct Codec<T> {
  using Inner = std::remove_cvref_t<decltype(std::declval<T&>().*(info<T>().member))>;
  static auto expecting() { return Codec<Inner>::expecting(); }
  static bool read(const Value& v, T& out, ReadContext& c) { return Codec<Inner>::read(v, out.*(info<T>().member), c); }
  template <class S>
  static void write(const T& t, S& s) { Codec<Inner>::write(t.*(info<T>().member), s); }
  static bool empty(const T& t) { return Codec<Inner>::empty(t.*(info<T>().member)); }
};

// ---- name sets ----

/// Reads a name set or externally tagged name: a string, or an object with exactly one key. Gives
/// the name's index and the value under the key (nullptr for the string form).
/// With a fallback index, a name not in the list reads as that index.
bool read_external_name(const Value& v, const std::vector<std::string>& names, ReadContext& c, std::size_t& index,
                        const Value*& data, std::size_t fallback = EnumStyle::kNoFallback);
/// The value under a name without data must be null or an empty object.
bool check_unit_data(const Value* data, ReadContext& c);
/// Reads a tag value: a string naming a variant, or (when allowed) its index.
bool read_tag(const Value& v, const std::vector<std::string>& names, bool indexes, ReadContext& c,
              std::size_t& index);

template <class T>
  requires(Described<T> && category_of<T>() == Category::enumeration)
struct Codec<T> {
  static const std::vector<std::string>& names() {
    static const std::vector<std::string> n = [] {
      std::vector<std::string> out;
      for (std::string_view s : info<T>().names) out.emplace_back(s);
      return out;
    }();
    return n;
  }
  static constexpr std::string_view expecting() { return info<T>().name; }
  static bool read(const Value& v, T& out, ReadContext& c) {
    constexpr EnumStyle style = info<T>().style;
    std::size_t index;
    if (style.indexes && v.is_integer()) {
      if (!read_tag(v, names(), true, c, index)) return false;
      out = static_cast<T>(index);
      return true;
    }
    const Value* data;
    if (!read_external_name(v, names(), c, index, data, style.fallback)) return false;
    if (!check_unit_data(data, c)) return false;
    out = static_cast<T>(index);
    return true;
  }
  template <class S>
  static void write(T t, S& s) {
    auto i = static_cast<std::size_t>(t);
    s.string(i < info<T>().names.size() ? info<T>().names[i] : std::string_view());
  }
  static bool empty(T) { return false; }
};

/// The wire name of a name-set value.
template <class T>
  requires(Described<T> && category_of<T>() == Category::enumeration)
constexpr std::string_view name_of(T t) {
  auto i = static_cast<std::size_t>(t);
  return i < info<T>().names.size() ? info<T>().names[i] : std::string_view();
}

// ---- unions ----


template <class U>
struct UnionCodec {
  using V = VariantOf<U>;
  static constexpr std::size_t N = std::variant_size_v<V>;
  static constexpr auto desc = info<U>();

  static std::string_view union_name() { return desc.style.name.empty() ? desc.name : desc.style.name; }

  template <std::size_t I>
  using Alt = std::variant_alternative_t<I, V>;

  template <std::size_t... I>
  static std::vector<std::string> make_names(std::index_sequence<I...>) {
    std::vector<std::string> out;
    if constexpr (desc.names.size() == N) {
      for (std::string_view s : desc.names) out.emplace_back(s);
    } else {
      static_assert(desc.names.size() == 0, "list one name per alternative");
      (out.push_back(desc.style.type_names ? std::string(info<Alt<I>>().type_name)
                                           : snake_case(info<Alt<I>>().type_name)),
       ...);
    }
    return out;
  }
  static const std::vector<std::string>& names() {
    static const std::vector<std::string> n = make_names(std::make_index_sequence<N>{});
    return n;
  }
  // The variants' names in messages ("Request::WriteFile").
  static const std::vector<std::string>& display_names() {
    static const std::vector<std::string> n = [] {
      std::vector<std::string> out;
      for (const std::string& s : names()) out.push_back(desc.style.type_names ? s : camel_case(s));
      return out;
    }();
    return n;
  }

  static Expecting expecting_of(std::size_t i) {
    return Expecting{"struct variant", union_name(), display_names()[i]};
  }

  // Reads alternative I from its data: `fields` is the object or array holding its fields (for the
  // tag-first array form, elems/n are the elements after the tag).
  template <std::size_t I>
  static bool read_internal_alt(const Value& whole, const Value* elems, std::size_t n, U& out, ReadContext& c) {
    using A = Alt<I>;
    static_assert(category_of<A>() == Category::record, "internally tagged variants are records");
    A a{};
    if (whole.is_object()) {
      if constexpr (field_count<A>() > 0) {
        if (!RecordCodec<A>::read_object(whole, a, c, desc.style.tag)) return false;
      }
    } else if (!RecordCodec<A>::read_array(elems, n, whole, a, c, expecting_of(I))) {
      return false;
    }
    static_cast<V&>(out).template emplace<I>(std::move(a));
    return true;
  }

  // Reads alternative I from the value that carries its data (external and adjacent forms).
  // data is nullptr when there is none (a bare name, or no content member).
  template <std::size_t I>
  static bool read_data_alt(const Value* data, const Value& where, U& out, ReadContext& c) {
    using A = Alt<I>;
    A a{};
    if constexpr (category_of<A>() == Category::newtype) {
      if (!data) return c.invalid_type_text("unit variant", "newtype variant", where);
      if (!Codec<A>::read(*data, a, c)) return false;
    } else if constexpr (is_unit<A>()) {
      if (!check_unit_data(data, c)) return false;
    } else {
      if (!data) return c.invalid_type_text("unit variant", "struct variant", where);
      if (desc.style.tagging == Tagging::external && !data->is_object() && !data->is_array())
        return c.invalid_type(*data, "struct variant");
      if (!RecordCodec<A>::read(*data, a, c, expecting_of(I))) return false;
    }
    static_cast<V&>(out).template emplace<I>(std::move(a));
    return true;
  }

  template <std::size_t... I>
  static bool dispatch_internal(std::size_t idx, const Value& whole, const Value* elems, std::size_t n, U& out,
                                ReadContext& c, std::index_sequence<I...>) {
    bool ok = false;
    (void)((idx == I ? (ok = read_internal_alt<I>(whole, elems, n, out, c), true) : false) || ...);
    return ok;
  }
  template <std::size_t... I>
  static bool dispatch_data(std::size_t idx, const Value* data, const Value& where, U& out, ReadContext& c,
                            std::index_sequence<I...>) {
    bool ok = false;
    (void)((idx == I ? (ok = read_data_alt<I>(data, where, out, c), true) : false) || ...);
    return ok;
  }

  static std::string kind_text(std::string_view kind) { return std::string(kind) + " " + std::string(union_name()); }

  static bool read_internal(const Value& v, U& out, ReadContext& c) {
    std::string_view tag = desc.style.tag;
    std::size_t idx = N;
    if (v.is_object()) {
      for (const Member& m : v.as_object()) {
        if (m.key != tag) continue;
        if (idx != N) return c.duplicate_field(tag, m.value);
        if (!read_tag(m.value, names(), desc.style.indexes, c, idx)) return false;
      }
      if (idx == N) return c.missing_field(tag, v);
      return read_stored(idx, v, nullptr, 0, out, c);
    }
    if (v.is_array()) {
      const Array& a = v.as_array();
      if (a.empty()) return c.missing_field(tag, v);
      if (!read_tag(a[0], names(), desc.style.indexes, c, idx)) return false;
      return read_stored(idx, v, a.data() + 1, a.size() - 1, out, c);
    }
    return c.invalid_type(v, kind_text("internally tagged enum"));
  }

  // The variant reads what the tag reader stored away (the other members, or the elements after
  // the tag), no longer the text itself.
  static bool read_stored(std::size_t idx, const Value& whole, const Value* elems, std::size_t n, U& out,
                          ReadContext& c) {
    const bool from_text = c.from_text;
    c.from_text = false;
    const bool ok = dispatch_internal(idx, whole, elems, n, out, c, std::make_index_sequence<N>{});
    c.from_text = from_text;
    if constexpr (desc.style.unplaced_fields) {
      if (!ok && &whole == c.root) c.at = nullptr;
    }
    return ok;
  }

  static bool read_external(const Value& v, U& out, ReadContext& c) {
    std::size_t idx;
    const Value* data;
    if (!read_external_name(v, names(), c, idx, data)) return false;
    return dispatch_data(idx, data, v, out, c, std::make_index_sequence<N>{});
  }

  static bool read_adjacent(const Value& v, U& out, ReadContext& c) {
    std::string_view tag = desc.style.tag, content = desc.style.content;
    std::size_t idx = N;
    const Value* data = nullptr;
    if (v.is_object()) {
      for (const Member& m : v.as_object()) {
        if (m.key == tag) {
          if (idx != N) return c.duplicate_field(tag, m.value);
          if (!read_tag(m.value, names(), desc.style.indexes, c, idx)) return false;
        } else if (m.key == content) {
          if (data) return c.duplicate_field(content, m.value);
          data = &m.value;
        }
      }
      if (idx == N) return c.missing_field(tag, v);
      if (!data && !is_unit_at(idx)) return c.missing_field(content, v);
      return dispatch_data(idx, data, v, out, c, std::make_index_sequence<N>{});
    }
    if (v.is_array()) {
      const Array& a = v.as_array();
      std::string exp = kind_text("adjacently tagged enum");
      if (a.empty()) return c.invalid_length(0, exp, v);
      if (!read_tag(a[0], names(), desc.style.indexes, c, idx)) return false;
      if (a.size() < 2) return c.invalid_length(1, exp, v);
      if (a.size() > 2) return c.invalid_length(a.size(), in_sequence(2), v);
      return dispatch_data(idx, &a[1], v, out, c, std::make_index_sequence<N>{});
    }
    return c.invalid_type(v, kind_text("adjacently tagged enum"));
  }

  template <std::size_t... I>
  static bool is_unit_at(std::size_t idx, std::index_sequence<I...>) {
    bool unit = false;
    (void)((idx == I ? (unit = category_of<Alt<I>>() == Category::record && is_unit<Alt<I>>(), true) : false) || ...);
    return unit;
  }
  static bool is_unit_at(std::size_t idx) { return is_unit_at(idx, std::make_index_sequence<N>{}); }

  template <std::size_t I>
  static bool try_alt(const Value& v, U& out) {
    using A = Alt<I>;
    if constexpr (is_unit<A>()) {
      if (!v.is_null()) return false;
      static_cast<V&>(out).template emplace<I>();
      return true;
    } else {
      ReadContext attempt;  // copies, never takes: a failed attempt must leave the value whole
      A a{};
      if (!Codec<A>::read(v, a, attempt)) return false;
      static_cast<V&>(out).template emplace<I>(std::move(a));
      return true;
    }
  }
  template <std::size_t... I>
  static bool read_untagged(const Value& v, U& out, ReadContext& c, std::index_sequence<I...>) {
    if ((try_alt<I>(v, out) || ...)) return true;
    return c.fail("data did not match any variant of untagged enum " + std::string(union_name()), v);
  }

  static bool read(const Value& v, U& out, ReadContext& c) {
    if constexpr (desc.style.unit_value) {
      WordsFor words(c, true);
      return read_tagged(v, out, c);
    } else {
      return read_tagged(v, out, c);
    }
  }
  static bool read_tagged(const Value& v, U& out, ReadContext& c) {
    if constexpr (desc.style.tagging == Tagging::internal) return read_internal(v, out, c);
    else if constexpr (desc.style.tagging == Tagging::external) return read_external(v, out, c);
    else if constexpr (desc.style.tagging == Tagging::adjacent) return read_adjacent(v, out, c);
    else return read_untagged(v, out, c, std::make_index_sequence<N>{});
  }

  // Writes the tag and the fields into an object that is already open (internal tagging).
  template <class S>
  static void write_members(const U& u, S& s) {
    std::visit(
        [&]<class A>(const A& a) {
          static_assert(category_of<A>() == Category::record, "internally tagged variants are records");
          s.key(desc.style.tag);
          s.string(names()[u.index()]);
          if constexpr (field_count<A>() > 0) RecordCodec<A>::write_fields(a, s);
        },
        static_cast<const V&>(u));
  }

  template <class S>
  static void write(const U& u, S& s) {
    const std::string& name = names()[u.index()];
    std::visit(
        [&]<class A>(const A& a) {
          if constexpr (desc.style.tagging == Tagging::internal) {
            s.begin_object();
            write_members(u, s);
            s.end_object();
          } else if constexpr (desc.style.tagging == Tagging::external) {
            if constexpr (is_unit<A>()) {
              s.string(name);
            } else {
              s.begin_object();
              s.key(name);
              Codec<A>::write(a, s);
              s.end_object();
            }
          } else if constexpr (desc.style.tagging == Tagging::untagged) {
            if constexpr (is_unit<A>()) s.null();
            else Codec<A>::write(a, s);
          } else {
            s.begin_object();
            s.key(desc.style.tag);
            s.string(name);
            if constexpr (!is_unit<A>()) {
              s.key(desc.style.content);
              Codec<A>::write(a, s);
            }
            s.end_object();
          }
        },
        static_cast<const V&>(u));
  }
};

template <class U>
  requires(Described<U> && category_of<U>() == Category::union_)
struct Codec<U> {
  static constexpr std::string_view expecting() { return info<U>().name; }
  static bool read(const Value& v, U& out, ReadContext& c) {
    if constexpr (Extern<U>) return olva_json_read(Tag<U>{}, v, out, c);
    else return read_here(v, out, c);
  }
  static bool read_here(const Value& v, U& out, ReadContext& c) { return UnionCodec<U>::read(v, out, c); }
  template <class S>
  static void write(const U& u, S& s) {
    if constexpr (requires { olva_json_write(Tag<U>{}, u, s); }) olva_json_write(Tag<U>{}, u, s);
    else write_here(u, s);
  }
  template <class S>
  static void write_here(const U& u, S& s) { UnionCodec<U>::write(u, s); }
  static bool empty(const U&) { return false; }
};

template <class T>
concept HasMembers = Described<T> && (category_of<T>() == Category::record || category_of<T>() == Category::union_);

template <class T>
constexpr bool has_members() {
  if constexpr (category_of<T>() == Category::record) return true;
  else if constexpr (category_of<T>() == Category::union_) return info<T>().style.tagging == Tagging::internal;
  else return false;
}

template <class T>
void write_members_here(const T& t, Writer& w) {
  if constexpr (category_of<T>() == Category::record) RecordCodec<T>::write_fields(t, w);
  else if constexpr (info<T>().style.tagging == Tagging::internal) UnionCodec<T>::write_members(t, w);
  else static_assert(field_is_a_member_of<T>, "write_members: only records and internally tagged unions have members");
}

}  // namespace detail

// ---- the public calls ----
// A type without a description fails each of them with one static assertion naming the type.

/// A type the record layer can read and write.
template <class T>
concept Codable = detail::Codable<T>;

namespace detail {
/// The writing calls take any type but those a Value stands for without a description (text,
/// numbers), which go to the Value writers in write.h.
template <class T>
concept Writable = !std::is_same_v<T, Value> && (Codable<T> || !std::is_convertible_v<const T&, Value>);
}  // namespace detail

/// Reads T from a value (errors carry no position).
template <class T>
Result<T> read(const Value& v) {
  static_assert(detail::description_found_for<T>, OLVA_JSON_DETAIL_NO_DESCRIPTION);
  T out{};
  detail::ReadContext c;
  if constexpr (detail::description_found_for<T>)
    if (!detail::Codec<T>::read(v, out, c)) return std::unexpected(detail::unlocated_error(c));
  return out;
}

/// Reads T from JSON text: one value, only white space after it; errors end with the position.
template <class T>
Result<T> read(std::string_view text) {
  static_assert(detail::description_found_for<T>, OLVA_JSON_DETAIL_NO_DESCRIPTION);
  auto v = OLVA_TRY(parse(text));
  T out{};
  detail::ReadContext c;
  c.take = true;
  c.from_text = true;
  c.root = &v;
  if constexpr (detail::description_found_for<T>)
    if (!detail::Codec<T>::read(v, out, c)) return std::unexpected(detail::located_error(c, v, text));
  return out;
}
/// Reads T from the value that parse(text) gave (one parse can serve several readers); errors end
/// with their position in text. `v` must be that whole document, not a part of it.
template <class T>
Result<T> read(const Value& v, std::string_view text) {
  static_assert(detail::description_found_for<T>, OLVA_JSON_DETAIL_NO_DESCRIPTION);
  T out{};
  detail::ReadContext c;
  c.from_text = true;
  c.root = &v;
  if constexpr (detail::description_found_for<T>)
    if (!detail::Codec<T>::read(v, out, c)) return std::unexpected(detail::located_error(c, v, text));
  return out;
}
template <class T>
Result<T> read(const char* text) {
  return read<T>(std::string_view(text));
}
template <class T>
Result<T> read(const std::string& text) {
  return read<T>(std::string_view(text));
}

/// Appends the compact JSON of t.
template <detail::Writable T>
void write(const T& t, std::string& out) {
  static_assert(detail::description_found_for<T>, OLVA_JSON_DETAIL_NO_DESCRIPTION);
  Writer w(out);
  if constexpr (detail::description_found_for<T>) detail::Codec<T>::write(t, w);
}

/// The compact JSON of t.
template <detail::Writable T>
std::string write(const T& t) {
  std::string out;
  write(t, out);
  return out;
}

/// The pretty JSON of t (two-space indent).
template <detail::Writable T>
std::string write_pretty(const T& t) {
  static_assert(detail::description_found_for<T>, OLVA_JSON_DETAIL_NO_DESCRIPTION);
  std::string out;
  Writer w(out, true);
  if constexpr (detail::description_found_for<T>) detail::Codec<T>::write(t, w);
  return out;
}

/// Writes t through a streaming writer (inside an array or after a key).
template <class T>
void write_to(const T& t, Writer& w) {
  static_assert(detail::description_found_for<T>, OLVA_JSON_DETAIL_NO_DESCRIPTION);
  if constexpr (detail::description_found_for<T>) detail::Codec<T>::write(t, w);
}

/// Writes the members of a record (or the tag and fields of an internally tagged union) into an
/// object the caller has opened: for lines with members of their own before the record's.
template <detail::HasMembers T>
void write_members(const T& t, Writer& w) {
  static_assert(detail::has_members<T>(), "write_members: only records and internally tagged unions have members");
  if constexpr (detail::Extern<T>) olva_json_write_members(Tag<T>{}, t, w);
  else detail::write_members_here(t, w);
}

/// The in-memory JSON of t.
template <class T>
Value to_value(const T& t) {
  static_assert(detail::description_found_for<T>, OLVA_JSON_DETAIL_NO_DESCRIPTION);
  ValueWriter w;
  if constexpr (detail::description_found_for<T>) detail::Codec<T>::write(t, w);
  return std::move(w).take();
}

#undef OLVA_JSON_DETAIL_NO_DESCRIPTION

}  // namespace olva::base::json

// ---- description macros ----

/// Describes a record: its type, then its fields in order (see the header comment).
#define OLVA_JSON_RECORD(Type, ...) OLVA_JSON_RECORD_NAMED(Type, #Type __VA_OPT__(, ) __VA_ARGS__)

// A record's description is a template (its one parameter defaults to the type), so a unit that
// includes it without reading or writing the record does not build its field table.

/// As OLVA_JSON_RECORD, with the record's name in messages given ("struct Looked with 5 elements").
#define OLVA_JSON_RECORD_NAMED(Type, Name, ...)                                                   \
  template <class OlvaJsonSelf = Type>                                                            \
  constexpr auto olva_json_describe(::olva::base::json::Tag<Type>) {                              \
    using Self = OlvaJsonSelf;                                                                    \
    return ::olva::base::json::detail::record<Self>(                                              \
        #Type, Name,                                                                              \
        std::make_tuple(OLVA_JSON_DETAIL_FOR_EACH(OLVA_JSON_DETAIL_ITEM, Type __VA_OPT__(, ) __VA_ARGS__))); \
  }

/// As OLVA_JSON_RECORD, with record-wide rules: json::record_style("Name").deny_unknown().as_document().
#define OLVA_JSON_RECORD_STYLED(Type, style, ...)                                                 \
  template <class OlvaJsonSelf = Type>                                                            \
  constexpr auto olva_json_describe(::olva::base::json::Tag<Type>) {                              \
    using Self = OlvaJsonSelf;                                                                    \
    return ::olva::base::json::detail::record<Self>(                                              \
        #Type, style,                                                                             \
        std::make_tuple(OLVA_JSON_DETAIL_FOR_EACH(OLVA_JSON_DETAIL_ITEM, Type __VA_OPT__(, ) __VA_ARGS__))); \
  }

/// Describes a struct of one member that travels as that member's value.
#define OLVA_JSON_NEWTYPE(Type, member)                                                   \
  [[maybe_unused]] constexpr auto olva_json_describe(::olva::base::json::Tag<Type>) {     \
    return ::olva::base::json::detail::NewtypeInfo<Type, decltype(Type::member)>{#Type, &Type::member}; \
  }

/// Describes a name set: an enum whose enumerators are 0..n-1, with their names in that order.
#define OLVA_JSON_ENUM(Type, ...)                                                            \
  [[maybe_unused]] constexpr auto olva_json_describe(::olva::base::json::Tag<Type>) {        \
    constexpr auto names = std::to_array<std::string_view>({__VA_ARGS__});                   \
    return ::olva::base::json::detail::EnumInfo<Type, names.size()>{#Type, names};           \
  }

/// As OLVA_JSON_ENUM, with what it reads besides its names: OLVA_JSON_ENUM_STYLED(Kind,
/// json::enum_style().by_position().unknown_as(Kind::other), "read", "other").
#define OLVA_JSON_ENUM_STYLED(Type, style, ...)                                              \
  [[maybe_unused]] constexpr auto olva_json_describe(::olva::base::json::Tag<Type>) {        \
    constexpr auto names = std::to_array<std::string_view>({__VA_ARGS__});                   \
    return ::olva::base::json::detail::EnumInfo<Type, names.size()>{#Type, names, style};    \
  }

/// Describes a union (a struct deriving from std::variant) with its tagging style.
#define OLVA_JSON_UNION(Type, style)                                                         \
  [[maybe_unused]] constexpr auto olva_json_describe(::olva::base::json::Tag<Type>) {        \
    return ::olva::base::json::detail::UnionInfo<Type, 0>{#Type, style, {}};                 \
  }

/// As OLVA_JSON_UNION, with each alternative's tag listed in order.
#define OLVA_JSON_UNION_NAMES(Type, style, ...)                                              \
  [[maybe_unused]] constexpr auto olva_json_describe(::olva::base::json::Tag<Type>) {        \
    constexpr auto names = std::to_array<std::string_view>({__VA_ARGS__});                   \
    return ::olva::base::json::detail::UnionInfo<Type, names.size()>{#Type, style, names};   \
  }

/// Beside the description of a big record or union (in its namespace): its reader and writers are
/// made once, in the unit that says OLVA_JSON_INSTANTIATE(Type), and every other unit calls them
/// instead of building them again.
#define OLVA_JSON_EXTERN(Type)                                                                     \
  bool olva_json_read(::olva::base::json::Tag<Type>, const ::olva::base::json::Value&, Type&,     \
                      ::olva::base::json::detail::ReadContext&);                                  \
  void olva_json_write(::olva::base::json::Tag<Type>, const Type&, ::olva::base::json::Writer&);  \
  void olva_json_write(::olva::base::json::Tag<Type>, const Type&, ::olva::base::json::ValueWriter&); \
  void olva_json_write_members(::olva::base::json::Tag<Type>, const Type&, ::olva::base::json::Writer&)

/// In the one unit that makes them, in the namespace of the type: what OLVA_JSON_EXTERN declared.
/// A union too big for one unit makes its reader and its writers in two (OLVA_JSON_INSTANTIATE_READER
/// in one, OLVA_JSON_INSTANTIATE_WRITERS in the other).
#define OLVA_JSON_INSTANTIATE(Type)    \
  OLVA_JSON_INSTANTIATE_READER(Type); \
  OLVA_JSON_INSTANTIATE_WRITERS(Type)
#define OLVA_JSON_INSTANTIATE_READER(Type)                                                        \
  bool olva_json_read(::olva::base::json::Tag<Type>, const ::olva::base::json::Value& v, Type& out, \
                      ::olva::base::json::detail::ReadContext& c) {                               \
    return ::olva::base::json::detail::Codec<Type>::read_here(v, out, c);                         \
  }                                                                                               \
  static_assert(true)
#define OLVA_JSON_INSTANTIATE_WRITERS(Type)                                                       \
  void olva_json_write(::olva::base::json::Tag<Type>, const Type& t, ::olva::base::json::Writer& w) { \
    ::olva::base::json::detail::Codec<Type>::write_here(t, w);                                    \
  }                                                                                               \
  void olva_json_write(::olva::base::json::Tag<Type>, const Type& t, ::olva::base::json::ValueWriter& w) { \
    ::olva::base::json::detail::Codec<Type>::write_here(t, w);                                    \
  }                                                                                               \
  void olva_json_write_members(::olva::base::json::Tag<Type>, const Type& t, ::olva::base::json::Writer& w) { \
    if constexpr (::olva::base::json::detail::has_members<Type>()) ::olva::base::json::detail::write_members_here(t, w); \
  }                                                                                               \
  static_assert(true)

/// Inside the struct of a big union: declares its construction, copy, move and destruction, which
/// OLVA_JSON_UNION_MEMBERS_DEFINE(Type) makes in one unit. std::variant builds a table over every
/// alternative for each of them; this way once, not in every unit that moves the union.
/// OLVA_JSON_UNION_MOVE_MEMBERS and _DEFINE are the same for a union that cannot be copied.
#define OLVA_JSON_UNION_MEMBERS(Type) \
  Type();                             \
  Type(const Type&);                  \
  Type& operator=(const Type&);       \
  OLVA_JSON_DETAIL_UNION_MOVES(Type)
#define OLVA_JSON_UNION_MOVE_MEMBERS(Type) \
  Type();                                  \
  Type(const Type&) = delete;              \
  Type& operator=(const Type&) = delete;   \
  OLVA_JSON_DETAIL_UNION_MOVES(Type)
// Made from one of its alternatives, the union is made out of line too (through a slot that says
// which alternative and where it is): std::variant's own converting constructor would build the
// table of every alternative's destructor in each unit that makes one.
#define OLVA_JSON_DETAIL_UNION_MOVES(Type)                                                               \
  Type(Type&&) noexcept;                                                                                 \
  Type& operator=(Type&&) noexcept;                                                                      \
  ~Type();                                                                                               \
  template <class OlvaJsonAlternative>                                                                   \
    requires(::olva::base::json::detail::alternative_index<std::remove_cvref_t<OlvaJsonAlternative>,     \
                                                            variant> !=                                  \
                 ::olva::base::json::detail::kNoAlternative &&                                           \
             std::is_constructible_v<std::remove_cvref_t<OlvaJsonAlternative>, OlvaJsonAlternative>)     \
  Type(OlvaJsonAlternative&& alternative)                                                                \
      : Type(::olva::base::json::detail::AlternativeSlot{                                                \
            ::olva::base::json::detail::alternative_index<std::remove_cvref_t<OlvaJsonAlternative>, variant>, \
            const_cast<std::remove_cvref_t<OlvaJsonAlternative>*>(std::addressof(alternative)),          \
            std::is_rvalue_reference_v<OlvaJsonAlternative&&>}) {}                                       \
  explicit Type(::olva::base::json::detail::AlternativeSlot slot)

/// In one unit: the members OLVA_JSON_UNION_MEMBERS(Type) declared; or in two, the copying
/// (OLVA_JSON_UNION_COPY_MEMBERS_DEFINE) apart from the rest (OLVA_JSON_UNION_MOVE_MEMBERS_DEFINE).
#define OLVA_JSON_UNION_MEMBERS_DEFINE(Type)    \
  OLVA_JSON_UNION_COPY_MEMBERS_DEFINE(Type); \
  OLVA_JSON_UNION_MOVE_MEMBERS_DEFINE(Type)
#define OLVA_JSON_UNION_COPY_MEMBERS_DEFINE(Type) \
  Type::Type(const Type&) = default;              \
  Type& Type::operator=(const Type&) = default
/// In one unit: the members OLVA_JSON_UNION_MOVE_MEMBERS(Type) declared.
#define OLVA_JSON_UNION_MOVE_MEMBERS_DEFINE(Type)                                                      \
  static_assert(std::is_nothrow_move_constructible_v<::olva::base::json::detail::VariantOf<Type>> &&   \
                    std::is_nothrow_move_assignable_v<::olva::base::json::detail::VariantOf<Type>>,    \
                "OLVA_JSON_UNION_MEMBERS: an alternative of " #Type " moves with exceptions; its move cannot be noexcept"); \
  Type::Type() = default;                                                                              \
  Type::Type(Type&&) noexcept = default;                                                               \
  Type& Type::operator=(Type&&) noexcept = default;                                                    \
  Type::~Type() = default;                                                                             \
  Type::Type(::olva::base::json::detail::AlternativeSlot slot) {                                       \
    ::olva::base::json::detail::place_alternative(static_cast<variant&>(*this), slot);                 \
  }                                                                                                    \
  static_assert(true)

// A field item is `member` or `(member, options...)`. A member the type lacks fails with one
// message naming both (the member pointer stands in as a null one, so nothing else fails after it).
#define OLVA_JSON_DETAIL_ITEM(Type, x) \
  OLVA_JSON_DETAIL_CAT(OLVA_JSON_DETAIL_ITEM_, OLVA_JSON_DETAIL_IS_PAREN(x))(Type, x)
#define OLVA_JSON_DETAIL_ITEM_0(Type, x) ::olva::base::json::detail::field<Self>(#x, OLVA_JSON_DETAIL_MEMBER(Type, x))
#define OLVA_JSON_DETAIL_ITEM_1(Type, x) OLVA_JSON_DETAIL_ITEM_P_(Type, OLVA_JSON_DETAIL_UNPAREN x)
#define OLVA_JSON_DETAIL_UNPAREN(...) __VA_ARGS__
#define OLVA_JSON_DETAIL_ITEM_P_(...) OLVA_JSON_DETAIL_ITEM_P(__VA_ARGS__)
#define OLVA_JSON_DETAIL_ITEM_P(Type, m, ...) \
  ::olva::base::json::detail::field<Self>(#m, OLVA_JSON_DETAIL_MEMBER(Type, m), __VA_ARGS__)
#define OLVA_JSON_DETAIL_MEMBER(Type, m)                                                           \
  [] {                                                                                             \
    if constexpr (requires { &Self::m; }) {                                                        \
      return &Self::m;                                                                             \
    } else {                                                                                       \
      static_assert(::olva::base::json::detail::field_is_a_member_of<Self>,                               \
                    "OLVA_JSON_RECORD: `" #Type "` has no member `" #m "`");                        \
      return static_cast<int Self::*>(nullptr);                                                    \
    }                                                                                              \
  }()
#define OLVA_JSON_DETAIL_CAT(a, b) OLVA_JSON_DETAIL_CAT2(a, b)
#define OLVA_JSON_DETAIL_CAT2(a, b) a##b
#define OLVA_JSON_DETAIL_IS_PAREN(x) OLVA_JSON_DETAIL_IS_PAREN_CHECK(OLVA_JSON_DETAIL_IS_PAREN_PROBE x)
#define OLVA_JSON_DETAIL_IS_PAREN_PROBE(...) ~, 1,
#define OLVA_JSON_DETAIL_IS_PAREN_CHECK(...) OLVA_JSON_DETAIL_SECOND(__VA_ARGS__, 0, )
#define OLVA_JSON_DETAIL_SECOND(a, b, ...) b

// Applies macro(ctx, item) to each item, comma-separated (up to 256 items).
#define OLVA_JSON_DETAIL_PARENS ()
#define OLVA_JSON_DETAIL_EXPAND(...) OLVA_JSON_DETAIL_EXPAND4(OLVA_JSON_DETAIL_EXPAND4(OLVA_JSON_DETAIL_EXPAND4(OLVA_JSON_DETAIL_EXPAND4(__VA_ARGS__))))
#define OLVA_JSON_DETAIL_EXPAND4(...) OLVA_JSON_DETAIL_EXPAND3(OLVA_JSON_DETAIL_EXPAND3(OLVA_JSON_DETAIL_EXPAND3(OLVA_JSON_DETAIL_EXPAND3(__VA_ARGS__))))
#define OLVA_JSON_DETAIL_EXPAND3(...) OLVA_JSON_DETAIL_EXPAND2(OLVA_JSON_DETAIL_EXPAND2(OLVA_JSON_DETAIL_EXPAND2(OLVA_JSON_DETAIL_EXPAND2(__VA_ARGS__))))
#define OLVA_JSON_DETAIL_EXPAND2(...) OLVA_JSON_DETAIL_EXPAND1(OLVA_JSON_DETAIL_EXPAND1(OLVA_JSON_DETAIL_EXPAND1(OLVA_JSON_DETAIL_EXPAND1(__VA_ARGS__))))
#define OLVA_JSON_DETAIL_EXPAND1(...) __VA_ARGS__
#define OLVA_JSON_DETAIL_FOR_EACH(macro, ctx, ...) \
  __VA_OPT__(OLVA_JSON_DETAIL_EXPAND(OLVA_JSON_DETAIL_FOR_EACH_HELPER(macro, ctx, __VA_ARGS__)))
#define OLVA_JSON_DETAIL_FOR_EACH_HELPER(macro, ctx, a1, ...) \
  macro(ctx, a1) __VA_OPT__(, OLVA_JSON_DETAIL_FOR_EACH_AGAIN OLVA_JSON_DETAIL_PARENS(macro, ctx, __VA_ARGS__))
#define OLVA_JSON_DETAIL_FOR_EACH_AGAIN() OLVA_JSON_DETAIL_FOR_EACH_HELPER
