/*
 * Turns the JSON of an update into frames and terminal notes by reading a few members by name. A
 * TestUpdateReaders object hands these functions, and a simple paragraph wrapper for Markdown, to
 * set_update_readers. It has to be alive while a test or benchmark rebuilds a transcript.
 */
#pragma once
// For the history tests: a small stand-in for the agent layer's update readers (messages, thoughts,
// tool calls and terminal notes), enough to rebuild transcripts from histories.

#include <string>
#include <vector>

#include "base/json/record.h"
#include "core/conversation/history_reader.h"

namespace olva::core::conversation::testing {

// A missing member and one that is not a string both give an empty text, so callers need no check
// of their own.
inline std::string member_text(const base::json::Value& v, std::string_view key) {
  const auto* m = v.find(key);
  return m && m->is_string() ? m->as_string() : std::string();
}

inline std::vector<Frame> test_update_frames(const base::json::Value& u) {
  namespace frame = protocol::frame;
  const std::string kind = member_text(u, "sessionUpdate");
  const auto* content = u.find("content");
  const std::string text = content ? member_text(*content, "text") : "";
  if (kind == "user_message_chunk") return {frame::User{text, {}, {}, std::nullopt}};
  if (kind == "agent_message_chunk") return {frame::Agent{text, ""}};
  if (kind == "agent_thought_chunk") return {frame::Thought{text}};
  if (kind == "tool_call" || kind == "tool_call_update") {
    frame::Tool t;
    t.id = member_text(u, "toolCallId");
    t.title = member_text(u, "title");
    if (const auto* s = u.find("status"))
      if (auto st = base::json::read<protocol::ToolStatus>(*s)) t.status = *st;
    if (const auto* p = u.find("parent"); p && p->is_string()) t.parent = p->as_string();
    // Presence alone counts, so a "background" of false also marks the call.
    t.background = u.find("background") != nullptr;
    if (const auto* term = u.find("terminal"); term && term->is_string())
      t.content.push_back(protocol::tool_content::Terminal{term->as_string(), "", false, std::nullopt, false, {}});
    return {t};
  }
  // Kinds not handled above produce no frame.
  return {};
}

inline std::vector<TerminalNote> test_terminal_notes(const base::json::Value& u) {
  std::vector<TerminalNote> notes;
  const auto* meta = u.find("_meta");
  if (!meta) return notes;
  if (const auto* out = meta->find("terminal_output"))
    notes.push_back({member_text(*out, "terminal_id"), member_text(*out, "data"), std::nullopt});
  if (const auto* exit = meta->find("terminal_exit")) {
    protocol::TerminalExit e;
    // A null or negative exit code leaves `code` unset, as for a terminal ended by a signal.
    if (const auto* c = exit->find("exit_code"); c && c->is_u64()) e.code = static_cast<std::uint32_t>(c->as_u64());
    if (const auto* s = exit->find("signal"); s && s->is_string()) e.signal = s->as_string();
    notes.push_back({member_text(*exit, "terminal_id"), std::nullopt, e});
  }
  return notes;
}

/// Installs the stand-in readers for the life of the object.
struct TestUpdateReaders {
  TestUpdateReaders() {
    set_update_readers({test_update_frames, test_terminal_notes, [](std::string_view md) { return "<p>" + std::string(md) + "</p>"; }});
  }
  // Installs an empty set, not the one that was there before, so of two overlapping objects the
  // first to end removes the readers for both.
  ~TestUpdateReaders() { set_update_readers({}); }
};

}  // namespace olva::core::conversation::testing
