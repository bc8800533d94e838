/*
 * Turns the bytes of the server's event stream into typed items. decode_event_message collects
 * bytes in the decoder's buffer, cuts them into lines and parses each as JSON; a "missed" line
 * becomes a Snapshot, an "event" line goes through RawEvent and decode_core_event to a CoreEvent.
 * The decoder carries the partial line and the last sequence number from one call to the next, so
 * one stream needs one decoder, fed in order.
 */
#include "wexel/events.h"

#include "base/json/parse.h"

namespace olva::wexel {

namespace {

// Reads `data` as the record T and puts the event type in front of the reader's message, so a
// failure tells which event was at fault.
template <class T>
base::Result<T> payload(const RawEvent& raw) {
  auto read = read_server_record<T>(raw.data);
  if (!read)
    return base::fail(base::ErrorKind::parse,
                      "a `" + raw.type + "` event the core sent cannot be read: " + read.error().message);
  return read;
}

}  // namespace

base::Result<CoreEvent> decode_core_event(RawEvent raw) {
  CoreEvent out;
  out.seq = raw.seq;
  // Only these two fields may be moved out this early: payload still reads `raw.type` and
  // `raw.data` below.
  out.terminal = std::move(raw.terminal);
  out.machine = std::move(raw.machine);
  const std::string& type = raw.type;
  if (type == "created" || type == "restarted") {
    auto t = std::make_unique<Terminal>(OLVA_TRY(payload<Terminal>(raw)));
    if (type == "created") out.kind = CoreEvent::Created{std::move(t)};
    else out.kind = CoreEvent::Restarted{std::move(t)};
  } else if (type == "lost") {
    out.kind = CoreEvent::Lost{OLVA_TRY(payload<Ended>(raw))};
  } else if (type == "finished") {
    out.kind = CoreEvent::Finished{OLVA_TRY(payload<Ended>(raw))};
  } else if (type == "keep") {
    out.kind = CoreEvent::KeepChanged{OLVA_TRY(payload<Keep>(raw)).keep};
  } else if (type == "removed") {
    // The payload is not looked at, so any `data` is accepted.
    out.kind = CoreEvent::Removed{};
  } else if (type == "status") {
    out.kind = CoreEvent::StatusChanged{OLVA_TRY(payload<StatusData>(raw))};
  } else if (type == "turn") {
    out.kind = CoreEvent::TurnChanged{OLVA_TRY(payload<Turn>(raw))};
  } else if (type == "title") {
    out.kind = CoreEvent::TitleChanged{OLVA_TRY(payload<Title>(raw)).title};
  } else if (type == "labels") {
    Labels labels = OLVA_TRY(payload<Labels>(raw));
    CoreEvent::LabelsChanged changed{std::move(labels.labels), nullptr};
    if (labels.record) changed.record = std::make_unique<Terminal>(std::move(*labels.record));
    out.kind = std::move(changed);
  } else if (type == "size") {
    out.kind = CoreEvent::Resized{OLVA_TRY(payload<Size>(raw))};
  } else if (type == "foreground") {
    CoreEvent::ForegroundChanged changed;
    // Null `data` is a valid event that leaves `foreground` empty; other payload records reject
    // null.
    if (!raw.data.is_null()) changed.foreground = OLVA_TRY(payload<Foreground>(raw));
    out.kind = std::move(changed);
  } else if (type == "doc") {
    out.kind = CoreEvent::DocChanged{OLVA_TRY(payload<Doc>(raw))};
  } else {
    // `type` refers to `raw.type`, which is emptied here, so it must not be read after this line.
    out.kind = CoreEvent::Other{std::move(raw.type), std::move(raw.data)};
  }
  return out;
}

}  // namespace olva::wexel

namespace olva::wexel {

std::expected<void, CoreCallError> decode_event_message(EventDecoder& decoder, std::string_view bytes) {
  decoder.buffer.append(bytes);
  std::size_t start = 0;
  // Captures `start` by reference, so on failure the finished lines are erased and the bad line
  // stays at the front of the buffer. Items decoded before it remain queued.
  auto unreadable = [&](std::string why) {
    decoder.buffer.erase(0, start);
    return std::unexpected(CoreCallError::protocol("events", std::move(why)));
  };
  for (std::size_t nl; (nl = decoder.buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
    auto line = base::json::parse(std::string_view(decoder.buffer).substr(start, nl - start));
    if (!line) return unreadable(line.error().message);
    // Valid JSON of another shape is skipped, but a blank line is not valid JSON and has already
    // failed above.
    if (!line->is_object()) continue;
    json::Value params;
    if (json::Value* p = last_member(*line, "params")) params = std::move(*p);
    const json::Value* method = last_member(*line, "method");
    if (!method || !method->is_string()) continue;
    if (method->as_string() == "missed") {
      auto snapshot = read_server_record<Snapshot>(params);
      if (!snapshot) return unreadable(snapshot.error().message);
      // Assigned rather than raised to a maximum: after a snapshot with seq 3, event 4 is let
      // through even if 9 was seen before.
      decoder.last_seq = snapshot->seq;
      decoder.items.push_back(EventStreamItem{std::move(*snapshot), std::move(params)});
    } else if (method->as_string() == "event") {
      auto raw = raw_event_from_json(params);
      if (!raw) return unreadable(raw.error().message);
      auto event = decode_core_event(std::move(*raw));
      if (!event) return unreadable(event.error().message);
      // Compared only after decoding, so a repeat with an unreadable payload still fails.
      if (event->seq <= decoder.last_seq) continue;  // seen already
      decoder.last_seq = event->seq;
      decoder.items.push_back(EventStreamItem{std::move(*event), std::move(params)});
    }
  }
  // Erased once after the loop; what stays is the unfinished last line, which the next call
  // completes.
  decoder.buffer.erase(0, start);
  return {};
}

}  // namespace olva::wexel
