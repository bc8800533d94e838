#pragma once
// Everything that enters an app panel is checked here: the input an agent gives to show a panel and
// each submission its page sends back. The first failing check gives the answer; nothing changes on
// a failure. Sizes are tested on the raw text before it is read.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/app_panel/panel_records.h"
#include "core/pane/protocol/records.h"

namespace olva::core::app_panel {

inline constexpr std::size_t kMaxPanelInput = 256 * 1024;
inline constexpr std::size_t kMaxTitle = 200;
inline constexpr std::size_t kMaxFormFields = 64;
inline constexpr std::size_t kMaxValues = 16 * 1024;
inline constexpr std::size_t kMaxSubmission = 16 * 1024 + 1024;
inline constexpr std::size_t kMaxSubmissionName = 128;
/// Recorded submissions a panel keeps; the oldest is dropped past it.
inline constexpr std::size_t kKeptEvents = 16;

/// 32 lowercase hexadecimal digits from 16 bytes of the system's random source.
std::string new_document_id();

/// A new panel from an input text: a new document id, the form's fields when there is a schema,
/// and the values with the form's defaults filled in.
base::Result<core::pane::protocol::AppPanel> prepare_app_panel(std::string_view input);

/// What a submission did to a panel.
enum class Recorded { recorded, repeated };

/// Applies one submission text to `panel`: a new event (and the panel's values replaced), or
/// `repeated` when the same submission is already recorded.
base::Result<Recorded> record_submission(core::pane::protocol::AppPanel& panel, std::string_view submission);

/// The panel's form fields, none when it has no form.
base::Result<std::optional<std::vector<Field>>> panel_fields(const core::pane::protocol::AppPanel& panel);

/// Checks values against the fields in order; `demand_required` asks every required field.
base::Result<void> validate_values(const std::vector<Field>& fields, const json::Object& values, bool demand_required);

/// Checks one value against its field; the refusal begins with the field's label.
base::Result<void> check_field_value(const Field& field, const json::Value& value);

}  // namespace olva::core::app_panel
