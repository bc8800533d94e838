#pragma once
// The settings a session offers (its configuration options, or the older lists of modes and
// models), read tolerantly from the agent's answer that opened the session, and the store the
// running session keeps them in.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.h"

namespace olva::core::acp {

/// What a setting is about.
enum class OptionKind { model, thought_level, mode, other };

/// One value a setting can take.
struct OptionChoice {
  std::string value;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> group;
  bool operator==(const OptionChoice&) const = default;
};

/// One setting of the session.
struct SessionOption {
  std::string id;
  std::string name;
  OptionKind kind = OptionKind::other;
  std::string current;
  std::vector<OptionChoice> choices;
  std::optional<std::string> description;
  /// Read from the older `modes` / `models` lists rather than `configOptions`.
  bool legacy = false;
  bool operator==(const SessionOption&) const = default;
};

/// What an answer offers: the configuration options and the legacy ones (mode first, then model).
struct ReadOptions {
  std::vector<SessionOption> config;
  std::vector<SessionOption> legacy;
};

/// Reads `configOptions`, `modes` and `models` from a session answer; what it does not understand
/// gives fewer options or empty fields, never an error.
ReadOptions read_session_options(const base::json::Value& answer);

/// A current value missing from the choices is added as a choice; an empty one takes the first
/// choice's value.
void normalize_option(SessionOption& option);

/// The session's options with an index from option id to kind, under one mutex.
class OptionStore {
 public:
  /// Replaces the contents: every configuration option, then each legacy option whose kind no
  /// configuration option has (the newer form wins). Gives a copy of the new list.
  std::vector<SessionOption> merge(ReadOptions read);
  /// The kind of the option with this id, if the store has one.
  std::optional<OptionKind> kind_of(const std::string& id) const;
  /// Records a new current value of an option; false when it is not there.
  bool set_current(const std::string& id, const std::string& value);
  std::vector<SessionOption> options() const;

 private:
  mutable std::mutex mutex_;
  std::vector<SessionOption> options_;
  std::map<std::string, OptionKind> index_;
};

}  // namespace olva::core::acp
