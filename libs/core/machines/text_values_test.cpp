/*
 * Checks which JSON values pass as text and which misfit an error names. Small helpers parse a
 * JSON object, call the function under test and flatten its result or error into one string, so
 * each case is a single comparison.
 */
#include "core/machines/text_values.h"

#include <gtest/gtest.h>

#include "base/json/parse.h"

namespace olva::core::machines {
namespace {

namespace json = base::json;

/// The named values of a JSON object, as a reader hands them over.
NamedValues named(std::string_view text) {
  NamedValues out;
  auto parsed = json::parse(text);
  // The parse result is used unchecked, so the text must be a valid JSON object.
  for (auto& member : parsed->as_object()) out.emplace(member.key, member.value);
  return out;
}

std::string secrets(std::string_view text) {
  auto read = secrets_as_text(named(text), "web.yaml");
  if (!read) return "error: " + read.error().message;
  std::string out;
  for (const auto& [name, value] : *read) out += name + "=" + value + ";";
  return out;
}

// A field map shows as "{y:2,z:1,}", each field with its comma, which tells an empty object "{}"
// from an empty text.
std::string answers(std::string_view text) {
  auto read = answers_from_json(named(text));
  if (!read) return "error: " + read.error().message;
  std::string out;
  for (const auto& [name, value] : *read) {
    out += name + "=";
    if (auto* t = std::get_if<std::string>(&value)) {
      out += *t;
    } else {
      out += "{";
      for (const auto& [field, v] : std::get<1>(value)) out += field + ":" + v + ",";
      out += "}";
    }
    out += ";";
  }
  return out;
}

TEST(TextValues, SecretsMustBeText) {
  EXPECT_EQ(secrets("{}"), "");
  EXPECT_EQ(secrets(R"({"b":"2","a":""})"), "a=;b=2;");
  for (const char* misfit : {"1", "true", "null", "[]", "{}"})
    EXPECT_EQ(secrets(std::string(R"({"port":)") + misfit + "}"),
              "error: port in web.yaml is not text, which is what a machine mounts");
  // Capitals sort before small letters byte for byte, so B is named although a was written first.
  EXPECT_EQ(secrets(R"({"a":1,"B":2})"), "error: B in web.yaml is not text, which is what a machine mounts");
}

TEST(TextValues, AnswersAreTextOrFieldsOfText) {
  EXPECT_EQ(answers("{}"), "");
  EXPECT_EQ(answers(R"({"login":{"z":"1","y":"2"},"admin":"root","empty":{}})"),
            "admin=root;empty={};login={y:2,z:1,};");
  EXPECT_EQ(answers(R"({"b":{"x":1},"a":1})"), "error: a must be a string, or an object of strings");
  EXPECT_EQ(answers(R"({"a":[]})"), "error: a must be a string, or an object of strings");
  // Within one answer the written order decides: z comes before y.
  EXPECT_EQ(answers(R"({"a":{"z":1,"y":true}})"), "error: a.z must be a string");
  EXPECT_EQ(answers(R"({"a":{"z":"1","y":{}}})"), "error: a.y must be a string");
}

}  // namespace
}  // namespace olva::core::machines
