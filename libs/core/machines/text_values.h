#pragma once
// Checks that an object of named values read from outside holds only text: a folder's decrypted
// secrets (text is what a machine mounts) and an app's answers given on standard input (text, or
// an object of texts). Each refuses at the first value, in name order, that does not fit.

#include <filesystem>
#include <map>
#include <string>
#include <variant>

#include "base/json/value.h"
#include "base/result.h"

namespace olva::core::machines {

/// Named values as read, ordered by name byte for byte.
using NamedValues = std::map<std::string, base::json::Value>;

/// Every secret as its text, or "<name> in <file> is not text, which is what a machine mounts".
base::Result<std::map<std::string, std::string>> secrets_as_text(NamedValues values, const std::filesystem::path& file);

/// One answer: a text, or fields of text ordered by field name.
using AnswerValue = std::variant<std::string, std::map<std::string, std::string>>;

/// Every answer, or "<name> must be a string, or an object of strings" / "<name>.<field> must be a
/// string" for the first that does not fit.
base::Result<std::map<std::string, AnswerValue>> answers_from_json(NamedValues values);

}  // namespace olva::core::machines
