/*
 * Derives short answers and display texts from protocol records and plain strings. The functions
 * keep no state and change nothing of the caller's: each reads its arguments and returns a new
 * value, so they can be called in any order. Where there is nothing to say, the result is an empty
 * optional or an empty list, not an error.
 */
#include "core/conversation/host_texts.h"

#include "base/text.h"

namespace olva::core::conversation {

namespace {

// Folds only A to Z, by adding 32, and compares all other bytes as they are, so "É" and "é" differ
// in UTF-8. Equal sizes are required first, which also keeps `b[i]` in range.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Trims the prompt, requires a slash, then splits the rest at Unicode spaces and compares only the
// first word. Spaces after the slash are skipped by the split, so "/  compact" matches "compact",
// while "/compactor" does not.
bool is_agent_slash_command(std::string_view prompt, const std::vector<protocol::Command>& commands) {
  prompt = base::trim_unicode_space(prompt);
  if (prompt.empty() || prompt.front() != '/') return false;
  const auto words = base::split_unicode_space(prompt.substr(1));
  // A lone "/" leaves no words, and `front()` below needs one.
  if (words.empty()) return false;
  for (const auto& c : commands) {
    std::string_view name = c.name;
    // Drops one slash from the view only, so commands listed as "compact" and "/compact" compare
    // alike and the record is untouched.
    if (name.starts_with('/')) name.remove_prefix(1);
    if (ascii_iequal(name, words.front())) return true;
  }
  return false;
}

protocol::SessionOption folder_session_option(std::string_view path) {
  protocol::SessionOption o;
  o.id = "olva:folder";
  o.name = "Folder";
  o.kind = protocol::SessionOptionKind::folder;
  o.current = std::string(path);
  // `current` keeps the path as given; only the label is trimmed. "/home/ann/proj/" becomes
  // "/home/ann/proj", the last separator is at 9 and the label is "proj". Both kinds of slash
  // count on every platform, so "C:\src\app\" gives "app".
  std::string_view rest = path;
  while (!rest.empty() && (rest.back() == '/' || rest.back() == '\\')) rest.remove_suffix(1);
  const auto cut = rest.find_last_of("/\\");
  const std::string_view last = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
  // A path of nothing but separators, or an empty one, has no last component and is shown as "/".
  o.label = last.empty() ? "/" : std::string(last);
  o.opens = "open_folder";
  return o;
}

std::optional<std::string> option_value_of_kind(const std::vector<protocol::SessionOption>& options,
                                                protocol::SessionOptionKind kind) {
  for (const auto& o : options)
    if (o.kind == kind) return o.current;
  return std::nullopt;
}

std::vector<std::pair<protocol::SessionOptionKind, std::string>> option_value_pairs(
    const std::vector<protocol::SessionOption>& options,
    std::optional<std::pair<protocol::SessionOptionKind, std::string>> extra) {
  std::vector<std::pair<protocol::SessionOptionKind, std::string>> pairs;
  for (const auto& o : options) pairs.emplace_back(o.kind, o.current);
  // The extra pair is appended even when its kind is already in the list, so a kind can occur
  // twice.
  if (extra) pairs.push_back(std::move(*extra));
  return pairs;
}

std::string machine_label(const std::optional<std::optional<std::string>>& target_label) {
  // The outer optional is empty without a target, the inner one when the target has no label. The
  // order matters: the inner may be read only once the outer is known to hold something.
  if (!target_label || !*target_label) return "this machine";
  return **target_label;
}

std::optional<std::string> api_key_choice_label(const std::optional<std::string>& program) {
  // The comparison is exact, so "Claude" or "claude-code" gets no label.
  if (program && (*program == "claude" || *program == "codex")) return "Use API key";
  return std::nullopt;
}

// Key and review steps carry their own field names. A browser step asks for a single "Code", and
// only when `paste` is set; every other step asks for nothing.
std::vector<std::string> step_requested_fields(const protocol::OfferStep& step) {
  if (const auto* k = std::get_if<protocol::offer_step::Key>(&step)) return k->fields;
  if (const auto* r = std::get_if<protocol::offer_step::Review>(&step)) return r->fields;
  if (const auto* b = std::get_if<protocol::offer_step::Browser>(&step); b && b->paste) return {"Code"};
  return {};
}

protocol::OfferStep key_step(std::string field, std::optional<std::string> page) {
  return protocol::offer_step::Key{std::move(page), {std::move(field)}};
}

std::string integration_run_hint(std::string_view id, const std::optional<std::string>& local_program,
                                 const std::vector<std::string>& environment, bool pick_account) {
  // This case comes first and ignores the id, the environment and `pick_account`: these programs
  // are started directly.
  if (local_program && (*local_program == "claude" || *local_program == "codex"))
    return "Run `" + *local_program + "` on this machine to use it.";
  const std::string option = pick_account ? " --account ACCOUNT" : "";
  const std::string phrase = pick_account ? " as that account" : "";
  std::string hint = "`olva integrations run " + std::string(id) + option + " -- COMMAND` runs COMMAND" + phrase;
  if (environment.empty()) return hint + " with its credentials in the environment.";
  hint += " with ";
  // Every name after the first gets " and " before it, so A, B, C reads "A and B and C".
  for (std::size_t i = 0; i < environment.size(); ++i) hint += (i ? " and " : "") + environment[i];
  return hint + " set.";
}

std::optional<std::string> chosen_permission_line(const std::map<std::string, std::string>& chosen,
                                                  std::string_view permission_id, std::string_view label,
                                                  const std::vector<std::pair<std::string, std::string>>& choices) {
  const auto it = chosen.find(std::string(permission_id));
  // "off" is settled before the choices are searched, so it yields no line even when the list has
  // a label for it.
  if (it == chosen.end() || it->second == "off") return std::nullopt;
  for (const auto& [choice_id, choice_label] : choices)
    if (choice_id == it->second) return std::string(label) + ": " + choice_label;
  return std::nullopt;
}

std::vector<protocol::BackgroundJob> jobs_without_tool_call(const std::vector<protocol::BackgroundJob>& jobs) {
  std::vector<protocol::BackgroundJob> out;
  for (const auto& j : jobs)
    if (j.tool_call_id.empty()) out.push_back(j);
  return out;
}

}  // namespace olva::core::conversation
