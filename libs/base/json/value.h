#pragma once
// The in-memory JSON value: null, boolean, integer (kept apart as negative i64 and non-negative u64),
// float (f64), string, array and insertion-ordered object.
//
//   json::Value v = json::Object{{"type", "ok"}, {"count", 3}};
//   v.as_object()["items"] = json::Array{1, "two", nullptr};
//   if (const json::Value* t = v.find("type"); t && t->is_string()) use(t->as_string());
//
// Integers: a non-negative integer is always held as u64 and a negative one as i64, whichever
// constructor made it, so equal numbers compare equal and write the same. Floats stay floats
// (1.0 is not the integer 1).
//
// Objects keep their members in the order they were read or inserted, duplicates included (the
// record readers must see a key given twice to refuse it). find() gives the first member with a key;
// operator[] and insert() replace the first such member's value or append a new member.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace olva::base::json {

class Value;
struct Member;

/// A JSON array.
using Array = std::vector<Value>;

/// A JSON object: members in insertion order (duplicates kept, as read).
class Object {
 public:
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  Object() = default;
  Object(std::initializer_list<Member> members);
  // Declared here, defined once Member is complete.
  Object(const Object& other);
  Object(Object&& other) noexcept;
  Object& operator=(const Object& other);
  Object& operator=(Object&& other) noexcept;
  ~Object();
  explicit Object(std::vector<Member> members);

  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] bool empty() const;
  iterator begin();
  iterator end();
  [[nodiscard]] const_iterator begin() const;
  [[nodiscard]] const_iterator end() const;
  Member& operator[](std::size_t i) = delete;  // ambiguous with key lookup; use members()

  /// The value of the first member named key, or null when there is none.
  [[nodiscard]] Value* find(std::string_view key);
  [[nodiscard]] const Value* find(std::string_view key) const;
  [[nodiscard]] bool contains(std::string_view key) const;

  /// The value of the first member named key; a null member is appended when there is none.
  Value& operator[](std::string_view key);

  /// Sets key to value: replaces the first member with that key, else appends.
  Value& insert(std::string_view key, Value value);

  /// Appends a member without looking for an existing one (the caller knows the key is new).
  Value& push(std::string key, Value value);

  /// Removes every member named key; returns how many there were.
  std::size_t erase(std::string_view key);

  void reserve(std::size_t n);
  void clear();

  [[nodiscard]] std::vector<Member>& members();
  [[nodiscard]] const std::vector<Member>& members() const;

  friend bool operator==(const Object& a, const Object& b);

 private:
  std::vector<Member> members_;
};

/// The JSON type of a Value.
enum class Kind : std::uint8_t { null, boolean, i64, u64, f64, string, array, object };

/// One JSON value.
class Value {
 public:
  Value() noexcept : kind_(Kind::null) {}
  Value(std::nullptr_t) noexcept : kind_(Kind::null) {}
  Value(bool b) noexcept : kind_(Kind::boolean), b_(b) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  Value(I n) noexcept {
    if constexpr (std::is_signed_v<I>) {
      if (n < 0) {
        kind_ = Kind::i64;
        i_ = static_cast<std::int64_t>(n);
        return;
      }
    }
    kind_ = Kind::u64;
    u_ = static_cast<std::uint64_t>(n);
  }
  Value(double d) noexcept : kind_(Kind::f64), d_(d) {}
  Value(float d) noexcept : kind_(Kind::f64), d_(d) {}
  Value(std::string s) noexcept : kind_(Kind::string), s_(std::move(s)) {}
  Value(std::string_view s) : kind_(Kind::string), s_(s) {}
  Value(const char* s) : kind_(Kind::string), s_(s) {}
  Value(Array a) noexcept : kind_(Kind::array), a_(std::move(a)) {}
  Value(Object o) noexcept : kind_(Kind::object), o_(std::move(o)) {}

  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value() { destroy(); }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] bool is_null() const { return kind_ == Kind::null; }
  [[nodiscard]] bool is_bool() const { return kind_ == Kind::boolean; }
  [[nodiscard]] bool is_i64() const { return kind_ == Kind::i64; }
  [[nodiscard]] bool is_u64() const { return kind_ == Kind::u64; }
  [[nodiscard]] bool is_f64() const { return kind_ == Kind::f64; }
  [[nodiscard]] bool is_integer() const { return kind_ == Kind::i64 || kind_ == Kind::u64; }
  [[nodiscard]] bool is_number() const { return is_integer() || kind_ == Kind::f64; }
  [[nodiscard]] bool is_string() const { return kind_ == Kind::string; }
  [[nodiscard]] bool is_array() const { return kind_ == Kind::array; }
  [[nodiscard]] bool is_object() const { return kind_ == Kind::object; }

  // Unchecked accessors: the caller has tested the kind.
  [[nodiscard]] bool as_bool() const { return b_; }
  [[nodiscard]] std::int64_t as_i64() const { return i_; }
  [[nodiscard]] std::uint64_t as_u64() const { return u_; }
  [[nodiscard]] double as_f64() const { return d_; }
  [[nodiscard]] const std::string& as_string() const { return s_; }
  [[nodiscard]] std::string& as_string() { return s_; }
  [[nodiscard]] const Array& as_array() const { return a_; }
  [[nodiscard]] Array& as_array() { return a_; }
  [[nodiscard]] const Object& as_object() const { return o_; }
  [[nodiscard]] Object& as_object() { return o_; }

  // Checked accessors: empty when the kind does not fit (or the integer does not fit the type).
  [[nodiscard]] const std::string* get_string() const { return is_string() ? &s_ : nullptr; }
  [[nodiscard]] const Array* get_array() const { return is_array() ? &a_ : nullptr; }
  [[nodiscard]] const Object* get_object() const { return is_object() ? &o_ : nullptr; }
  [[nodiscard]] bool get_bool(bool fallback) const { return is_bool() ? b_ : fallback; }
  /// Any number as a double (integers converted).
  [[nodiscard]] bool get_f64(double& out) const;
  [[nodiscard]] bool get_u64(std::uint64_t& out) const;
  [[nodiscard]] bool get_i64(std::int64_t& out) const;

  /// Member lookup on an object (nullptr when this is no object or has no such member).
  [[nodiscard]] const Value* find(std::string_view key) const { return is_object() ? o_.find(key) : nullptr; }
  [[nodiscard]] Value* find(std::string_view key) { return is_object() ? o_.find(key) : nullptr; }

  friend bool operator==(const Value& a, const Value& b);

 private:
  void destroy() noexcept;
  void copy_from(const Value& other);
  void move_from(Value&& other) noexcept;

  Kind kind_;
  union {
    bool b_;
    std::int64_t i_;
    std::uint64_t u_;
    double d_;
    std::string s_;
    Array a_;
    Object o_;
  };
};

/// One member of an object.
struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

/// The name of a kind as the readers' messages use it ("null", "boolean", "integer", ...).
std::string_view kind_name(Kind kind);

// ---- inline definitions that need Member complete ----

inline Object::Object(std::initializer_list<Member> members) : members_(members) {}
inline Object::Object(std::vector<Member> members) : members_(std::move(members)) {}
inline Object::Object(const Object& other) = default;
inline Object::Object(Object&& other) noexcept = default;
inline Object& Object::operator=(const Object& other) = default;
inline Object& Object::operator=(Object&& other) noexcept = default;
inline Object::~Object() = default;
inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline bool Object::contains(std::string_view key) const { return find(key) != nullptr; }
inline void Object::reserve(std::size_t n) { members_.reserve(n); }
inline void Object::clear() { members_.clear(); }
inline std::vector<Member>& Object::members() { return members_; }
inline const std::vector<Member>& Object::members() const { return members_; }
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }

inline Value::Value(const Value& other) { copy_from(other); }
inline Value::Value(Value&& other) noexcept { move_from(std::move(other)); }
inline Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);
    destroy();
    move_from(std::move(copy));
  }
  return *this;
}
inline Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    destroy();
    move_from(std::move(other));
  }
  return *this;
}

inline void Value::destroy() noexcept {
  switch (kind_) {
    case Kind::string: s_.~basic_string(); break;
    case Kind::array: a_.~vector(); break;
    case Kind::object: o_.~Object(); break;
    default: break;
  }
  kind_ = Kind::null;
}

inline void Value::move_from(Value&& other) noexcept {
  kind_ = other.kind_;
  switch (kind_) {
    case Kind::string: new (&s_) std::string(std::move(other.s_)); break;
    case Kind::array: new (&a_) Array(std::move(other.a_)); break;
    case Kind::object: new (&o_) Object(std::move(other.o_)); break;
    default: u_ = other.u_; break;
  }
}

inline void Value::copy_from(const Value& other) {
  kind_ = Kind::null;
  switch (other.kind_) {
    case Kind::string: new (&s_) std::string(other.s_); break;
    case Kind::array: new (&a_) Array(other.a_); break;
    case Kind::object: new (&o_) Object(other.o_); break;
    default: u_ = other.u_; break;
  }
  kind_ = other.kind_;
}

}  // namespace olva::base::json
