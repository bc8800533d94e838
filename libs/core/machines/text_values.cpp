/*
 * Turns named JSON values into maps of text and refuses the rest with an error naming the culprit.
 * Both functions take the map by value so that strings can be moved out of it, and walk it in name
 * order. One misfit discards everything gathered so far: callers get a full map or an error.
 */
#include "core/machines/text_values.h"

#include "base/text.h"

namespace olva::core::machines {

base::Result<std::map<std::string, std::string>> secrets_as_text(NamedValues values, const std::filesystem::path& file) {
  std::map<std::string, std::string> out;
  for (auto& [name, value] : values) {
    if (!value.is_string())
      return base::fail(base::ErrorKind::invalid_input,
                        name + " in " + base::valid_utf8(file.string()) + " is not text, which is what a machine mounts");
    out.emplace(name, std::move(value.as_string()));
  }
  return out;
}

base::Result<std::map<std::string, AnswerValue>> answers_from_json(NamedValues values) {
  std::map<std::string, AnswerValue> out;
  for (auto& [name, value] : values) {
    if (value.is_string()) {
      out.emplace(name, std::move(value.as_string()));
      continue;
    }
    if (!value.is_object())
      return base::fail(base::ErrorKind::invalid_input, name + " must be a string, or an object of strings");
    std::map<std::string, std::string> fields;
    // Members in the order they were written: the first misfit as written is the one named.
    for (auto& member : value.as_object()) {
      if (!member.value.is_string())
        return base::fail(base::ErrorKind::invalid_input, name + "." + member.key + " must be a string");
      // Should a key be repeated, the first text stays, as emplace does not overwrite.
      fields.emplace(member.key, std::move(member.value.as_string()));
    }
    out.emplace(name, std::move(fields));
  }
  return out;
}

}  // namespace olva::core::machines
