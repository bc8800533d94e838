#include "core/acp/reminder_watch.h"

#include <algorithm>
#include <optional>
#include <string>

#include "base/text.h"

namespace olva::core::acp {

namespace fs = std::filesystem;

namespace {

/// The steps both filters share: an error or a dropped-events event is a rescan, a mere access
/// is nothing; otherwise the event's paths to look at.
const std::vector<fs::path>* paths_to_examine(const WatchOutcome& outcome, WatchSignalSender& signals) {
  if (!outcome || outcome->needs_rescan) {
    (void)signals.try_send(WatchSignal{WatchSignal::Rescan{}});
    return nullptr;
  }
  if (outcome->kind == WatchEventKind::access) return nullptr;
  return &outcome->paths;
}

/// Whether `prefix` is `path` or one of its ancestors, name by name.
bool has_prefix(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (auto r = prefix.begin(); r != prefix.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator ends a root with an empty name
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

bool is_notebook_settings(const fs::path& path) {
  std::vector<fs::path> names(path.begin(), path.end());
  return names.size() >= 2 && names[names.size() - 2] == ".olva" && names.back() == "notebook.toml";
}

bool is_ignorable_name(const std::string& name) {
  return name.starts_with('.') || name == "node_modules" || name == "target" || name == "vendor";
}

}  // namespace

void AccountWatchFilter::operator()(const WatchOutcome& outcome) {
  const auto* paths = paths_to_examine(outcome, signals_);
  if (!paths) return;
  for (const auto& path : *paths) {
    if (!path.has_filename()) continue;
    auto name = path.filename().string();
    if (!base::is_valid_utf8(name)) continue;
    if (name == "session.json" || name == "device.key" || name == "current")
      (void)signals_.try_send(WatchSignal{WatchSignal::AccountChanged{}});
  }
}

void NotesWatchFilter::operator()(const WatchOutcome& outcome) {
  const auto* paths = paths_to_examine(outcome, signals_);
  if (!paths) return;
  for (const auto& path : *paths) {
    if (is_notebook_settings(path)) {
      (void)signals_.try_send(WatchSignal{WatchSignal::NotebooksChanged{}});
      continue;
    }
    bool under_root = std::any_of(roots_.begin(), roots_.end(), [&](const fs::path& root) { return has_prefix(path, root); });
    if (!under_root || !path.has_filename()) continue;
    auto name = base::valid_utf8(path.filename().string());
    if (!is_ignorable_name(name) || name == ".olva-files.json")
      (void)signals_.try_send(WatchSignal{WatchSignal::NoteChanged{path}});
  }
}

}  // namespace olva::core::acp
