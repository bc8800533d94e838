/*
 * Pins down what the panel checks accept, which text each refusal gives, and what a panel holds
 * after each accepted step. Small helpers build JSON texts and reduce every result to one string,
 * so that cases can be compared directly. The submission tests feed one panel step after step, so
 * their lines depend on the order in which they stand. The last test reads records and events
 * directly, without a panel.
 */
#include "core/app_panel/panel_checks.h"

#include <gtest/gtest.h>

#include "base/json/parse.h"
#include "base/json/write.h"

namespace olva::core::app_panel {
namespace {

namespace proto = core::pane::protocol;

/// The refusal text of a prepare, or "ok".
std::string prepared(std::string_view input) {
  auto panel = prepare_app_panel(input);
  return panel ? "ok" : panel.error().message;
}

// The schema object is still open after `properties`, so `extra` can add schema members. An
// `extra` that starts with `}` closes the schema and continues on the input's top level:
// `},"values":{"b":1` becomes a sibling of `schema`, and the fixed `}}` then closes `values` and
// the input.
std::string form(std::string_view properties, std::string_view extra = "") {
  return R"({"title":"T","schema":{"type":"object","properties":)" + std::string(properties) + std::string(extra) +
         "}}";
}

TEST(PrepareAppPanel, RefusesInputsByTheFirstFailingCheck) {
  struct Case {
    std::string input;
    std::string said;
  };
  std::string title200(200, 't'), title201(201, 't');
  // The `$ref` case also carries `allOf`, which stands first in the text, yet the answer names
  // `$ref`. A null schema counts as no schema, while an empty `properties` object is enough to
  // make a form. A required field without a value is accepted at this stage; it is asked for when
  // a submission arrives.
  const Case cases[] = {
      {R"({"title":")" + title200 + R"(","html":"<p>x</p>"})", "ok"},
      {R"({"title":")" + title201 + R"(","html":"<p>x</p>"})", "An app panel needs a title of at most 200 bytes"},
      {R"({"title":"   ","html":"<p>x</p>"})", "An app panel needs a title of at most 200 bytes"},
      {R"({"title":"T","html":"   "})", "An app panel needs HTML or a configuration schema"},
      {R"({"title":"T","html":"   ","schema":null})", "An app panel needs HTML or a configuration schema"},
      {R"({"title":"T","html":"   ","schema":{"type":"object","properties":{}}})", "ok"},
      {R"({"title":"T","html":"x","why":1})", "Invalid app panel: unknown field `why`"},
      {R"({"title":"T","schema":{"type":"array","properties":{}}})", "An app form schema must describe an object"},
      {R"({"title":"T","schema":{"properties":{}}})", "An app form schema must describe an object"},
      {R"({"title":"T","schema":{"type":"object"}})", "An app form needs schema.properties"},
      {form("{}", R"(,"allOf":[],"$ref":"x")"), "App forms do not support $ref; use custom HTML for this interface"},
      {form("{}", R"(,"required":"a")"), "schema.required must be an array"},
      {form(R"({"a":{"type":"string"}})", R"(,"required":["b"])"),
       "Every required field must be declared in schema.properties"},
      {form(R"({"a":{"type":"string"}})", R"(,"required":[1])"),
       "Every required field must be declared in schema.properties"},
      {form(R"({"a":{"type":"string"},"a":{"type":"number"}})"), "Form field names must be unique"},
      {form(R"({"a":{"type":"array"}})"), "a: use string, number, integer, or boolean fields"},
      {form(R"({"a":{"type":"string","const":"x"}})"), "a: const is not supported by app forms"},
      {form(R"({"a":{"type":"number","minimum":3,"maximum":1}})"), "a: the field's bounds are inconsistent"},
      {form(R"({"a":{"type":"number","multipleOf":0}})"), "a: the field's bounds are inconsistent"},
      {form(R"({"a":{"type":"string","minLength":-1}})"), "a: minLength must be a non-negative integer"},
      {form(R"({"a":{"type":"string","enum":[]}})"), "a: enum must contain 1 to 128 values of the field's type"},
      {form(R"({"a":{"type":"string","enum":"x"}})"), "a: enum must be an array"},
      {form(R"({"a":{"type":"string","pattern":"(a"}})"), "a: invalid pattern: missing ): (a"},
      {form(R"({"a":{"type":"string","pattern":"(a)\\1"}})"), "a: invalid pattern: invalid escape sequence: \\1"},
      {form(R"({"a":{"type":"boolean","x-olva-control":"textarea"}})"),
       "a: this x-olva-control does not match the field"},
      {form(R"({"a":{"type":"string"}})", R"(},"values":{"b":1)"), "Unknown configuration field: b"},
      {form(R"({"a":{"type":"string"}})", R"(,"required":["a"])"), "ok"},
  };
  for (const auto& c : cases) {
    std::string said = prepared(c.input);
    if (c.said.starts_with("Invalid app panel: "))
      EXPECT_TRUE(said.starts_with(c.said)) << c.input << " -> " << said;
    else
      EXPECT_EQ(said, c.said) << c.input;
  }
}

TEST(PrepareAppPanel, SizesAreTestedBeforeReading) {
  std::string head = R"({"title":"T","html":")", tail = R"("})";
  // The fixed parts take 21 and 2 bytes, so 262121 letters bring the text to exactly 262144. The
  // space added below keeps the JSON valid, so its refusal can only come from the length of the
  // raw text.
  std::string exact = head + std::string(kMaxPanelInput - head.size() - tail.size(), 'x') + tail;
  EXPECT_EQ(prepared(exact), "ok");
  EXPECT_EQ(prepared(exact + " "), "An app panel cannot exceed 256 KiB");
  std::string fields = "{";
  for (int i = 0; i < 65; ++i) fields += (i ? "," : "") + std::string("\"f") + std::to_string(i) + R"(":{"type":"string"})";
  EXPECT_EQ(prepared(form(fields + "}")), "An app form can contain at most 64 fields");
  // The letters alone fill the 16384 bytes; the eight bytes of `{"a":""}` around them push the
  // values over their limit while the whole input stays far below its own.
  std::string big = R"({"title":"T","html":"x","values":{"a":")" + std::string(kMaxValues, 'v') + R"("}})";
  EXPECT_EQ(prepared(big), "App values cannot exceed 16 KiB");
}

TEST(PrepareAppPanel, MakesFieldsAndFillsDefaults) {
  auto panel = prepare_app_panel(form(
      R"({"n":{"type":"integer","title":"Count","minimum":0,"maximum":10,"default":5},)"
      R"("c":{"type":"string","enum":["a","b","c","d","e","f"]},"b":{"type":"boolean"},)"
      R"("t":{"type":"string","x-olva-control":"textarea","description":"Say"},"x":{"type":"number"}})",
      R"(},"values":{"x":2)"));
  ASSERT_TRUE(panel) << panel.error().message;
  // The given value keeps its place and the default is appended after it, so `n` follows `x`
  // although the schema declares `n` first. Fields with neither value nor default stay out.
  EXPECT_EQ(panel->values, R"({"x":2,"n":5})");
  EXPECT_EQ(panel->id.size(), 32u);
  EXPECT_EQ(panel->id.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto fields = json::read<std::vector<Field>>(*panel->fields);
  ASSERT_TRUE(fields);
  std::string controls;
  for (const auto& f : *fields) controls += json::write(f.control) + " ";
  // Both bounds turn `n` into a slider, while the unbounded number `x` gets a plain number box.
  // `t` is the one field that asks for its control by name.
  EXPECT_EQ(controls, R"("slider" "select" "checkbox" "textarea" "number" )");
  EXPECT_EQ((*fields)[0].label, "Count");
  // Every field is written with its fourteen members, the absent ones null.
  auto written = json::parse(json::write((*fields)[2]));
  EXPECT_EQ(written->as_object().size(), 14u);
  // The page script tests this member against null alone; if it were left out, it would be
  // undefined there, pass the test and be written into the control as a bound.
  EXPECT_TRUE(written->find("minimum")->is_null());
  EXPECT_TRUE(written->find("default")->is_null());
  EXPECT_NE(prepare_app_panel(form("{}", R"(},"values":{)"))->id, panel->id);
}

Field field_of(std::string_view property) {
  // The property is named `f` and the cases give it no title, so the name doubles as the label
  // that begins each expected refusal.
  json::Object props{{"f", *json::parse(property)}};
  auto fields = collect_form_fields(props, json::Array{});
  EXPECT_TRUE(fields) << property;
  return fields ? fields->front() : Field{};
}

TEST(CheckFieldValue, JudgesEachRule) {
  struct Case {
    std::string property;
    std::string value;
    std::string said;
  };
  // 0.3 divided by 0.1 is not exactly 3 in binary floating point, so the step test has to allow
  // for rounding; 0.35 lies half a step off and is refused. Three two-byte letters fit a maxLength
  // of 3, so length counts characters, not bytes. An integer may be written 4.0, but 1.0 does not
  // match the option 1. A pattern may match anywhere unless it anchors itself.
  const Case cases[] = {
      {R"({"type":"integer"})", "4", "ok"},
      {R"({"type":"integer"})", "4.0", "ok"},
      {R"({"type":"integer"})", "4.5", "f: the value has the wrong type"},
      {R"({"type":"string"})", "1", "f: the value has the wrong type"},
      {R"({"type":"number","multipleOf":0.1})", "0.3", "ok"},
      {R"({"type":"number","multipleOf":0.1})", "0.35", "f: the value does not match the required step"},
      {R"({"type":"number","minimum":1,"maximum":3})", "3", "ok"},
      {R"({"type":"number","minimum":1,"maximum":3})", "3.5", "f: the value is outside the allowed range"},
      {R"({"type":"number","enum":[1,2]})", "1", "ok"},
      {R"({"type":"number","enum":[1,2]})", "1.0", "f: choose one of the available options"},
      {R"({"type":"string","maxLength":3})", "\"\u00e6\u00f8\u00e5\"", "ok"},
      {R"({"type":"string","maxLength":3})", "\"abcd\"", "f: the text does not match the required length"},
      {R"({"type":"string","pattern":"b"})", "\"abc\"", "ok"},
      {R"({"type":"string","pattern":"^b"})", "\"abc\"", "f: the text does not match the required pattern"},
  };
  for (const auto& c : cases) {
    auto checked = check_field_value(field_of(c.property), *json::parse(c.value));
    EXPECT_EQ(checked ? "ok" : checked.error().message, c.said) << c.property << " " << c.value;
  }
}

std::string submit(proto::AppPanel& panel, std::string_view id, std::string_view action, std::string_view values) {
  std::string text = R"({"document":")" + panel.id + R"(","id":")" + std::string(id) + R"(","action":")" +
                     std::string(action) + R"(","values":)" + std::string(values) + "}";
  auto done = record_submission(panel, text);
  if (!done) return done.error().message;
  return *done == Recorded::recorded ? "recorded" : "repeated";
}

TEST(RecordSubmission, RecordsOnceKeepsSixteenAndRefusesConflicts) {
  auto panel = *prepare_app_panel(R"({"title":"T","html":"<p>x</p>"})");
  EXPECT_EQ(submit(panel, "s1", "go", R"({"b":1,"a":2})"), "recorded");
  EXPECT_EQ(submit(panel, "s1", "go", R"({"b":1,"a":2})"), "repeated");
  // The same members in another order are a conflict and not a repeat, so member order is part of
  // what identifies a submission.
  EXPECT_EQ(submit(panel, "s1", "go", R"({"a":2,"b":1})"), "This submission id already belongs to another action");
  EXPECT_EQ(submit(panel, "s1", "stop", R"({"b":1,"a":2})"), "This submission id already belongs to another action");
  EXPECT_EQ(panel.values, R"({"b":1,"a":2})");
  EXPECT_EQ(submit(panel, std::string(128, 'i'), "go", "{}"), "recorded");
  EXPECT_EQ(submit(panel, std::string(129, 'i'), "go", "{}"), "An app submission needs an id and action of at most 128 bytes");
  EXPECT_EQ(submit(panel, "s2", "", "{}"), "An app submission needs an id and action of at most 128 bytes");
  EXPECT_EQ(submit(panel, "s2", "go", "[]").substr(0, 23), "Invalid app submission:");
  // s1 and the 128-byte id hold sequences 1 and 2, as refused and repeated calls use up no number.
  // These eighteen take 3 to 20, so with sixteen kept the window runs from 5 to 20.
  for (int i = 3; i <= 20; ++i) EXPECT_EQ(submit(panel, "s" + std::to_string(i), "go", "{}"), "recorded");
  ASSERT_EQ(panel.events.size(), kKeptEvents);
  EXPECT_EQ(panel.events.front().sequence, 5u);
  EXPECT_EQ(panel.events.back().sequence, 20u);
  // The id of sequence 1 has left the window: it is new again.
  EXPECT_EQ(submit(panel, "s1", "other", "{}"), "recorded");
  EXPECT_EQ(panel.events.back().sequence, 21u);

  auto other = panel;
  other.id = "0123";
  std::string stale = R"({"document":")" + panel.id + R"(","id":"z","action":"go","values":{}})";
  EXPECT_EQ(record_submission(other, stale).error().message, "This app panel has been replaced; use the current panel");
  std::string head = R"({"document":")" + panel.id + R"(","id":"big","action":"go","values":{"v":")", tail = "\"}}";
  // This text has exactly kMaxSubmission bytes and passes the outer size test. The envelope uses
  // just 82 of them, so the values come to 17326 bytes and fail their own limit of 16384.
  std::string exact = head + std::string(kMaxSubmission - head.size() - tail.size(), 'v') + tail;
  EXPECT_EQ(record_submission(panel, exact).error().message, "App values cannot exceed 16 KiB");
  EXPECT_EQ(record_submission(panel, exact + " ").error().message, "App submission is too large");
  // At the largest 64-bit number there is no next sequence to give out; wrapping to 0 would break
  // the rising order by which later events are picked.
  panel.events.back().sequence = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(submit(panel, "last", "go", "{}"), "This app panel has reached its event limit");
}

TEST(RecordSubmission, FormsDemandRequiredFields) {
  auto panel = *prepare_app_panel(form(R"({"name":{"type":"string","title":"Name"}})", R"(,"required":["name"])"));
  EXPECT_EQ(submit(panel, "s1", "submit", "{}"), "Name is required");
  EXPECT_EQ(submit(panel, "s1", "submit", R"({"other":"x","name":"a"})"), "Unknown configuration field: other");
  // The id s1 is still free, since the two refusals before it recorded nothing.
  EXPECT_EQ(submit(panel, "s1", "submit", R"({"name":"a"})"), "recorded");
  panel.fields = "[{]";
  EXPECT_TRUE(submit(panel, "s2", "submit", "{}").starts_with("Invalid app fields: "));
}

TEST(AppPanelRecords, ValuesEventsAndReaders) {
  EXPECT_EQ(json::write(json::Value(*parse_app_values(R"({"b":1,"a":2})"))), R"({"b":1,"a":2})");
  for (std::string_view bad : {"[]", R"({"a":1} x)", "nope"})
    EXPECT_TRUE(parse_app_values(bad).error().message.starts_with("App values must be a JSON object: ")) << bad;
  // The second event holds unreadable values: it is still listed, with null, so its id and action
  // are not lost. The sequence asked for is exclusive, so 1 returns events 2 and 3, and 3 returns
  // nothing.
  std::vector<proto::AppPanelEvent> events{{1, "a", "go", "{}"}, {2, "b", "go", "not json"}, {3, "c", "go", R"({"x":1})"}};
  EXPECT_EQ(json::write(json::Value(collect_submission_events(events, 1))),
            R"([{"sequence":2,"id":"b","action":"go","values":null},{"sequence":3,"id":"c","action":"go","values":{"x":1}}])");
  EXPECT_TRUE(collect_submission_events(events, 3).empty());
  auto input = json::read<Input>(R"({"title":"T"})");
  ASSERT_TRUE(input);
  EXPECT_TRUE(input->html.empty());
  EXPECT_FALSE(input->schema);
  EXPECT_FALSE(json::read<Input>(R"({"title":"T","schema":[]})"));
  EXPECT_FALSE(json::read<Submission>(R"({"document":"d","id":"i","action":"a"})"));
}

}  // namespace
}  // namespace olva::core::app_panel
