#pragma once
// The service's global key log, an account's key history, and the head this machine pinned.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/record.h"
#include "client/api_client.h"
#include "client/client_error.h"
#include "client/device_key.h"

namespace olva::client {

using Bytes = std::vector<std::uint8_t>;

/// One link of the global key log.
struct Link {
  std::int64_t seq = 0;
  Bytes commitment;
  std::int64_t at = 0;
  std::optional<Bytes> signature;
  Bytes prev_hash;
};
OLVA_JSON_RECORD(Link, seq, commitment, at, (signature, base::json::defaulted), prev_hash)

/// The answer of GET /v1/keylog.
struct Log {
  std::int64_t seq = 0;
  Bytes head;
  std::vector<Link> entries;
};
OLVA_JSON_RECORD(Log, seq, head, entries)

/// One entry of an account's key history (wire name Entry).
struct KeyLogEntry {
  std::int64_t seq = 0;
  std::string account;
  Bytes public_key;
  std::string fingerprint;
  std::int64_t at = 0;
  std::optional<Bytes> signature;
  Bytes prev_hash;
};
OLVA_JSON_RECORD_NAMED(KeyLogEntry, "Entry", seq, account, public_key, fingerprint, at,
                       (signature, base::json::defaulted), prev_hash)

/// The answer of GET /v1/accounts/<account id>/keys.
struct History {
  std::vector<KeyLogEntry> entries;
};
OLVA_JSON_RECORD(History, entries)

/// The pinned head of the global log, `keylog-pin.json` in the account profile.
struct KeyLogPin {
  std::int64_t seq = 0;
  Bytes head;
};
OLVA_JSON_RECORD(KeyLogPin, seq, head)

/// A failure of the chain rules, with its text.
struct ChainBroken {
  std::string reason;
};

/// The hash of a link: SHA-256 over "olva/v1/key-log", the length-prefixed seq, commitment, at and
/// prev_hash, then the signature bytes when present.
Bytes key_log_link_hash(const Link& link);

/// Walks the links from the first one's prev_hash (32 zero bytes without links), checking that each
/// follows the one before and that seq rises by one; with `expected_head`, that the walk ends there.
std::expected<Bytes, ChainBroken> verify_key_log_chain(const std::vector<Link>& links,
                                                       const std::optional<Bytes>& expected_head = std::nullopt);

/// Copies of the links whose seq is at most `seq`, in order.
std::vector<Link> links_up_to(const std::vector<Link>& links, std::int64_t seq);

ClientResult<std::optional<KeyLogPin>> read_key_log_pin(const AccountProfile& profile);
ClientResult<void> write_key_log_pin(const AccountProfile& profile, const KeyLogPin& pin);

/// The outcome of a key log check that ran to the end.
struct FirstLook {};
struct StillMatches {
  std::int64_t pinned_seq = 0;
  std::int64_t seq = 0;
  std::int64_t added = 0;
};
struct Shrunk {
  std::int64_t pinned_seq = 0;
  std::int64_t seq = 0;
};
struct Rewritten {
  std::string reason;
  std::int64_t pinned_seq = 0;
};
using KeyLogStanding = std::variant<FirstLook, StillMatches, Shrunk, Rewritten>;

/// Checks a fetched log against itself and the profile's pin, advancing the pin when it still matches.
ClientResult<KeyLogStanding> judge_key_log(const AccountProfile& profile, const Log& log);

/// Fetches GET /v1/keylog with the client's token and judges it.
ClientResult<KeyLogStanding> check_key_log(const ApiClient& client, const AccountProfile& profile);

}  // namespace olva::client
