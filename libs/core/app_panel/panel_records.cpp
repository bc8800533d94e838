/*
 * Turns a flat JSON Schema into form fields, reads stored values and submissions back as JSON, and
 * compares JSON values. The field reader walks the properties one per call, keeping its position
 * and the names already seen, and the collecting function drives it until the end or the first
 * refusal. Refusals carry the invalid_input kind and text meant to be shown, mostly starting with
 * the field's name. The reader holds references to the properties and the required list, so both
 * must outlive it.
 */
#include "core/app_panel/panel_records.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/json/parse.h"

namespace olva::core::app_panel {

namespace {

base::Error refusal(std::string text) { return base::Error(base::ErrorKind::invalid_input, std::move(text)); }

/// Whether `value` is a JSON value of the field's kind.
bool fits_kind(FieldKind kind, const json::Value& value) {
  switch (kind) {
    case FieldKind::string: return value.is_string();
    case FieldKind::number: return value.is_number();
    // An integer is judged by value and not by spelling: 3.0 fits, 3.5 does not. The comparison at
    // the end of the code is stricter and keeps 1 and 1.0 apart.
    case FieldKind::integer: {
      double d = 0;
      return value.is_number() && value.get_f64(d) && std::isfinite(d) && std::trunc(d) == d;
    }
    case FieldKind::boolean: return value.is_bool();
  }
  return false;
}

// Matching is exact; names such as "object", "array" or "null" give none, which the reader turns
// into a refusal.
std::optional<FieldKind> kind_named(std::string_view type) {
  if (type == "string") return FieldKind::string;
  if (type == "number") return FieldKind::number;
  if (type == "integer") return FieldKind::integer;
  if (type == "boolean") return FieldKind::boolean;
  return std::nullopt;
}

bool is_numeric(FieldKind kind) { return kind == FieldKind::number || kind == FieldKind::integer; }

}  // namespace

base::Result<json::Object> parse_app_values(std::string_view text) {
  auto parsed = json::read<json::Object>(text);
  if (!parsed) return std::unexpected(refusal("App values must be a JSON object: " + parsed.error().message));
  return parsed;
}

// Has three outcomes: an error for a refused field, an empty optional at the end, otherwise the
// field. The checks run in a fixed order, so a property with several faults reports just the
// first.
base::Result<std::optional<Field>> FormFieldReader::next_form_field() {
  const auto& members = properties_.members();
  if (at_ >= members.size()) return std::optional<Field>();
  // The position moves on before any check, so a call after a refusal would read the following
  // property.
  const json::Member& member = members[at_++];
  const std::string& name = member.key;
  auto fail = [&](std::string_view what) { return std::unexpected(refusal(name + std::string(what))); };
  // This refusal leaves the name out, since it may be empty or far too long to show. The limit
  // counts bytes, not characters.
  if (name.empty() || name.size() > 128)
    return std::unexpected(refusal("Form field names must contain between 1 and 128 bytes"));
  // The members are walked as a list, so a repeated key would otherwise yield two fields with one
  // name.
  if (std::find(seen_.begin(), seen_.end(), name) != seen_.end()) return fail(": the field was declared twice");
  seen_.push_back(name);

  static const json::Object kNoKeywords;
  // A property that is not an object is read as one without keywords, so {"a": true} ends at the
  // missing type check below. The empty object is static because the reference is used for the
  // rest of the call.
  const json::Object& property = member.value.is_object() ? member.value.as_object() : kNoKeywords;
  // The mere presence of one of these refuses the field, whatever its value, instead of showing a
  // form that silently drops the constraint.
  for (std::string_view keyword :
       {"$ref", "allOf", "anyOf", "oneOf", "not", "exclusiveMinimum", "exclusiveMaximum", "const"})
    if (property.contains(keyword)) return fail(": " + std::string(keyword) + " is not supported by app forms");

  const json::Value* type = property.find("type");
  // A list such as ["string","null"] is not a string and is refused like an unknown type.
  std::optional<FieldKind> kind = type && type->is_string() ? kind_named(type->as_string()) : std::nullopt;
  if (!kind) return fail(": use string, number, integer, or boolean fields");

  Field field;
  field.name = name;
  field.kind = *kind;
  const json::Value* title = property.find("title");
  field.label = title && title->is_string() ? title->as_string() : name;
  const json::Value* description = property.find("description");
  field.description = description && description->is_string() ? description->as_string() : std::string();
  // Entries that are not strings are skipped, and a required name without a matching property has
  // no effect.
  field.required = std::any_of(required_.begin(), required_.end(), [&](const json::Value& r) {
    return r.is_string() && r.as_string() == name;
  });

  if (const json::Value* options = property.find("enum")) {
    if (!options->is_array()) return fail(": enum must be an array");
    const json::Array& values = options->as_array();
    // Emptiness is tested on its own because all_of holds for an empty array. It also lets an
    // empty options list mean "no enum" further down.
    bool fits = !values.empty() && values.size() <= 128 &&
                std::all_of(values.begin(), values.end(), [&](const json::Value& v) { return fits_kind(*kind, v); });
    if (!fits) return fail(": enum must contain 1 to 128 values of the field's type");
    field.options = values;
  }
  // An absent keyword leaves its slot empty, while one that is present but null is refused as not
  // being a number.
  for (auto [keyword, slot] : {std::pair{"minimum", &field.minimum}, std::pair{"maximum", &field.maximum},
                               std::pair{"multipleOf", &field.step}}) {
    const json::Value* given = property.find(keyword);
    if (!given) continue;
    double d = 0;
    if (!given->is_number() || !given->get_f64(d) || !std::isfinite(d))
      return fail(": " + std::string(keyword) + " must be a finite number");
    *slot = d;
  }
  for (auto [keyword, slot] : {std::pair{"minLength", &field.min_length}, std::pair{"maxLength", &field.max_length}}) {
    const json::Value* given = property.find(keyword);
    if (!given) continue;
    std::uint64_t n = 0;
    // Both tests are needed: the first turns away fractions, the second negative numbers.
    if (!given->is_integer() || !given->get_u64(n)) return fail(": " + std::string(keyword) + " must be a non-negative integer");
    *slot = n;
  }
  // Equal bounds pass, so minimum 3 with maximum 3 is accepted; a step of zero is not.
  if ((field.minimum && field.maximum && *field.minimum > *field.maximum) || (field.step && *field.step <= 0) ||
      (field.min_length && field.max_length && *field.max_length < *field.min_length))
    return fail(": the field's bounds are inconsistent");
  if (const json::Value* pattern = property.find("pattern")) {
    if (!pattern->is_string()) return fail(": pattern must be a string");
    // Compiled only to check the syntax, as the field keeps the text. Lookaround and
    // backreferences are refused because RE2 has neither. Logging is off since the error goes back
    // to the caller.
    RE2::Options options;
    options.set_log_errors(false);
    RE2 compiled(pattern->as_string(), options);
    if (!compiled.ok()) return fail(": invalid pattern: " + compiled.error());
    field.pattern = pattern->as_string();
  }
  if (const json::Value* fallback = property.find("default")) field.default_value = *fallback;

  // The control follows the field unless the schema asks for one that fits it.
  const bool has_options = !field.options.empty();
  // Options win over the type, so a boolean with an enum gets radio buttons. Five options still
  // give radio, six give select. A number needs both bounds for a slider; with only a minimum it
  // gets a plain number box.
  if (has_options)
    field.control = field.options.size() <= 5 ? FieldControl::radio : FieldControl::select;
  else if (*kind == FieldKind::boolean)
    field.control = FieldControl::checkbox;
  else if (is_numeric(*kind))
    field.control = field.minimum && field.maximum ? FieldControl::slider : FieldControl::number;
  else
    field.control = FieldControl::text;
  // A value that is not a string is ignored, but a string that does not fit refuses the field.
  // Asking for "number" replaces the slider of a bounded number.
  if (const json::Value* asked = property.find("x-olva-control"); asked && asked->is_string()) {
    const std::string& want = asked->as_string();
    if ((want == "radio" || want == "select") && has_options)
      field.control = want == "radio" ? FieldControl::radio : FieldControl::select;
    else if (want == "textarea" && *kind == FieldKind::string && !has_options)
      field.control = FieldControl::textarea;
    else if (want == "number" && is_numeric(*kind) && !has_options)
      field.control = FieldControl::number;
    else
      return fail(": this x-olva-control does not match the field");
  }
  return std::optional<Field>(std::move(field));
}

base::Result<std::vector<Field>> collect_form_fields(const json::Object& properties, const json::Array& required) {
  FormFieldReader reader(properties, required);
  std::vector<Field> fields;
  for (;;) {
    auto next = reader.next_form_field();
    // The outer result holds a refusal and the inner optional marks the end, so they are tested in
    // this order. A refusal discards the fields gathered so far.
    if (!next) return std::unexpected(std::move(next).error());
    if (!*next) return fields;
    fields.push_back(std::move(**next));
  }
}

json::Array collect_submission_events(const std::vector<core::pane::protocol::AppPanelEvent>& events,
                                      std::uint64_t after) {
  json::Array out;
  for (const auto& event : events) {
    // The bound is exclusive: with after = 2, events 1, 2 and 3 give only 3.
    if (event.sequence <= after) continue;
    auto values = json::parse(event.values);
    // An event whose values do not parse is still listed, so its sequence and action are not lost.
    out.push_back(json::Object{{"sequence", event.sequence},
                               {"id", event.id},
                               {"action", event.action},
                               {"values", values ? std::move(*values) : json::Value(nullptr)}});
  }
  return out;
}

bool same_json_value(const json::Value& a, const json::Value& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_integer() != b.is_integer()) return false;
    if (a.is_integer()) {
      std::int64_t x = 0, y = 0;
      std::uint64_t ux = 0, uy = 0;
      // Signed reading is tried first, and the unsigned one serves values above the signed range.
      // For -1 against 18446744073709551615 neither reading works for both sides, so they differ.
      if (a.get_i64(x) && b.get_i64(y)) return x == y;
      return a.get_u64(ux) && b.get_u64(uy) && ux == uy;
    }
    return a.as_f64() == b.as_f64();
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto &x = a.as_array(), &y = b.as_array();
    // The sizes must be compared first, because this form of std::equal reads as many elements of
    // y as x has.
    return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), same_json_value);
  }
  if (a.is_object()) {
    // Members are matched by key, so order does not matter: {"a":1,"b":2} equals {"b":2,"a":1}.
    const auto &x = a.as_object().members(), &y = b.as_object().members();
    if (x.size() != y.size()) return false;
    for (const auto& member : x) {
      const json::Value* other = b.as_object().find(member.key);
      if (!other || !same_json_value(member.value, *other)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace olva::core::app_panel
