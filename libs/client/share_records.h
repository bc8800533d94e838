#pragma once
// Share grants and entries, and the events the service relays between a share's host and readers.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/record.h"

namespace olva::client {

/// What a share's reader may do.
enum class ShareAccess { read_only, write };
OLVA_JSON_ENUM(ShareAccess, "read_only", "write")

/// An invited reader who holds no keys yet.
struct ReaderInvited {};
OLVA_JSON_RECORD_NAMED(ReaderInvited, "Invited")
/// A reader with a public key set and the share's key wrapped to it.
struct ReaderReady {
  std::vector<std::uint8_t> public_keys;  ///< wire key `public`
  std::vector<std::uint8_t> key;
};
OLVA_JSON_RECORD_NAMED(ReaderReady, "Ready", (public_keys, base::json::rename("public")), key)

/// The share's key for the reader, tagged by "state".
struct ReaderKey : std::variant<ReaderInvited, ReaderReady> {
  using variant::variant;
};
OLVA_JSON_UNION_NAMES(ReaderKey, base::json::internally_tagged("state"), "invited", "ready")

/// One share (wire name Grant).
struct ShareGrant {
  std::string id;
  std::string owner;
  std::string reader;
  ShareAccess access = ShareAccess::read_only;
  std::vector<std::uint8_t> publisher;
  std::vector<std::uint8_t> owner_key;
  ReaderKey reader_key;
  std::vector<std::uint8_t> publisher_key;
  std::vector<std::uint8_t> label;
  std::vector<std::uint8_t> signature;
};
OLVA_JSON_RECORD_NAMED(ShareGrant, "Grant", id, owner, reader, access, publisher, owner_key, reader_key, publisher_key,
                       label, signature)

/// A share as listed (wire name Entry).
struct ShareEntry {
  ShareGrant grant;
  std::int64_t updated_at = 0;
};
OLVA_JSON_RECORD_NAMED(ShareEntry, "Entry", grant, updated_at)

/// What is shared.
enum class SharedKind { chat, file, browser };
OLVA_JSON_ENUM(SharedKind, "chat", "file", "browser")

/// The plaintext of a share's sealed label (wire name Label).
struct ShareLabel {
  SharedKind kind = SharedKind::chat;
  std::string title;
};
OLVA_JSON_RECORD_NAMED(ShareLabel, "Label", kind, title)

struct RelayOpened {
  std::string connection;
  std::string nonce;
};
OLVA_JSON_RECORD_NAMED(RelayOpened, "Opened", connection, nonce)
struct RelayAccepted {
  std::string connection;
  std::string nonce;
};
OLVA_JSON_RECORD_NAMED(RelayAccepted, "Accepted", connection, nonce)
struct RelayData {
  std::string connection;
  std::vector<std::string> chunks;
};
OLVA_JSON_RECORD_NAMED(RelayData, "Data", connection, chunks)
struct RelayClosed {
  std::string connection;
};
OLVA_JSON_RECORD_NAMED(RelayClosed, "Closed", connection)
struct RelayAlive {};
OLVA_JSON_RECORD_NAMED(RelayAlive, "Alive")

/// One line of a share's relay stream, tagged by "type".
struct Relayed : std::variant<RelayOpened, RelayAccepted, RelayData, RelayClosed, RelayAlive> {
  using variant::variant;
};
OLVA_JSON_UNION_NAMES(Relayed, base::json::internally_tagged("type"), "opened", "accepted", "data", "closed", "alive")

/// The body of POST /v1/orgs/<org>/shares/<share>/send/<connection>.
struct RelaySend {
  std::int64_t at = 0;
  std::optional<std::string> nonce;
  std::vector<std::string> chunks;
  bool close = false;
  std::string signature;
};
OLVA_JSON_RECORD(RelaySend, at, nonce, chunks, close, signature)

}  // namespace olva::client
