/*
 * Replays a saved history into settings and transcript frames, and writes forks of it. Text and
 * descriptors both go through read_lines, which feeds one line at a time into a TranscriptReader
 * and then lets rewrite_markdown_entries finish the frames. What an update means is asked of the
 * functions held in readers_slot, so set_update_readers has to run before the first reading.
 * write_fork_history uses the same replay to find the tool calls a source left open.
 */
#include "core/conversation/history_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "base/json/parse.h"
#include "base/log/log.h"
#include "base/text.h"
#include "core/common/history_entry.h"
#include "core/conversation/history_recorder.h"
#include "core/conversation/host_updates.h"

namespace olva::core::conversation {

namespace frame = protocol::frame;

namespace {

constexpr const char* kTarget = "olva_core::conversation::history";

// Built on first use, so it does not depend on the order in which static objects start. Nothing
// here locks it, so it must not be replaced while a reading runs.
UpdateReaders& readers_slot() {
  static UpdateReaders readers;
  return readers;
}

bool prompt_mark(const json::Value& update) {
  const json::Value* meta = update.find("_meta");
  const json::Value* olva = meta ? meta->find("olva") : nullptr;
  const json::Value* prompt = olva ? olva->find("prompt") : nullptr;
  return prompt && prompt->is_bool() && prompt->as_bool();
}

// The view points into v and must not outlive it. A missing member and one of another type both
// give an empty view, which matches none of the names compared below.
std::string_view text_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_string() ? std::string_view(m->as_string()) : std::string_view();
}

Result<ConversationTranscript> read_lines(HistoryLines& lines) {
  TranscriptReader reader;
  std::string line;
  std::size_t number = 0;
  while (OLVA_TRY(lines.next(line))) {
    // Counted before the check, so the number in the warning is the line's place in the file.
    ++number;
    if (!base::is_valid_utf8(line)) {
      // One damaged line costs that line, never the conversation.
      OLVA_WARN(kTarget, "skipped a history line that is not UTF-8", {"line", std::to_string(number)});
      continue;
    }
    feed_history_line(reader, line);
  }
  return rewrite_markdown_entries(std::move(reader), true);
}

}  // namespace

void set_update_readers(UpdateReaders readers) { readers_slot() = std::move(readers); }
const UpdateReaders& update_readers() { return readers_slot(); }

void feed_history_line(TranscriptReader& reader, std::string_view line) {
  // Takes a line with or without its line feed, so both raw recorded lines and those from
  // HistoryLines fit.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!base::is_valid_utf8(line)) return;
  auto parsed = json::parse(line);
  if (!parsed || !parsed->is_object()) return;
  const json::Value& v = *parsed;
  const std::string_view type = text_member(v, "type");
  // A meta replaces the earlier settings as a whole and is not merged with them. The frames so far
  // fall below start, and a turn still marked as running is forgotten.
  if (type == "session_meta") {
    reader.meta = read_session_meta(v);
    reader.start = reader.frames.size();
    reader.working = false;
    return;
  }
  if (type != "session_event") return;
  const auto at = common::entry_time_ms(v);
  const json::Value* event = v.find("event");
  if (!event || !event->is_object() || text_member(*event, "source") != "acp") return;
  const json::Value* inner = event->find("event");
  const json::Value* update = inner && inner->is_object() ? inner->find("update") : nullptr;
  if (!update) return;
  if (text_member(*update, "sessionUpdate") == "olva:timing_status") {
    const std::string_view status = text_member(*update, "status");
    if (status == "Working") {
      reader.working = true;
    } else if (status == "Idle" || status == "Ended") {
      const json::Value* outcome = update->find("outcome");
      // A Timestamp needs an Idle status, a readable time, and either a running turn or an
      // outcome. A bare second Idle therefore adds nothing, while "Ended" just clears the flag. An
      // outcome that does not read counts as ended.
      if ((reader.working || outcome) && status == "Idle" && at) {
        auto read = outcome ? json::read<protocol::TurnOutcome>(*outcome) : Result<protocol::TurnOutcome>();
        const auto o = outcome && read ? *read : protocol::TurnOutcome::ended;
        reader.frames.push_back(frame::Timestamp{*at, o});
      }
      reader.working = false;
    }
  }
  const auto& readers = update_readers();
  if (readers.update_frames) {
    // A marked prompt is appended as a frame of its own, so two prompts in a row stay two User
    // frames. Other frames go through push_frame, which is given start as its boundary.
    const bool own_prompt = prompt_mark(*update);
    for (auto& f : readers.update_frames(*update)) {
      if (own_prompt) {
        reader.frames.push_back(std::move(f));
      } else {
        push_frame(reader.frames, std::move(f), reader.start);
      }
    }
  }
  // Runs after the frames are in, so output reported in the same update that opens a tool call
  // finds its terminal already there.
  if (readers.terminal_notes)
    for (auto& note : readers.terminal_notes(*update))
      apply_terminal_update(reader.frames, note.terminal_id, std::move(note.output), false, std::move(note.exit));
}

ConversationTranscript rewrite_markdown_entries(TranscriptReader reader, bool render) {
  // The frames below start are moved out, closed as a group and moved back into the same places,
  // so later work keeps its running state.
  const std::size_t start = std::min(reader.start, reader.frames.size());
  std::vector<Frame> settled(std::make_move_iterator(reader.frames.begin()),
                             std::make_move_iterator(reader.frames.begin() + static_cast<std::ptrdiff_t>(start)));
  close_background_work(settled);
  std::move(settled.begin(), settled.end(), reader.frames.begin());
  const auto& to_html = update_readers().markdown_to_html;
  if (render && to_html)
    for (auto& f : reader.frames)
      if (auto* a = std::get_if<frame::Agent>(&f)) a->html = to_html(a->text);
  return {std::move(reader.meta), std::move(reader.frames)};
}

Result<ConversationTranscript> read_history_text(std::string_view text) {
  HistoryLines lines(text);
  return read_lines(lines);
}

Result<ConversationTranscript> read_history_file(int fd) {
  HistoryLines lines(fd, 64 * 1024);
  return read_lines(lines);
}

Result<ConversationTranscript> open_named_jsonl(const std::filesystem::path& folder, std::string_view name) {
  const auto path = named_jsonl_path(folder, name);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::os_error("Could not open " + path.string()));
  auto r = read_history_file(fd);
  ::close(fd);
  return r;
}

Result<void> write_fork_history(const std::filesystem::path& folder, std::string_view source_id,
                                std::string_view new_id, std::string_view new_acp_session_id,
                                std::string_view source_text) {
  // The source is replayed before a file is created, so a failed reading leaves nothing behind.
  auto source = OLVA_TRY(read_history_text(source_text));
  const auto final_path = named_jsonl_path(folder, new_id);
  auto temp = final_path;
  temp.replace_extension("forking");
  // O_EXCL refuses a side file that is already there, O_NOFOLLOW a symbolic link in its place, and
  // 0600 keeps the copy to its owner.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(base::os_error("Could not create " + temp.string()));
  history_step("fork.created");
  auto written = [&]() -> Result<void> {
    OLVA_TRY(write_all(fd, source_text));
    // Ends a last line that came without its line feed. If it had one, this makes an empty line,
    // which does not parse and is passed over.
    OLVA_TRY(write_all(fd, "\n"));
    history_step("fork.source");
    const auto ids = settle_tool_calls(source.frames, false, protocol::open_status::Failed{}).second;
    for (const auto& id : ids) {
      auto line = session_event_line(tool_status_update(id, protocol::open_status::Failed{}));
      // The failed status goes out without a time; feed_history_line uses one only for a timing
      // status.
      line.erase("ts_ms");
      OLVA_TRY(write_all(fd, history_line(std::move(line))));
    }
    history_step("fork.settled");
    // Written after the source and the failed statuses, this meta is the last one in the file, so
    // a reader takes its settings and treats the copied frames as final. An empty
    // new_acp_session_id would read back as unset.
    SessionMeta meta = source.meta;
    meta.session_id = std::string(new_id);
    meta.acp_session_id = std::string(new_acp_session_id);
    meta.forked_from = std::string(source_id);
    meta.native_sessions.clear();
    OLVA_TRY(write_all(fd, history_line(session_meta_line(meta))));
    // The meta has already cleared the working flag on replay, so this Idle, having no outcome,
    // adds no Timestamp.
    json::Object idle;
    idle.push("sessionUpdate", "olva:timing_status");
    idle.push("status", "Idle");
    OLVA_TRY(write_all(fd, history_line(session_event_line(std::move(idle)))));
    history_step("fork.written");
    // The flush must come before the rename; otherwise a crash could leave the final name on a
    // file whose contents never reached the disk.
    if (::fsync(fd) != 0) return std::unexpected(base::os_error("Could not flush " + temp.string() + " to disk"));
    history_step("fork.flushed");
    if (::rename(temp.c_str(), final_path.c_str()) != 0)
      return std::unexpected(base::os_error("Could not put the forked history in place at " + final_path.string()));
    history_step("fork.renamed");
    return sync_folder(folder);
  }();
  ::unlink(temp.c_str());
  ::close(fd);
  // After a successful rename the side name is gone and the unlink finds nothing; after a failure
  // it removes the partial copy.
  return written;
}

}  // namespace olva::core::conversation
