#include "core/acp/session_options.h"

#include <algorithm>

namespace olva::core::acp {

namespace json = base::json;

namespace {

std::string text_of(const json::Value& object, std::string_view key) {
  const auto* v = object.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

std::optional<std::string> nonempty_text(const json::Value& object, std::string_view key) {
  auto t = text_of(object, key);
  if (t.empty()) return std::nullopt;
  return t;
}

OptionChoice read_choice(const json::Value& entry, std::optional<std::string> group) {
  OptionChoice c;
  c.value = text_of(entry, "value");
  c.name = nonempty_text(entry, "name").value_or(c.value);
  c.description = nonempty_text(entry, "description");
  c.group = std::move(group);
  return c;
}

std::optional<SessionOption> read_config_option(const json::Value& entry) {
  SessionOption o;
  o.id = text_of(entry, "id");
  if (o.id.empty() || text_of(entry, "type") != "select") return std::nullopt;
  o.name = nonempty_text(entry, "name").value_or(o.id);
  std::string lower = o.name;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (lower == "agent") o.name = "Custom agent";
  o.description = nonempty_text(entry, "description");
  auto category = text_of(entry, "category");
  o.kind = category == "model"           ? OptionKind::model
           : category == "thought_level" ? OptionKind::thought_level
           : category == "mode"          ? OptionKind::mode
                                         : OptionKind::other;
  o.current = text_of(entry, "currentValue");
  if (const auto* options = entry.find("options"); options && options->is_array()) {
    for (const auto& item : options->as_array()) {
      if (const auto* inner = item.find("options"); inner && inner->is_array()) {
        auto label = nonempty_text(item, "name");
        if (!label) label = nonempty_text(item, "group");
        for (const auto& member : inner->as_array()) o.choices.push_back(read_choice(member, label));
      } else {
        o.choices.push_back(read_choice(item, std::nullopt));
      }
    }
  }
  normalize_option(o);
  return o;
}

std::optional<SessionOption> read_legacy(const json::Value& answer, std::string_view key, std::string id,
                                         std::string name, OptionKind kind, std::string_view current_key,
                                         std::string_view list_key, std::string_view value_key) {
  const auto* object = answer.find(key);
  if (!object || !object->is_object()) return std::nullopt;
  SessionOption o;
  o.id = std::move(id);
  o.name = std::move(name);
  o.kind = kind;
  o.legacy = true;
  o.current = text_of(*object, current_key);
  if (const auto* list = object->find(list_key); list && list->is_array()) {
    for (const auto& item : list->as_array()) {
      OptionChoice c;
      c.value = text_of(item, value_key);
      c.name = text_of(item, "name");
      c.description = nonempty_text(item, "description");
      o.choices.push_back(std::move(c));
    }
  }
  normalize_option(o);
  return o;
}

}  // namespace

void normalize_option(SessionOption& option) {
  if (option.current.empty()) {
    if (!option.choices.empty()) option.current = option.choices.front().value;
    return;
  }
  bool known = std::any_of(option.choices.begin(), option.choices.end(),
                           [&](const OptionChoice& c) { return c.value == option.current; });
  if (!known) option.choices.push_back(OptionChoice{option.current, option.current, std::nullopt, std::nullopt});
}

ReadOptions read_session_options(const json::Value& answer) {
  ReadOptions out;
  if (!answer.is_object()) return out;
  if (const auto* config = answer.find("configOptions"); config && config->is_array())
    for (const auto& entry : config->as_array())
      if (auto o = read_config_option(entry)) out.config.push_back(std::move(*o));
  if (auto mode = read_legacy(answer, "modes", "mode", "Mode", OptionKind::mode, "currentModeId", "availableModes", "id"))
    out.legacy.push_back(std::move(*mode));
  if (auto model = read_legacy(answer, "models", "model", "Model", OptionKind::model, "currentModelId",
                               "availableModels", "modelId"))
    out.legacy.push_back(std::move(*model));
  return out;
}

std::vector<SessionOption> OptionStore::merge(ReadOptions read) {
  std::vector<SessionOption> merged = std::move(read.config);
  for (auto& legacy : read.legacy) {
    bool covered = std::any_of(merged.begin(), merged.end(), [&](const SessionOption& o) { return !o.legacy && o.kind == legacy.kind; });
    if (!covered) merged.push_back(std::move(legacy));
  }
  std::lock_guard lock(mutex_);
  options_ = merged;
  index_.clear();
  for (const auto& o : options_) index_.emplace(o.id, o.kind);
  return merged;
}

std::optional<OptionKind> OptionStore::kind_of(const std::string& id) const {
  std::lock_guard lock(mutex_);
  if (auto it = index_.find(id); it != index_.end()) return it->second;
  return std::nullopt;
}

bool OptionStore::set_current(const std::string& id, const std::string& value) {
  std::lock_guard lock(mutex_);
  for (auto& o : options_) {
    if (o.id != id) continue;
    o.current = value;
    normalize_option(o);
    return true;
  }
  return false;
}

std::vector<SessionOption> OptionStore::options() const {
  std::lock_guard lock(mutex_);
  return options_;
}

}  // namespace olva::core::acp
