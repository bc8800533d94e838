/*
 * Checks the app panels that agents send and the submissions that come back from them.
 * prepare_app_panel turns input text into a panel whose fields and values are stored as JSON text;
 * record_submission later reads those fields back, checks the submitted values against them and
 * appends an event. Both go through validate_values, which demands required fields only at
 * submission. A refused submission leaves the panel as it was, because the panel is changed only
 * after the last check.
 */
#include "core/app_panel/panel_checks.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>

#include "base/text.h"
#include "crypto/primitives.h"

namespace olva::core::app_panel {

namespace proto = core::pane::protocol;

namespace {

base::Error refusal(std::string text) { return base::Error(base::ErrorKind::invalid_input, std::move(text)); }
auto refuse(std::string text) { return std::unexpected(refusal(std::move(text))); }

// Counts the bytes that do not continue a UTF-8 sequence. The two bytes of "é" are C3 and A9, and
// only the first counts, so the length is 1.
std::size_t code_points(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

/// The members of `values` that are the fields' defaults are added after the given ones.
void fill_defaults(const std::vector<Field>& fields, json::Object& values) {
  // A null default means the field has none. A value that was given stays, even an explicit null,
  // and validation then judges it.
  for (const auto& field : fields)
    if (!field.default_value.is_null() && !values.contains(field.name)) values.push(field.name, field.default_value);
}

}  // namespace

std::string new_document_id() {
  std::array<std::uint8_t, 16> bytes{};
  // Should the system's source refuse, the standard library's device (also the kernel's pool here)
  // still gives distinct ids.
  if (!crypto::random_bytes(bytes)) {
    std::random_device device;
    for (auto& b : bytes) b = static_cast<std::uint8_t>(device());
  }
  return base::to_hex(bytes);
}

base::Result<proto::AppPanel> prepare_app_panel(std::string_view text) {
  if (text.size() > kMaxPanelInput) return refuse("An app panel cannot exceed 256 KiB");
  auto input = json::read<Input>(text);
  if (!input) return refuse("Invalid app panel: " + input.error().message);
  if (base::trim_unicode_space(input->title).empty() || input->title.size() > kMaxTitle)
    return refuse("An app panel needs a title of at most 200 bytes");
  // Either part is enough: a form needs no HTML, and HTML needs no schema.
  if (base::trim_unicode_space(input->html).empty() && !input->schema)
    return refuse("An app panel needs HTML or a configuration schema");

  std::optional<std::vector<Field>> fields;
  if (input->schema) {
    const json::Object& schema = *input->schema;
    const json::Value* type = schema.find("type");
    if (!type || !type->is_string() || type->as_string() != "object")
      return refuse("An app form schema must describe an object");
    const json::Value* properties = schema.find("properties");
    if (!properties || !properties->is_object()) return refuse("An app form needs schema.properties");
    const json::Object& props = properties->as_object();
    if (props.size() > kMaxFormFields) return refuse("An app form can contain at most 64 fields");
    // Looks only at the top level of the schema, not inside the individual properties.
    for (std::string_view keyword : {"$ref", "allOf", "anyOf", "oneOf", "not", "if", "dependentSchemas"})
      if (schema.contains(keyword))
        return refuse("App forms do not support " + std::string(keyword) + "; use custom HTML for this interface");
    // Gives the pointer an empty list to refer to when the schema has no "required", so the code
    // below needs no null check.
    static const json::Array kNone;
    const json::Array* required = &kNone;
    if (const json::Value* given = schema.find("required")) {
      if (!given->is_array()) return refuse("schema.required must be an array");
      required = &given->as_array();
    }
    for (const auto& name : *required)
      if (!name.is_string() || !props.contains(name.as_string()))
        return refuse("Every required field must be declared in schema.properties");
    // A parsed object can hold the same key twice, so the names are sorted to bring duplicates
    // side by side. The views point into the schema, which outlives them.
    std::vector<std::string_view> names;
    for (const auto& member : props.members()) names.push_back(member.key);
    std::sort(names.begin(), names.end());
    if (std::adjacent_find(names.begin(), names.end()) != names.end()) return refuse("Form field names must be unique");
    fields = OLVA_TRY(collect_form_fields(props, *required));
    // Defaults go in before the check, so a default that breaks its own field's rules refuses the
    // panel. Missing required values are allowed here, because they can still be filled in before
    // submission.
    fill_defaults(*fields, input->values);
    OLVA_TRY(validate_values(*fields, input->values, false));
  }
  // Measured after the defaults were added, so they count towards the limit too.
  std::string values = json::write(json::Value(input->values));
  if (values.size() > kMaxValues) return refuse("App values cannot exceed 16 KiB");

  proto::AppPanel panel;
  panel.id = new_document_id();
  panel.title = std::move(input->title);
  panel.html = std::move(input->html);
  // Left unset without a schema, which record_submission takes to mean that any values are
  // accepted. An empty list is different: it refuses every value.
  if (fields) panel.fields = json::write(*fields);
  panel.values = std::move(values);
  return panel;
}

base::Result<std::optional<std::vector<Field>>> panel_fields(const proto::AppPanel& panel) {
  if (!panel.fields) return std::optional<std::vector<Field>>();
  auto fields = json::read<std::vector<Field>>(*panel.fields);
  if (!fields) return refuse("Invalid app fields: " + fields.error().message);
  return std::optional<std::vector<Field>>(std::move(*fields));
}

base::Result<Recorded> record_submission(proto::AppPanel& panel, std::string_view text) {
  if (text.size() > kMaxSubmission) return refuse("App submission is too large");
  auto submission = json::read<Submission>(text);
  if (!submission) return refuse("Invalid app submission: " + submission.error().message);
  // The id is made anew for each prepared panel, so a submission from an earlier one is caught
  // here.
  if (submission->document != panel.id) return refuse("This app panel has been replaced; use the current panel");
  auto named = [](const std::string& s) { return !s.empty() && s.size() <= kMaxSubmissionName; };
  if (!named(submission->id) || !named(submission->action))
    return refuse("An app submission needs an id and action of at most 128 bytes");
  std::string values = json::write(json::Value(submission->values));
  if (values.size() > kMaxValues) return refuse("App values cannot exceed 16 KiB");
  // Runs before the field checks, so sending the same submission again reports a repeat and adds
  // no event. Values are compared as written text. Only the kept events are searched, so an id
  // that has been dropped counts as new.
  for (const auto& event : panel.events) {
    if (event.id != submission->id) continue;
    if (event.action == submission->action && event.values == values) return Recorded::repeated;
    return refuse("This submission id already belongs to another action");
  }
  if (auto fields = OLVA_TRY(panel_fields(panel))) OLVA_TRY(validate_values(*fields, submission->values, true));
  // Continues from the last event rather than from the number of events, because old ones are
  // dropped below. Numbers keep rising, and the largest value refuses the submission instead of
  // wrapping to zero.
  std::uint64_t sequence = 1;
  if (!panel.events.empty()) {
    if (panel.events.back().sequence == std::numeric_limits<std::uint64_t>::max())
      return refuse("This app panel has reached its event limit");
    sequence = panel.events.back().sequence + 1;
  }
  // Copied here because the event takes over the text on the next line.
  panel.values = values;
  panel.events.push_back(proto::AppPanelEvent{sequence, std::move(submission->id), std::move(submission->action),
                                              std::move(values)});
  // One event is added per call, so dropping the oldest one is enough to hold the limit.
  if (panel.events.size() > kKeptEvents) panel.events.erase(panel.events.begin());
  return Recorded::recorded;
}

base::Result<void> validate_values(const std::vector<Field>& fields, const json::Object& values, bool demand_required) {
  if (fields.empty()) {
    if (!values.empty()) return refuse("Unknown configuration field: " + values.members().front().key);
    return {};
  }
  // Two passes: the first checks each declared field and finds missing ones, the second refuses
  // values that no field declares.
  for (const auto& field : fields) {
    if (const json::Value* value = values.find(field.name)) {
      OLVA_TRY(check_field_value(field, *value));
    } else if (demand_required && field.required) {
      return refuse(field.label + " is required");
    }
  }
  for (const auto& member : values.members())
    if (std::none_of(fields.begin(), fields.end(), [&](const Field& f) { return f.name == member.key; }))
      return refuse("Unknown configuration field: " + member.key);
  return {};
}

base::Result<void> check_field_value(const Field& field, const json::Value& value) {
  auto fail = [&](std::string_view what) { return refuse(field.label + ": " + std::string(what)); };
  bool typed = false;
  double number = 0;
  switch (field.kind) {
    case FieldKind::string: typed = value.is_string(); break;
    case FieldKind::number: typed = value.is_number(); break;
    // Judged by value, so 3.0 passes as an integer and 3.5 does not.
    case FieldKind::integer: typed = value.is_number() && value.get_f64(number) && std::trunc(number) == number; break;
    case FieldKind::boolean: typed = value.is_bool(); break;
  }
  if (!typed) return fail("the value has the wrong type");
  if (!field.options.empty() &&
      std::none_of(field.options.begin(), field.options.end(),
                   [&](const json::Value& option) { return same_json_value(option, value); }))
    return fail("choose one of the available options");
  if (value.is_number() && value.get_f64(number)) {
    if ((field.minimum && *field.minimum > number) || (field.maximum && *field.maximum < number))
      return fail("the value is outside the allowed range");
    if (field.step) {
      // Steps are counted from zero, not from the minimum. The tolerance absorbs rounding: 0.3
      // with step 0.1 divides to 2.9999999999999996, which is close enough to 3, while 0.25 gives
      // 2.5, is 0.5 away and is refused.
      double q = number / *field.step;
      double r = std::round(q);
      if (std::fabs(q - r) > std::max(std::fabs(q), 1.0) * 0.00000001) return fail("the value does not match the required step");
    }
  }
  if (value.is_string()) {
    std::size_t length = code_points(value.as_string());
    if ((field.min_length && length < *field.min_length) || (field.max_length && length > *field.max_length))
      return fail("the text does not match the required length");
    if (field.pattern) {
      // Patterns come from agents: RE2 only, compiled anew for each value.
      RE2::Options options;
      options.set_log_errors(false);
      RE2 compiled(*field.pattern, options);
      // A pattern that does not compile refuses the value with RE2's own message, since it is not
      // tried when the text arrives here any earlier.
      if (!compiled.ok()) return fail(compiled.error());
      // A match anywhere in the text is enough: "[0-9]" accepts "a1". A pattern that is to cover
      // the whole text needs its own anchors.
      if (!RE2::PartialMatch(value.as_string(), compiled)) return fail("the text does not match the required pattern");
    }
  }
  return {};
}

}  // namespace olva::core::app_panel
