/*
 * Feeds small JSON texts to the catalog readers and pins what they accept, what they refuse and
 * the exact wording of each refusal. The accepted forms are an object with its keys in either
 * order and an array holding the fields in declared order. The last test puts the same records
 * inside a larger one and also writes it back, so reading and writing are held to the same shape.
 */
#include "cli/catalog/records.h"

#include <gtest/gtest.h>

namespace olva::cli {
namespace {

// Takes the parse as successful, so a text passed here must be well-formed JSON; what may fail is
// the reader called on the result.
base::json::Value json(const char* text) { return *base::json::parse(text); }

TEST(CatalogRecords, PackageAndPermissionForms) {
  // A key given twice keeps its last value; the first is never read.
  for (const char* text : {R"({"source":"s","name":"n"})", R"(["s","n"])", R"({"name":"n","source":"s"})",
                           R"({"source":5,"name":"n","source":"s"})"}) {
    auto p = read_package(json(text));
    ASSERT_TRUE(p) << text << ": " << p.error().to_string();
    EXPECT_EQ(*p, (Package{"s", "n"}));
  }
  EXPECT_EQ(*read_permission(json(R"({"id":"p","choices":[]})")), (Permission{"p", {}}));
  EXPECT_EQ(*read_permission(json(R"(["p",["a","b"]])")), (Permission{"p", {"a", "b"}}));
  EXPECT_EQ(*read_permission(json(R"({"choices":"a","id":"p","choices":["b"]})")), (Permission{"p", {"b"}}));
  // The last value counts even when it is the wrong one: the good "s" is passed over and the 5 is
  // reported.
  EXPECT_EQ(read_package(json(R"({"source":"s","name":"n","source":5})")).error().to_string(),
            "invalid type: integer `5`, expected a string");
}

// Arrays of the wrong size are reported in two ways: too short names the length and the two
// expected elements, too long asks for fewer elements. With several fields absent, as in `{}`, the
// first declared one is named.
TEST(CatalogRecords, Refusals) {
  const std::pair<const char*, const char*> packages[] = {
      {R"(["s"])", "invalid length 1, expected struct Package with 2 elements"},
      {R"([])", "invalid length 0, expected struct Package with 2 elements"},
      {R"(["s","n","x"])", "invalid length 3, expected fewer elements in array"},
      {R"({"source":"s"})", "missing field `name`"},
      {R"({})", "missing field `source`"},
      {R"({"source":"s","name":"n","version":"1"})", "unknown field `version`, expected `source` or `name`"},
      {R"({"Source":"s","name":"n"})", "unknown field `Source`, expected `source` or `name`"},
      {R"({"source":1,"name":"n"})", "invalid type: integer `1`, expected a string"},
      {R"("s")", "invalid type: string \"s\", expected struct Package"},
      {R"(true)", "invalid type: boolean `true`, expected struct Package"},
  };
  for (const auto& [text, want] : packages) {
    auto p = read_package(json(text));
    ASSERT_FALSE(p) << text;
    EXPECT_EQ(p.error().to_string(), want) << text;
  }
  const std::pair<const char*, const char*> permissions[] = {
      {R"({"id":"p","choices":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"id":"p"})", "missing field `choices`"},
      {R"({"id":"p","choices":["a",2]})", "invalid type: integer `2`, expected a string"},
      {R"(["p"])", "invalid length 1, expected struct Permission with 2 elements"},
  };
  for (const auto& [text, want] : permissions) {
    auto p = read_permission(json(text));
    ASSERT_FALSE(p) << text;
    EXPECT_EQ(p.error().to_string(), want) << text;
  }
}

TEST(CatalogRecords, CheckForm) {
  EXPECT_EQ(*read_check_form(json("null")), std::nullopt);
  auto form = *read_check_form(json(R"({"a":"1"})"));
  ASSERT_TRUE(form);
  EXPECT_EQ(form->at("a"), "1");
  // Form values are not converted to text, so the number 1 is refused where "1" passes.
  EXPECT_EQ(read_check_form(json(R"({"a":1})")).error().to_string(), "invalid type: integer `1`, expected a string");
  EXPECT_FALSE(read_check_form(json(R"(["a"])")));
}

/// A record of the service index that holds the two, read through the record layer.
struct Driver {
  std::optional<Package> package;
  std::optional<Permission> permission;
};
OLVA_JSON_RECORD(Driver, package, permission)

TEST(CatalogRecords, ReadAsFieldsOfTheirRecords) {
  auto d = base::json::read<Driver>(R"({"package":{"source":"npm","name":"x"},"permission":null})");
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_EQ(d->package, (Package{"npm", "x"}));
  // A null field leaves the optional empty; the permission reader does not get to refuse it.
  EXPECT_FALSE(d->permission);
  auto bad = base::json::read<Driver>(R"({"package":{"source":"npm","name":"x","v":1}})");
  ASSERT_FALSE(bad);
  // Only the start is compared, which leaves open what the report may add after the message when
  // reading from text.
  EXPECT_TRUE(bad.error().to_string().starts_with("unknown field `v`, expected `source` or `name`"))
      << bad.error().to_string();
  // An empty optional is written as null and not dropped, so the output equals the text that was
  // read.
  EXPECT_EQ(base::json::write(*d), R"({"package":{"source":"npm","name":"x"},"permission":null})");
}

}  // namespace
}  // namespace olva::cli
