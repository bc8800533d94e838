// The reader and writer on their own: document-level errors with positions, round trips, numbers.
#include <gtest/gtest.h>

#include <cmath>

#include "base/json/parse.h"
#include "base/json/write.h"

namespace olva::base::json {
namespace {

// A text that parses by mistake comes back as "ok: " plus its rewritten form, so the failing
// comparison shows what was accepted. The kind check does not stop the test, and the message is
// still returned for comparison.
std::string error_of(std::string_view text) {
  auto r = parse(text);
  if (r) return "ok: " + write(*r);
  EXPECT_EQ(r.error().kind, ErrorKind::parse);
  return r.error().message;
}

TEST(JsonParse, DocumentErrorsCarryTheirPosition) {
  struct Case {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"{\"a\":1}\n\n  }", "trailing characters at line 3 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"?", "expected value at line 1 column 1"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"\"\\u12G4\"", "invalid escape at line 1 column "},  // which byte of the escape it names is not fixed
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},         // overlong
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},     // encoded surrogate
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"}, // past U+10FFFF
  };
  for (const auto& c : cases) {
    // An expected text that ends at "column " takes any column.
    if (c.error.ends_with(" column ")) EXPECT_TRUE(error_of(c.text).starts_with(c.error)) << c.text;
    else EXPECT_EQ(error_of(c.text), c.error) << c.text;
  }
}

TEST(JsonParse, NestingStopsAt128Levels) {
  // 127 open arrays are the deepest accepted nesting; the 128th bracket is refused before it is
  // consumed, which is why the error below names column 128.
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(ok).has_value());
  std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(error_of(deep), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  // Each opening is 5 bytes long, so the 128th brace sits at offset 127 * 5 = 635, column 636. The
  // objects are never closed, but the limit is hit before the missing ends can matter.
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  EXPECT_EQ(error_of(objects), "recursion limit exceeded at line 1 column 636");
  // Far deeper input fails the same way without exhausting the stack.
  EXPECT_EQ(error_of(std::string(1'000'000, '[')), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonParse, NumbersKeepTheirKind) {
  // The long numbers sit on the borders: the largest u64, the smallest i64, and the largest u64
  // plus one, which has to turn into a float.
  auto v = parse("[0,7,-7,18446744073709551615,-9223372036854775808,18446744073709551616,1.0,-0,1e2]");
  ASSERT_TRUE(v);
  const Array& a = v->as_array();
  EXPECT_TRUE(a[0].is_u64());
  EXPECT_EQ(a[1].as_u64(), 7u);
  EXPECT_TRUE(a[2].is_i64());
  EXPECT_EQ(a[2].as_i64(), -7);
  EXPECT_EQ(a[3].as_u64(), 18446744073709551615u);
  EXPECT_EQ(a[4].as_i64(), INT64_MIN);
  EXPECT_TRUE(a[5].is_f64());  // too large for any integer
  EXPECT_TRUE(a[6].is_f64());
  EXPECT_TRUE(a[7].is_f64());
  // The sign bit is tested directly because -0.0 == 0.0, so an equality check would pass even if
  // the sign were lost.
  EXPECT_TRUE(std::signbit(a[7].as_f64()));
  EXPECT_EQ(a[8].as_f64(), 100.0);
  EXPECT_EQ(Value(5), Value(std::uint64_t{5}));  // non-negative integers are one kind
  // Equality looks at the kind as well as the amount, so an integer 5 and a float 5.0 are
  // different values.
  EXPECT_NE(Value(5), Value(5.0));
}

// Whole floats keep a ".0" so that they read back as floats and not as integers. The rows also pin
// where the notation changes: 1e15 is written out but 1e16 is not, and 0.00001 is written out but
// 1e-6 is not. NaN and infinity have no JSON form and become null.
TEST(JsonWrite, FloatsInShortestRoundTripForm) {
  struct Case {
    double value;
    std::string_view text;
  } cases[] = {
      {1024.0, "1024.0"}, {0.1, "0.1"},       {1e300, "1e300"},         {1.5e-7, "1.5e-7"},
      {-0.0, "-0.0"},     {0.0, "0.0"},       {1e15, "1000000000000000.0"}, {1e16, "1e16"},
      {123.456, "123.456"}, {0.0001, "0.0001"}, {0.00001, "0.00001"},   {1e-6, "1e-6"},
      {1.7976931348623157e308, "1.7976931348623157e308"}, {5e-324, "5e-324"},
      {12345678.9, "12345678.9"}, {std::nan(""), "null"}, {INFINITY, "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    write_f64(c.value, out);
    EXPECT_EQ(out, c.text);
    // Non-finite values were written as null, which cannot be read back as a number. For -0.0 the
    // text comparison above is the one that pins the sign, since the equality below treats both
    // zeros alike.
    if (std::isfinite(c.value)) {
      auto back = parse(out);
      ASSERT_TRUE(back);
      EXPECT_EQ(back->as_f64(), c.value);
    }
  }
}

// Widened to a double, 0.3f is about 0.3000000119, so going through the double writer would give
// extra digits. The shortest text only has to give the same float after it is read as a double and
// narrowed.
TEST(JsonWrite, SinglePrecisionFloatsUseTheirOwnShortestForm) {
  std::string out;
  for (float f : {0.3f, 0.5f, 1024.0f, 1e-7f, 3.4028235e38f}) {
    out.clear();
    write_f32(f, out);
    EXPECT_EQ(static_cast<float>(parse(out)->as_f64()), f) << out;
  }
  out.clear();
  write_f32(0.3f, out);
  EXPECT_EQ(out, "0.3");
  out.clear();
  write_f32(3.4028235e38f, out);
  EXPECT_EQ(out, "3.4028235e38");
}

TEST(JsonWrite, StringsUseMinimalEscapes) {
  std::string out;
  // The length is given because the text holds a NUL byte, at which a plain C string would end.
  // The 21 bytes include two for the accented letter.
  write_string(std::string_view("q\" b\\ \b\f\n\r\t \x01\x1f\x7f \xc3\xa9/\0z", 21), out);
  EXPECT_EQ(out, R"("q\" b\\ \b\f\n\r\t \u0001\u001f)" "\x7f" R"( é/\u0000z")");
}

TEST(JsonWrite, RoundTripKeepsOrderDuplicatesAndEscapes) {
  std::string_view text =
      R"({"z":1,"a":[true,false,null,{}],"z":"dup","s":"\u00e9\ud83d\ude00\"\\\/\n","n":-12,"f":2.5})";
  auto v = parse(text);
  ASSERT_TRUE(v);
  // Both "z" members count, so the object has six entries and not five.
  EXPECT_EQ(v->as_object().size(), 6u);
  EXPECT_EQ(v->find("z")->as_u64(), 1u);  // find gives the first of duplicates
  std::string written = write(*v);
  EXPECT_EQ(written, R"({"z":1,"a":[true,false,null,{}],"z":"dup","s":"é😀\"\\/\n","n":-12,"f":2.5})");
  EXPECT_EQ(*parse(written), *v);
}

TEST(JsonWrite, PrettyUsesTwoSpaces) {
  auto v = parse(R"({"a":[1,{"b":null}],"e":[],"o":{}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(write_pretty(*v), "{\n  \"a\": [\n    1,\n    {\n      \"b\": null\n    }\n  ],\n  \"e\": [],\n  \"o\": {}\n}");
  // An empty container stays on one line at the top level too, just as "e" and "o" do inside the
  // object.
  EXPECT_EQ(write_pretty(Value(Array{})), "[]");
}

TEST(JsonLines, SkipsBlankLinesAndCarriageReturns) {
  LineReader lines("{\"a\":1}\r\n\n  \n[2]\n");
  std::string_view line;
  ASSERT_TRUE(lines.next(line));
  EXPECT_EQ(line, "{\"a\":1}");
  EXPECT_EQ(lines.line_number(), 1u);
  ASSERT_TRUE(lines.next(line));
  EXPECT_EQ(line, "[2]");
  EXPECT_EQ(lines.line_number(), 4u);
  EXPECT_FALSE(lines.next(line));
}

}  // namespace
}  // namespace olva::base::json
