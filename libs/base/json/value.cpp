/*
 * Looks up and edits JSON object members by scanning a vector in order, and compares values and
 * reads their numbers. Lookup, indexing and insertion share one first-match search, so a later
 * duplicate key stays hidden behind the earlier one. Pointers and references returned here point
 * into that vector and can dangle once members are added or erased.
 */
#include "base/json/value.h"

#include <cmath>
#include <limits>

namespace olva::base::json {

Value* Object::find(std::string_view key) {
  for (auto& m : members_)
    if (m.key == key) return &m.value;
  return nullptr;
}

const Value* Object::find(std::string_view key) const {
  for (const auto& m : members_)
    if (m.key == key) return &m.value;
  return nullptr;
}

Value& Object::operator[](std::string_view key) {
  if (Value* v = find(key)) return *v;
  return members_.emplace_back(Member{std::string(key), Value()}).value;
}

Value& Object::insert(std::string_view key, Value value) {
  if (Value* v = find(key)) {
    *v = std::move(value);
    return *v;
  }
  return members_.emplace_back(Member{std::string(key), std::move(value)}).value;
}

Value& Object::push(std::string key, Value value) {
  return members_.emplace_back(Member{std::move(key), std::move(value)}).value;
}

// With keys a, b, a, erasing a leaves one member and returns 2; an absent key returns 0.
std::size_t Object::erase(std::string_view key) {
  std::size_t before = members_.size();
  std::erase_if(members_, [&](const Member& m) { return m.key == key; });
  return before - members_.size();
}

// Member order counts: {"a":1,"b":2} is not equal to {"b":2,"a":1}.
bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

bool operator==(const Value& a, const Value& b) {
  // The kinds must match before any payload is read, because only the union member that kind_
  // names is live.
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::null: return true;
    case Kind::boolean: return a.b_ == b.b_;
    case Kind::i64: return a.i_ == b.i_;
    case Kind::u64: return a.u_ == b.u_;
    // Bitwise-equal floats are equal (so -0.0 and 0.0 differ, as they write differently).
    case Kind::f64: return a.d_ == b.d_ && std::signbit(a.d_) == std::signbit(b.d_);
    case Kind::string: return a.s_ == b.s_;
    case Kind::array: return a.a_ == b.a_;
    case Kind::object: return a.o_ == b.o_;
  }
  return false;
}

bool Value::get_f64(double& out) const {
  switch (kind_) {
    case Kind::f64: out = d_; return true;
    // Above 2^53 the conversion can round: 9007199254740993 becomes 9007199254740992.
    case Kind::u64: out = static_cast<double>(u_); return true;
    case Kind::i64: out = static_cast<double>(i_); return true;
    default: return false;
  }
}

bool Value::get_u64(std::uint64_t& out) const {
  // The constructors use i64 only for negative numbers, so no i64 could fit here; out is left
  // untouched on failure.
  if (kind_ != Kind::u64) return false;
  out = u_;
  return true;
}

bool Value::get_i64(std::int64_t& out) const {
  if (kind_ == Kind::i64) {
    out = i_;
    return true;
  }
  // The range test comes before the cast: 9223372036854775807 passes, and the next integer is
  // refused.
  if (kind_ == Kind::u64 && u_ <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(u_);
    return true;
  }
  return false;
}

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::null: return "null";
    case Kind::boolean: return "boolean";
    case Kind::i64:
    case Kind::u64: return "integer";
    case Kind::f64: return "float";
    case Kind::string: return "string";
    case Kind::array: return "array";
    case Kind::object: return "object";
  }
  return "null";
}

}  // namespace olva::base::json
