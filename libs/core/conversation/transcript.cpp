/*
 * Builds a conversation's transcript from single frames, updates it and searches it. push_frame
 * merges a new frame into an earlier one or appends it, and answers the index that changed; tool
 * calls go on through push_tool and merge_tool. The functions that settle calls or feed terminals
 * edit frames in place and answer top-level indices, even where the call they changed is nested in
 * another. Search lowers text and query by the same mapping, takes the first matching text of a
 * frame and cuts an excerpt around the hit.
 */
#include "core/conversation/transcript.h"

#include <utf8proc.h>

#include <algorithm>

#include "base/text.h"

namespace olva::core::conversation {

namespace frame = protocol::frame;
namespace tc = protocol::tool_content;
namespace st = protocol::open_status;

namespace {

// Two messages without an author count as the same author's; one with and one without do not.
// push_frame joins neighbouring user messages by this answer.
bool same_author(const std::optional<protocol::MessageAuthor>& a, const std::optional<protocol::MessageAuthor>& b) {
  if (!a || !b) return !a && !b;
  return a->id == b->id && a->name == b->name && a->picture == b->picture;
}

// A call without a status counts as unfinished.
bool finished(const std::optional<protocol::ToolStatus>& s) {
  return s && (std::holds_alternative<st::Completed>(*s) || std::holds_alternative<st::Failed>(*s));
}

constexpr std::string_view kBackgroundLaunch = "Async agent launched successfully";

// Lays an update over the stored call. An empty or absent field says nothing, so the stored value
// stays, and the subagent and background flags are switched on here but never off.
void merge_tool(frame::Tool& t, frame::Tool u) {
  if (!u.title.empty()) t.title = std::move(u.title);
  if (u.description) t.description = std::move(u.description);
  if (u.subagent) t.subagent = true;
  if (u.kind) t.kind = u.kind;
  // Tested after the subagent flag is merged, so one update can both mark the call as a sub-agent
  // and carry the launch text, which must open its first content item.
  bool launched = false;
  if (t.subagent && !u.content.empty())
    if (const auto* text = std::get_if<tc::Text>(&u.content.front()))
      launched = std::string_view(text->text).starts_with(kBackgroundLaunch);
  if (launched) t.background = true;
  // Worked out before the status is moved away, as the sub-agent branch below still needs it.
  const bool update_finished = finished(u.status);
  if (u.status) t.status = std::move(u.status);
  if (!u.diffs.empty()) t.diffs = std::move(u.diffs);
  if (launched) {
    t.content = {tc::Text{"launched in the background"}};
  } else if (t.subagent && !update_finished) {
    // A running sub-agent's progress never replaces what it showed.
  } else if (!u.content.empty()) {
    // Terminal items are fed by the terminal's own stream, never by the agent's update.
    for (auto& item : u.content) {
      auto* fresh = std::get_if<tc::Terminal>(&item);
      if (!fresh) continue;
      // The update's list replaces the old one whole, so a terminal shown before must first take
      // over its recorded output and exit; otherwise the update would wipe them. A terminal new to
      // the call keeps what the update brought.
      for (const auto& old_item : t.content) {
        const auto* old = std::get_if<tc::Terminal>(&old_item);
        if (!old || old->terminal_id != fresh->terminal_id) continue;
        fresh->output = old->output;
        fresh->truncated = old->truncated;
        fresh->exit = old->exit;
        fresh->links = old->links;
        fresh->ours = old->ours;
        break;
      }
    }
    t.content = std::move(u.content);
  }
  if (!u.locations.empty()) t.locations = std::move(u.locations);
}

// Tries three places in turn: the call stored under the same id, which is merged; the parent it
// names, which gets it as a nested call; and the end of the transcript. Frames before floor are
// not searched, so an id last used there starts a new frame.
std::size_t push_tool(std::vector<Frame>& frames, frame::Tool u, std::size_t floor) {
  const std::size_t n = frames.size();
  // The test comes before the decrement, so the unsigned index cannot wrap: with 5 frames and
  // floor 3 it visits 4 and 3, then stops.
  for (std::size_t i = n; i-- > floor;) {
    if (auto* t = protocol::find_tool_frame(u.id, frames[i])) {
      merge_tool(*t, std::move(u));
      return i;
    }
  }
  if (u.parent) {
    for (std::size_t i = n; i-- > floor;) {
      if (auto* p = protocol::find_tool_frame(*u.parent, frames[i])) {
        p->calls.emplace_back(Frame(std::move(u)));
        return i;
      }
    }
  }
  frames.emplace_back(std::move(u));
  return n;
}

// Compares only the wording and order of the steps, so progress on a step does not make a plan a
// different one.
bool same_steps(const frame::Plan& a, const frame::Plan& b) {
  return std::equal(a.steps.begin(), a.steps.end(), b.steps.begin(), b.steps.end(),
                    [](const auto& x, const auto& y) { return x.content == y.content; });
}

// Visits a call before the calls nested in it, to any depth; frames of other kinds are passed
// over.
template <class F>
void each_tool(Frame& f, F&& fn) {
  auto* tool = std::get_if<frame::Tool>(&f);
  if (!tool) return;
  fn(*tool);
  for (auto& call : tool->calls) each_tool(call, fn);
}

template <class F>
void each_tool(const Frame& f, F&& fn) {
  const auto* tool = std::get_if<frame::Tool>(&f);
  if (!tool) return;
  fn(*tool);
  for (const auto& call : tool->calls) each_tool(static_cast<const Frame&>(call), fn);
}

void push_unique(std::vector<std::size_t>& list, std::size_t i) {
  if (std::find(list.begin(), list.end(), i) == list.end()) list.push_back(i);
}

// A byte that does not decode becomes one replacement character and the scan moves on by one, so
// broken text cannot stall the loop.
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t len = base::utf8_char_at(text, i, cp);
    if (len == 0) {
      cp = 0xFFFD;
      len = 1;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Gives one code point for one, so a position in lowered text is the same position in the
// original; match_excerpt relies on this.
char32_t lower_cp(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
}

// Only the text is lowered here; the query must come in lowered already, or its capitals never
// match.
bool text_matches(const std::string& text, std::string_view query) {
  return lower_text(text).find(query) != std::string::npos;
}

// A tool's title is tried before its nested calls. The pointer leads into the frame and is good
// only while that frame is unchanged.
const std::string* first_match(const Frame& f, std::string_view query) {
  if (const auto* u = std::get_if<frame::User>(&f)) return text_matches(u->text, query) ? &u->text : nullptr;
  if (const auto* a = std::get_if<frame::Agent>(&f)) return text_matches(a->text, query) ? &a->text : nullptr;
  if (const auto* t = std::get_if<frame::Thought>(&f)) return text_matches(t->text, query) ? &t->text : nullptr;
  if (const auto* tool = std::get_if<frame::Tool>(&f)) {
    if (text_matches(tool->title, query)) return &tool->title;
    for (const auto& call : tool->calls)
      if (const auto* found = first_match(call, query)) return found;
  }
  return nullptr;
}

// Collects the texts that first_match looks at, in the same order, but moves them out, so the
// frames are spent afterwards.
void search_texts_of(Frame& f, std::vector<std::string>& out) {
  if (auto* u = std::get_if<frame::User>(&f)) {
    out.push_back(std::move(u->text));
  } else if (auto* a = std::get_if<frame::Agent>(&f)) {
    out.push_back(std::move(a->text));
  } else if (auto* t = std::get_if<frame::Thought>(&f)) {
    out.push_back(std::move(t->text));
  } else if (auto* tool = std::get_if<frame::Tool>(&f)) {
    out.push_back(std::move(tool->title));
    for (auto& call : tool->calls) search_texts_of(call, out);
  }
}

}  // namespace

// floor is the first index that a new frame may merge into, connection cards aside. With 4 frames
// and floor 4, an agent text becomes frame 4 even when frame 3 is agent text too.
std::size_t push_frame(std::vector<Frame>& frames, Frame f, std::size_t floor) {
  const std::size_t n = frames.size();
  if (auto* c = std::get_if<frame::Connection>(&f)) {
    // A connection card is one frame wherever it stands, the floor notwithstanding.
    for (std::size_t i = 0; i < n; ++i) {
      const auto* old = std::get_if<frame::Connection>(&frames[i]);
      if (old && old->record.id == c->record.id) {
        frames[i] = std::move(f);
        return i;
      }
    }
    frames.push_back(std::move(f));
    return n;
  }
  if (n <= floor) {
    frames.push_back(std::move(f));
    return n;
  }
  // The check above ensures that a last frame exists and lies at or past floor.
  Frame& last = frames.back();
  if (auto* a = std::get_if<frame::Agent>(&f)) {
    if (auto* old = std::get_if<frame::Agent>(&last)) {
      // Pieces are joined with nothing between them: "Hel" and "lo" become "Hello".
      old->text += a->text;
      return n - 1;
    }
  } else if (auto* t = std::get_if<frame::Thought>(&f)) {
    if (auto* old = std::get_if<frame::Thought>(&last)) {
      old->text += t->text;
      return n - 1;
    }
  } else if (auto* u = std::get_if<frame::User>(&f)) {
    if (auto* old = std::get_if<frame::User>(&last); old && same_author(old->author, u->author)) {
      old->text += u->text;
      for (auto& name : u->attachments) old->attachments.push_back(std::move(name));
      for (auto& item : u->content) old->content.push_back(std::move(item));
      return n - 1;
    }
  } else if (auto* p = std::get_if<frame::Plan>(&f)) {
    // A plan is replaced where it stands, not only at the end. If the newest plan with this id
    // lies before floor, it is left alone and the new one is appended.
    for (std::size_t i = n; i-- > 0;) {
      const auto* old = std::get_if<frame::Plan>(&frames[i]);
      if (!old || old->plan_id != p->plan_id) continue;
      if (i < floor) break;
      // A dismissed plan stays dismissed while its steps read the same; this must be set before
      // the frame is moved into place.
      if (old->dismissed && same_steps(*old, *p)) p->dismissed = true;
      frames[i] = std::move(f);
      return i;
    }
  } else if (auto* tool = std::get_if<frame::Tool>(&f)) {
    return push_tool(frames, std::move(*tool), floor);
  }
  frames.push_back(std::move(f));
  return n;
}

// Command lists are skipped on both sides, so user, commands, agent equals user, agent. The
// transcripts are the same only if both run out together.
bool same_transcript(const std::vector<Frame>& first, const std::vector<Frame>& second) {
  auto counted = [](const Frame& f) { return !std::holds_alternative<frame::Commands>(f); };
  auto a = first.begin(), b = second.begin();
  for (;;) {
    a = std::find_if(a, first.end(), counted);
    b = std::find_if(b, second.end(), counted);
    if (a == first.end() || b == second.end()) return a == first.end() && b == second.end();
    if (!(*a == *b)) return false;
    ++a;
    ++b;
  }
}

std::vector<std::size_t> apply_terminal_update(std::vector<Frame>& frames, std::string_view terminal_id,
                                               std::optional<std::string> output, bool truncated,
                                               std::optional<protocol::TerminalExit> exit) {
  std::vector<std::size_t> changed;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    auto* tool = std::get_if<frame::Tool>(&frames[i]);
    if (!tool) continue;
    for (auto& item : tool->content) {
      auto* term = std::get_if<tc::Terminal>(&item);
      if (!term || term->terminal_id != terminal_id) continue;
      // Without output the update leaves the recorded text and its truncated flag as they are.
      if (output) {
        term->output = *output;
        term->truncated = truncated;
      }
      term->exit = exit;
      changed.push_back(i);
    }
  }
  return changed;
}

// Gives the status to the calls not yet finished, nested ones included, and answers the top-level
// indices with the ids of the calls. With background_only, calls not marked as background are left
// running.
std::pair<std::vector<std::size_t>, std::vector<std::string>> settle_tool_calls(std::vector<Frame>& frames,
                                                                                bool background_only,
                                                                                const protocol::ToolStatus& status) {
  std::vector<std::size_t> changed;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    each_tool(frames[i], [&](frame::Tool& t) {
      if (finished(t.status) || (background_only && !t.background)) return;
      t.status = status;
      ids.push_back(t.id);
      // Several calls settled within one frame list its index once.
      push_unique(changed, i);
    });
  }
  return {std::move(changed), std::move(ids)};
}

// Pairs a failed call's id with each of its terminals that has no exit yet. Indices past the end
// are skipped, so a list made before the transcript shrank does no harm.
std::vector<std::pair<std::string, std::string>> running_terminals_of_failed_calls(
    const std::vector<Frame>& frames, const std::vector<std::size_t>& indices) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::size_t i : indices) {
    if (i >= frames.size()) continue;
    each_tool(frames[i], [&](const frame::Tool& t) {
      if (!t.status || !std::holds_alternative<st::Failed>(*t.status)) return;
      for (const auto& item : t.content)
        if (const auto* term = std::get_if<tc::Terminal>(&item); term && !term->exit)
          pairs.emplace_back(t.id, term->terminal_id);
    });
  }
  return pairs;
}

// Completes the unfinished background calls, then gives an empty exit record to the terminals
// still without one, in calls of any kind.
std::vector<std::size_t> close_background_work(std::vector<Frame>& frames) {
  auto changed = settle_tool_calls(frames, true, st::Completed{}).first;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    each_tool(frames[i], [&](frame::Tool& t) {
      for (auto& item : t.content)
        if (auto* term = std::get_if<tc::Terminal>(&item); term && !term->exit) {
          term->exit = protocol::TerminalExit{};
          changed.push_back(i);
        }
    });
  }
  // Both steps may have listed the same frame, and unique drops only neighbours, so the list is
  // sorted first.
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  return changed;
}

// Takes the frames by value so that their strings can be moved instead of copied; the caller's own
// frames are untouched if it passes a copy.
void frame_search_texts(std::vector<Frame> frames, std::vector<std::string>& out) {
  for (auto& f : frames) search_texts_of(f, out);
}

// ASCII bytes take a short path without decoding. Bytes that do not decode are copied unchanged,
// so no text is lost.
std::string lower_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      ++i;
      continue;
    }
    char32_t cp = 0;
    std::size_t len = base::utf8_char_at(text, i, cp);
    if (len == 0) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    base::append_utf8(out, lower_cp(cp));
    i += len;
  }
  return out;
}

// Shows up to 48 characters before the hit and, when those are all there, 48 after it. A
// 5-character query found at 60 gives characters 12 to 112; found at 10, it gives 0 to 100. An
// ellipsis marks each side that was cut.
std::string match_excerpt(std::string_view text, std::string_view query) {
  std::vector<char32_t> chars;
  for (char32_t cp : code_points(text)) {
    if (base::is_unicode_space(cp)) {
      // A run of white space, line breaks included, becomes one space, so the excerpt fits on one
      // line.
      if (!chars.empty() && chars.back() == U' ') continue;
      cp = U' ';
    }
    chars.push_back(cp);
  }
  std::vector<char32_t> lowered(chars.size());
  std::transform(chars.begin(), chars.end(), lowered.begin(), lower_cp);
  const auto wanted = code_points(query);
  const auto hit_at = std::search(lowered.begin(), lowered.end(), wanted.begin(), wanted.end());
  // Folding the spaces can hide a match that the raw text had, such as a query with two spaces in
  // a row; the excerpt then starts at the beginning of the text.
  const std::size_t hit = hit_at == lowered.end() ? 0 : static_cast<std::size_t>(hit_at - lowered.begin());
  const std::size_t start = hit > 48 ? hit - 48 : 0;
  const std::size_t end = std::min(chars.size(), start + wanted.size() + 96);
  std::string out;
  if (start > 0) out += "…";
  for (std::size_t i = start; i < end; ++i) base::append_utf8(out, chars[i]);
  if (end < chars.size()) out += "…";
  return out;
}

// Stops at the first matching frame. The query is used as it is, so the caller must pass it
// lowered, unlike with search_transcript.
std::optional<std::string> find_frame_match(const std::vector<Frame>& frames, std::string_view query) {
  for (const auto& f : frames)
    if (const auto* text = first_match(f, query)) return match_excerpt(*text, query);
  return std::nullopt;
}

std::vector<TranscriptHit> search_transcript(const std::vector<Frame>& frames, std::string_view query) {
  const std::string lowered = lower_text(base::trim_unicode_space(query));
  std::vector<TranscriptHit> hits;
  // An empty query would be found in any text, so a blank one is answered with no hits.
  if (lowered.empty()) return hits;
  // A frame gives at most one hit, for its first matching text, even when nested calls match too.
  for (std::size_t i = 0; i < frames.size(); ++i)
    if (const auto* text = first_match(frames[i], lowered)) hits.push_back({match_excerpt(*text, lowered), i});
  return hits;
}

}  // namespace olva::core::conversation
