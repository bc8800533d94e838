#pragma once
// The records of the server's event stream: the raw event as sent, the payload each event type
// carries, and the typed event the rest of the system consumes.

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "wexel/connection.h"
#include "wexel/records.h"

namespace olva::wexel {

/// One event as the server sends it; `data` is read by `type`.
struct RawEvent {
  std::uint64_t seq = 0;
  std::string type;
  std::optional<std::string> terminal;
  std::optional<std::string> machine;
  json::Value data;
};
OLVA_JSON_RECORD_STYLED(RawEvent, json::record_style("RawEvent").as_document(), seq, type,
                        (terminal, json::defaulted), (machine, json::defaulted), (data, json::defaulted))

/// How a terminal ended ("lost", "finished"); every field may be absent.
struct Ended {
  std::optional<EndReason> reason;
  std::optional<std::int32_t> exit_code;
  std::optional<std::int32_t> signal;
  std::optional<std::uint64_t> finished_ms;
  friend bool operator==(const Ended&, const Ended&) = default;
};
OLVA_JSON_RECORD_STYLED(Ended, json::record_style("Ended").as_document(), (reason, json::defaulted),
                        (exit_code, json::defaulted), (signal, json::defaulted), (finished_ms, json::defaulted))

struct Keep {
  bool keep = false;
};
OLVA_JSON_RECORD_STYLED(Keep, json::record_style("Keep").as_document(), keep)

/// "turn": the state's position is required in the array form, null allowed.
struct Turn {
  std::uint64_t turn = 0;
  std::optional<StatusState> state;
  friend bool operator==(const Turn&, const Turn&) = default;
};
OLVA_JSON_RECORD_STYLED(Turn, json::record_style("Turn").as_document(), turn, state)

struct Title {
  std::string title;
};
OLVA_JSON_RECORD_STYLED(Title, json::record_style("Title").as_document(), title)

/// "labels": the label set, and the whole record when the server sends it.
struct Labels {
  std::map<std::string, std::string> labels;
  std::optional<Terminal> record;
};
OLVA_JSON_RECORD_STYLED(Labels, json::record_style("Labels").as_document(), labels, (record, json::defaulted))

/// "doc": a named document's new version.
struct Doc {
  std::string name;
  std::uint64_t version = 0;
  friend bool operator==(const Doc&, const Doc&) = default;
};
OLVA_JSON_RECORD_STYLED(Doc, json::record_style("Doc").as_document(), name, version)

/// "status".
struct StatusData {
  std::optional<Status> status;
  std::map<std::string, Status> records;
  bool reported = false;
};
OLVA_JSON_RECORD_STYLED(StatusData, json::record_style("StatusData").as_document(), (status, json::defaulted),
                        (records, json::defaulted), (reported, json::defaulted))

/// The typed event. The whole terminal records travel boxed, so queued events stay small.
struct CoreEvent {
  struct Created {
    std::unique_ptr<Terminal> terminal;
  };
  struct Lost {
    Ended ended;
  };
  struct Restarted {
    std::unique_ptr<Terminal> terminal;
  };
  struct KeepChanged {
    bool keep = false;
  };
  struct Finished {
    Ended ended;
  };
  struct Removed {};
  struct StatusChanged {
    StatusData status;
  };
  struct TurnChanged {
    Turn turn;
  };
  struct TitleChanged {
    std::string title;
  };
  struct LabelsChanged {
    std::map<std::string, std::string> labels;
    std::unique_ptr<Terminal> record;
  };
  struct Resized {
    Size size;
  };
  struct ForegroundChanged {
    std::optional<Foreground> foreground;
  };
  struct DocChanged {
    Doc doc;
  };
  /// A type this build does not know: kept as it came.
  struct Other {
    std::string type;
    json::Value data;
  };
  using Kind = std::variant<Created, Lost, Restarted, KeepChanged, Finished, Removed, StatusChanged, TurnChanged,
                            TitleChanged, LabelsChanged, Resized, ForegroundChanged, DocChanged, Other>;

  std::uint64_t seq = 0;
  std::optional<std::string> terminal;
  std::optional<std::string> machine;
  Kind kind;
};

inline base::Result<RawEvent> raw_event_from_json(const json::Value& v) { return read_server_record<RawEvent>(v); }

/// The typed event of a raw one; a payload that does not read fails with "a `<type>` event the
/// core sent cannot be read: <fault>".
base::Result<CoreEvent> decode_core_event(RawEvent raw);

/// One item of the event stream, with the line's "params" as sent.
struct EventStreamItem {
  std::variant<Snapshot, CoreEvent> item;
  json::Value params;
};

/// The event stream's reading state: bytes not yet a whole line, the items decoded, and the
/// sequence number of the last event let through (or of the last snapshot).
struct EventDecoder {
  std::string buffer;
  std::deque<EventStreamItem> items;
  std::uint64_t last_seq = 0;
};

/// Appends `bytes` and decodes every whole line: "missed" gives a snapshot (and resets the
/// sequence filter to its `seq`), "event" an event when its `seq` is above the last one (a repeat
/// is dropped); lines of another method or not objects are skipped. A line that does not read
/// fails with the unreadable-reply error in "events"; the lines after it stay undecoded.
std::expected<void, CoreCallError> decode_event_message(EventDecoder& decoder, std::string_view bytes);

}  // namespace olva::wexel
