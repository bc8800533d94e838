#pragma once
// The records that cross an app panel's borders: what an agent gives to show a panel (`Input`), one
// field of a form made from a flat JSON Schema (`Field`), one action the page sends back
// (`Submission`), and a recorded submission as an agent reads it back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"
#include "base/result.h"
#include "core/pane/protocol/records.h"

namespace olva::core::app_panel {

namespace json = base::json;

/// What an agent gives to show a panel.
struct Input {
  std::string title;
  std::string html;
  std::optional<json::Object> schema;  // null is the same as absent
  json::Object values;
};
OLVA_JSON_RECORD_STYLED(Input, json::record_style("Input").deny_unknown(), title, (html, json::defaulted),
                        (schema, json::defaulted), (values, json::defaulted))

/// One action the panel's page sends back.
struct Submission {
  std::string document;
  std::string id;
  std::string action;
  json::Object values;
};
OLVA_JSON_RECORD_STYLED(Submission, json::record_style("Submission").deny_unknown(), document, id, action, values)

/// The value type of a form field.
enum class FieldKind : std::uint8_t { string, number, integer, boolean };
OLVA_JSON_ENUM(FieldKind, "string", "number", "integer", "boolean")

/// The control a form field is shown with.
enum class FieldControl : std::uint8_t { text, textarea, number, slider, checkbox, radio, select };
OLVA_JSON_ENUM(FieldControl, "text", "textarea", "number", "slider", "checkbox", "radio", "select")

/// One field of a generated form; every member is written, absent ones as null.
struct Field {
  std::string name;
  std::string label;
  std::string description;
  FieldKind kind = FieldKind::string;
  FieldControl control = FieldControl::text;
  bool required = false;
  std::vector<json::Value> options;
  std::optional<double> minimum;
  std::optional<double> maximum;
  std::optional<double> step;
  std::optional<std::uint64_t> min_length;
  std::optional<std::uint64_t> max_length;
  std::optional<std::string> pattern;
  json::Value default_value;
};
OLVA_JSON_RECORD(Field, name, label, description, kind, control, required, options, minimum, maximum, step,
                 min_length, max_length, pattern, (default_value, json::rename("default") | json::defaulted))

/// A panel's values text read back as one object; failures say "App values must be a JSON object: ".
base::Result<json::Object> parse_app_values(std::string_view text);

/// The next field of a form schema: `properties` in written order, `required` as the schema has it.
/// Gives the field, the refusal, or none at the end.
class FormFieldReader {
 public:
  FormFieldReader(const json::Object& properties, const json::Array& required)
      : properties_(properties), required_(required) {}
  base::Result<std::optional<Field>> next_form_field();

 private:
  const json::Object& properties_;
  const json::Array& required_;
  std::size_t at_ = 0;
  std::vector<std::string> seen_;
};

/// Every field of a form schema in order, or the first refusal.
base::Result<std::vector<Field>> collect_form_fields(const json::Object& properties, const json::Array& required);

/// The recorded submissions after `after`, as agents read them: {sequence, id, action, values}, the
/// values parsed back (null when the stored text does not parse).
json::Array collect_submission_events(const std::vector<core::pane::protocol::AppPanelEvent>& events,
                                      std::uint64_t after);

/// Whether two JSON values are the same value, numbers alike only when both are integers or both
/// are not (1 is not 1.0).
bool same_json_value(const json::Value& a, const json::Value& b);

}  // namespace olva::core::app_panel
