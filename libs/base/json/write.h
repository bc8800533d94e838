#pragma once
// The JSON writer: compact text (no white space at all) or pretty text (two spaces per level, one
// member or element per line, "key": value, empty containers as [] and {}).
//
//   std::string line = json::write(value);          // {"type":"ok","count":3}
//   json::Writer w(buffer);                          // streaming, appends to buffer
//   w.begin_object(); w.key("type"); w.string("ok"); w.end_object();
//
// Members are written in their order; strings with the minimal escapes (\" \\ \b \f \n \r \t, other
// control characters as \u00xx, everything else verbatim, so text that is not UTF-8 stays as it is).
// Floats are written in the shortest form that reads back to the same double, always as a float:
// 1024.0, 0.1, 1e300, 1.5e-7, -0.0; a float that is not finite (NaN, infinity) is written as null.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"

namespace olva::base::json {

/// The compact text of a value.
std::string write(const Value& value);
/// Appends the compact text of a value.
void write(const Value& value, std::string& out);
/// The pretty text of a value (no line feed after it).
std::string write_pretty(const Value& value);

/// Appends a string in double quotes with the minimal escapes.
void write_string(std::string_view text, std::string& out);
/// Appends a float in its shortest round-trip form (null when not finite).
void write_f64(double value, std::string& out);
/// Appends a 32-bit float in its own shortest round-trip form (0.3f as 0.3).
void write_f32(float value, std::string& out);
/// Appends an integer.
void write_u64(std::uint64_t value, std::string& out);
void write_i64(std::int64_t value, std::string& out);

/// A streaming writer that appends JSON to a string, placing commas (and, when pretty, line breaks
/// and indentation) itself. The caller keeps the calls balanced.
class Writer {
 public:
  explicit Writer(std::string& out, bool pretty = false) : out_(out), pretty_(pretty) {}

  void null();
  void boolean(bool b);
  void u64(std::uint64_t n);
  void i64(std::int64_t n);
  void f64(double d);
  void f32(float d);
  void string(std::string_view s);
  /// A whole Value.
  void value(const Value& v);
  /// Text that already is one JSON value (not checked).
  void raw(std::string_view json);

  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();

  [[nodiscard]] bool pretty() const { return pretty_; }
  [[nodiscard]] std::string& out() { return out_; }

 private:
  void before_value();
  void newline_indent(std::size_t depth);

  std::string& out_;
  bool pretty_;
  bool after_key_ = false;
  std::vector<bool> empty_;  // per open container: nothing written in it yet
};

/// The same calls as Writer, building a Value instead of text (for to_value).
class ValueWriter {
 public:
  void null() { place(Value()); }
  void boolean(bool b) { place(Value(b)); }
  void u64(std::uint64_t n) { place(Value(n)); }
  void i64(std::int64_t n) { place(Value(n)); }
  void f64(double d) { place(Value(d)); }
  void f32(float d) { place(Value(d)); }
  void string(std::string_view s) { place(Value(s)); }
  void value(const Value& v) { place(v); }
  void begin_object() { open_.push_back(place(Value(Object()))); }
  void key(std::string_view k) { key_.assign(k); }
  void end_object() { open_.pop_back(); }
  void begin_array() { open_.push_back(place(Value(Array()))); }
  void end_array() { open_.pop_back(); }
  /// The finished value.
  Value take() && { return std::move(root_); }

 private:
  Value* place(Value v);

  Value root_;
  std::vector<Value*> open_;  // the containers being filled, innermost last
  std::string key_;
};

}  // namespace olva::base::json
