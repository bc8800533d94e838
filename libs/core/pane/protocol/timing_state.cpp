/*
 * Accounts for a conversation's time, one interval at a time. Closing an interval charges the time
 * since the mark to a label total, a timeline segment and the running tools, judged by the state
 * as it stands at that moment. Code that changes the status, the tools or the turn therefore has
 * to close the interval first, or the elapsed time is charged to the new state. Recording a
 * failure closes the interval before it looks for a segment to attach to, and a report does the
 * same on a copy.
 */
#include "core/pane/protocol/timing_state.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "base/text.h"

namespace olva::core::pane::protocol {

namespace {

constexpr std::string_view kTestsLabel = "Running tests (may include compilation)";
constexpr std::string_view kBuildLabel = "Building / compiling";
constexpr std::string_view kCheckLabel = "Checking code";

/// Words of a command line by POSIX shell quoting (quotes and backslashes); none when a quote is
/// left open or the text ends in a lone backslash.
std::optional<std::vector<std::string>> split_shell_words(std::string_view s) {
  std::vector<std::string> words;
  std::string word;
  // Kept apart from the word's text so that an empty pair of quotes still yields an empty word.
  bool in_word = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(std::move(word)), word.clear(), in_word = false;
      continue;
    }
    if (c == '\\') {
      if (++i >= s.size()) return std::nullopt;
      // Skips the line that sets in_word, so a continuation neither starts nor ends a word.
      if (s[i] == '\n') continue;  // a line continuation joins the lines
      word += s[i];
    } else if (c == '\'') {
      // Backslashes have no meaning inside single quotes, so the next quote ends the stretch.
      std::size_t end = s.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      word.append(s.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i >= s.size()) return std::nullopt;
        char d = s[i];
        if (d == '"') break;
        // Inside double quotes a backslash escapes just these five characters; before any other,
        // as in "a\d", it stays in the word.
        if (d == '\\' && i + 1 < s.size() && std::string_view("$`\"\\\n").find(s[i + 1]) != std::string_view::npos) {
          // An escaped newline vanishes, as it does outside quotes.
          if (s[++i] != '\n') word += s[i];
        } else {
          word += d;
        }
      }
    } else {
      word += c;
    }
    in_word = true;
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

bool any_of_words(std::string_view word, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), word) != set.end();
}

/// The category of a well-known command, or none.
std::optional<std::string> known_command(std::string_view text, const std::vector<std::string>& words,
                                         std::string_view program) {
  std::optional<std::string_view> sub;
  if (words.size() > 1) sub = words[1];
  if (any_of_words(program, {"npm", "pnpm", "yarn", "bun"}) && sub) {
    if (*sub == "run") {
      std::string_view script = words.size() > 2 ? std::string_view(words[2]) : std::string_view();
      if (script == "test") return std::string(kTestsLabel);
      if (script == "build") return std::string(kBuildLabel);
      if (script == "lint" || script == "check") return std::string(kCheckLabel);
      // An unknown script shows the command text as given, cut to 80 scalars, so "npm run dev"
      // stays readable.
      return std::string(base::first_scalars(text, 80));
    }
    if (*sub == "test") return std::string(kTestsLabel);
    if (*sub == "build") return std::string(kBuildLabel);
    if (*sub == "install") return std::string("Installing dependencies");
    // Gives up here, so that the caller falls back to the label by kind.
    return std::nullopt;
  }
  if (program == "cargo" && sub) {
    if (*sub == "test" || *sub == "nextest") return std::string(kTestsLabel);
    if (*sub == "build" || *sub == "rustc") return std::string(kBuildLabel);
    if (*sub == "check" || *sub == "clippy") return std::string(kCheckLabel);
    if (*sub == "fmt") return std::string("Formatting code");
    return std::nullopt;
  }
  // An absent subcommand compares unequal, so plain "go" needs no separate check.
  if (program == "go" && sub == "test") return std::string(kTestsLabel);
  if (program == "nix" && sub == "build") return std::string(kBuildLabel);
  if (program == "pytest") return std::string(kTestsLabel);
  if (any_of_words(program, {"cat", "sed", "head", "tail"})) return std::string("Inspecting files / output");
  if (any_of_words(program, {"rg", "grep", "find"})) return std::string("Searching files");
  if (any_of_words(program, {"curl", "wget"})) return std::string("Network request");
  if (program == "git") return std::string("Git");
  if (any_of_words(program, {"sleep", "wait", "write_stdin", "functions.wait"})) return std::string("Waiting");
  return std::nullopt;
}

/// The label by kind alone: commands and other tools show their text's words.
std::string label_by_kind(std::string_view text, TimingKind kind) {
  // Kinds such as read or search have a fixed label and ignore the text.
  if (kind != TimingKind::commands && kind != TimingKind::other) return std::string(timing_kind_label(kind));
  std::string joined;
  // Runs of whitespace become single spaces, which keeps a multi-line command on one line.
  for (std::string_view word : base::split_ascii_space(text)) {
    if (!joined.empty()) joined += ' ';
    joined.append(word);
  }
  if (joined.empty()) return std::string(timing_kind_label(kind));
  return std::string(base::first_scalars(joined, 80));
}

// Time spent blocked counts towards the total, as approval, but not towards the tools; see
// counts_tools.
bool counts_time(const std::optional<ConversationStatus>& s) {
  return s == ConversationStatus::working || s == ConversationStatus::stopping || s == ConversationStatus::blocked;
}

bool counts_tools(const std::optional<ConversationStatus>& s) {
  return s == ConversationStatus::working || s == ConversationStatus::stopping;
}

}  // namespace

TimingKind timing_kind(ToolKind kind) {
  switch (kind) {
    case ToolKind::execute: return TimingKind::commands;
    case ToolKind::read: return TimingKind::read;
    case ToolKind::edit: return TimingKind::edit;
    case ToolKind::search: return TimingKind::search;
    case ToolKind::fetch: return TimingKind::fetch;
    default: return TimingKind::other;
  }
}

TimingKind timing_kind(ToolCallKind kind) {
  switch (kind) {
    case ToolCallKind::execute: return TimingKind::commands;
    case ToolCallKind::read: return TimingKind::read;
    case ToolCallKind::edit: return TimingKind::edit;
    case ToolCallKind::search: return TimingKind::search;
    case ToolCallKind::fetch: return TimingKind::fetch;
    default: return TimingKind::other;
  }
}

std::string_view timing_kind_label(TimingKind kind) {
  // Indexed by the enum's value, so the order and number of entries must follow TimingKind.
  static constexpr std::array<std::string_view, 9> labels = {
      "Waiting for agent", "Waiting for approval", "Commands", "Reading files", "Editing files",
      "Search",            "Fetching",             "Other tools", "Parallel tools"};
  return labels[static_cast<std::size_t>(kind)];
}

std::string classify_command_activity(std::string_view text, TimingKind kind) {
  auto split = split_shell_words(text);
  // Text with an open quote, or with no words, cannot be classified as a command but still gets a
  // label.
  if (!split || split->empty()) return label_by_kind(text, kind);
  std::vector<std::string> words = std::move(*split);
  // One leading "time" is dropped so that the timed program is classified; "time" by itself leaves
  // no words.
  if (words.front() == "time") words.erase(words.begin());
  if (words.empty()) return label_by_kind(text, kind);
  // A view into the first word, so words must not change from here on.
  std::string_view program = words.front();
  // Reduces a path to its last part: "/usr/bin/git" becomes "git".
  if (std::size_t slash = program.rfind('/'); slash != std::string_view::npos) program.remove_prefix(slash + 1);
  // Unwraps a shell call such as bash -lc "cargo test" and classifies the inner text. This comes
  // before the operator check, so operators inside the script are judged in the nested call. The
  // inner text is shorter than the whole, so the recursion ends.
  if (any_of_words(program, {"bash", "zsh", "sh"}) && words.size() > 2 && (words[1] == "-lc" || words[1] == "-c"))
    return classify_command_activity(words[2], kind);
  // Runs before the known commands; otherwise "cargo test && git push" would be labelled by its
  // first program alone. The splitter gives operators no special treatment, so they are recognised
  // as separate words or as a trailing semicolon.
  for (const std::string& w : words)
    if (any_of_words(w, {";", "|", "&&", "||"}) || w.ends_with(';')) return "Shell script / multiple commands";
  if (auto known = known_command(text, words, program)) return std::move(*known);
  return label_by_kind(text, kind);
}

std::string tool_failure_message(std::string_view label, std::string_view tool_call_id,
                                 std::optional<std::string_view> details) {
  std::string text = std::string(label) + " (" + std::string(tool_call_id) + ")";
  // Presence decides, not content: empty details still replace the default sentence.
  if (details) return text + "\n" + std::string(*details);
  return text + ": tool reported failure without error details.";
}

void close_interval(TimingState& st, std::uint64_t now_ms) {
  // The first call has no start to measure from, so it sets the mark and charges nothing.
  if (!st.mark) {
    st.mark = now_ms;
    return;
  }
  const std::uint64_t old = *st.mark;
  // If the clock steps back, the mark stays where it was, so no time is negative or counted twice.
  const std::uint64_t next = std::max(old, now_ms);
  if (counts_time(st.status) && now_ms > old) {
    const std::uint64_t d = now_ms - old;
    TimingKind kind;
    std::string label;
    // Blocked wins over any active tools, so their time is shown as approval.
    if (st.status == ConversationStatus::blocked) {
      kind = TimingKind::approval;
    } else if (st.active_tools.empty()) {
      kind = TimingKind::response;
    } else if (st.active_tools.size() == 1) {
      kind = st.active_tools.begin()->second.kind;
    } else {
      kind = TimingKind::parallel;
    }
    if (kind == TimingKind::response) {
      label = st.agent_label.value_or(std::string(timing_kind_label(kind)));
    } else if (kind == TimingKind::approval || kind == TimingKind::parallel) {
      label = timing_kind_label(kind);
    } else {
      const auto& [id, tool] = *st.active_tools.begin();
      // A lone tool that is still pending gets the waiting label but keeps its own kind.
      label = st.pending_tools.contains(id) ? "Waiting for tool to start" : classify_command_activity(tool.label, kind);
    }
    // Must come before the segment is pushed, which moves the label away.
    st.label_totals[label] += d;

    std::vector<std::string> tools, ids;
    // Both lists are filled in the same order, so equal positions belong to the same tool.
    for (const auto& [id, tool] : st.active_tools) ids.push_back(id), tools.push_back(tool.label);
    TimingSegment* last = st.segments.empty() ? nullptr : &st.segments.back();
    // Extends the last segment when nothing has changed and it ends exactly at the old mark.
    // Closings at 100, 150 and 200 thus give one segment of 100 ms. An idle gap breaks the chain,
    // and so does a recorded failure, which keeps later time out of the failed stretch.
    if (last && last->kind == kind && last->label == label && last->failures.empty() && last->tools == tools &&
        last->tool_ids == ids && last->started_at_ms + last->elapsed_ms == old) {
      last->elapsed_ms += d;
    } else {
      // The offset is the active time before this interval, so it skips idle time; active_ms may
      // grow only afterwards.
      st.segments.push_back({old, st.active_ms, d, kind, std::move(label), std::move(tools), std::move(ids), {}});
    }
    st.active_ms += d;
  }
  if (counts_tools(st.status))
    for (const auto& [id, tool] : st.active_tools) {
      // The turn is part of the key, so an id used again in a later turn gets its own total. Tools
      // running side by side are each charged the full interval.
      ToolTotal& total = st.tool_totals[{st.turn, id}];
      total.label = tool.label;
      total.elapsed_ms += next - old;
    }
  st.mark = next;
}

void record_failure(TimingState& st, std::optional<std::string_view> tool_call_id, std::string message,
                    std::uint64_t now_ms) {
  close_interval(st, now_ms);
  // Limits the search to the current turn's segments; the clamp covers a start index past the end.
  const std::size_t first = std::min(st.turn_start, st.segments.size());
  TimingSegment* target = nullptr;
  for (std::size_t i = st.segments.size(); i-- > first;) {
    const auto& ids = st.segments[i].tool_ids;
    // The newest match wins. Without a tool id, that is simply the turn's last segment.
    if (!tool_call_id || std::find(ids.begin(), ids.end(), *tool_call_id) != ids.end()) {
      target = &st.segments[i];
      break;
    }
  }
  if (target) {
    // The same message is kept once per segment, so repeated reports do not pile up.
    if (std::find(target->failures.begin(), target->failures.end(), message) == target->failures.end())
      target->failures.push_back(std::move(message));
    return;
  }
  // With no segment to attach to, the failure gets a zero-length one of its own. It adds nothing
  // to the label totals or the active time.
  TimingSegment marker{now_ms, st.active_ms, 0, TimingKind::other, "Failed attempt", {}, {}, {std::move(message)}};
  if (tool_call_id) marker.tool_ids.emplace_back(*tool_call_id);
  st.segments.push_back(std::move(marker));
}

TimingReport build_timing_report(const TimingState& state, std::uint64_t now_ms) {
  // Working on a copy lets a report include the open interval without moving the live mark, and
  // lets the strings below be moved out.
  TimingState copy = state;
  close_interval(copy, now_ms);
  std::vector<std::pair<std::string, std::uint64_t>> tools;
  for (auto& [key, total] : copy.tool_totals) tools.emplace_back(std::move(total.label), total.elapsed_ms);
  std::vector<std::string> active;
  for (auto& [id, tool] : copy.active_tools) active.push_back(std::move(tool.label));
  return make_timing_report(copy.label_totals, tools, std::move(active), std::move(copy.segments));
}

std::uint64_t timing_clock_ms() {
  auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // A system clock set before the epoch gives 0 instead of wrapping to a huge unsigned value.
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(since.count());
}

}  // namespace olva::core::pane::protocol
