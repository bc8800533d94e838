/*
 * Hashes key log links, walks them as a chain and compares a fetched log with the head pinned in
 * the profile. A fetched log is tested on its own first, then against its reported head, then
 * against the pin. A broken chain or an unreadable pin is an error, while a rewritten or shrunk
 * log is a successful result with its own standing. Judging moves the pin only on a first look or
 * a match, so a bad finding repeats on the next check.
 */
#include "client/keylog.h"

#include <openssl/evp.h>

#include <chrono>

#include "base/fs.h"
#include "client/api.h"

namespace olva::client {
namespace {

void put_be32(EVP_MD_CTX* ctx, std::uint32_t n) {
  unsigned char b[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                        static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
  EVP_DigestUpdate(ctx, b, 4);
}
// The value's length goes in first, so seq 3 is hashed as 00 00 00 08 and then 00 00 00 00 00 00
// 00 03.
void put_be64(EVP_MD_CTX* ctx, std::int64_t v) {
  auto n = static_cast<std::uint64_t>(v);
  unsigned char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(n >> (56 - 8 * i));
  put_be32(ctx, 8);
  EVP_DigestUpdate(ctx, b, 8);
}
void put_bytes(EVP_MD_CTX* ctx, const Bytes& bytes) {
  put_be32(ctx, static_cast<std::uint32_t>(bytes.size()));
  EVP_DigestUpdate(ctx, bytes.data(), bytes.size());
}

std::filesystem::path pin_path(const AccountProfile& p) { return p.dir / "keylog-pin.json"; }

}  // namespace

Bytes key_log_link_hash(const Link& link) {
  static constexpr std::string_view label = "olva/v1/key-log";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, label.data(), label.size());
  put_be64(ctx, link.seq);
  put_bytes(ctx, link.commitment);
  put_be64(ctx, link.at);
  put_bytes(ctx, link.prev_hash);
  // An absent signature adds nothing to the hash; coming last, it has no length prefix.
  if (link.signature) EVP_DigestUpdate(ctx, link.signature->data(), link.signature->size());
  Bytes out(32);
  unsigned int len = 32;
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  return out;
}

std::expected<Bytes, ChainBroken> verify_key_log_chain(const std::vector<Link>& links,
                                                       const std::optional<Bytes>& expected_head) {
  // The walk starts from the first link's own prev_hash, so the comparison below can first fail at
  // the second link.
  Bytes running = links.empty() ? Bytes(32, 0) : links.front().prev_hash;
  for (std::size_t i = 0; i < links.size(); ++i) {
    const Link& link = links[i];
    if (link.prev_hash != running) return std::unexpected(ChainBroken{"an entry does not follow the one before it"});
    if (i > 0 && link.seq != links[i - 1].seq + 1) return std::unexpected(ChainBroken{"the log has a gap"});
    running = key_log_link_hash(link);
  }
  if (expected_head && running != *expected_head)
    return std::unexpected(ChainBroken{"the log does not lead to the head this client saw before"});
  return running;
}

std::vector<Link> links_up_to(const std::vector<Link>& links, std::int64_t seq) {
  std::vector<Link> out;
  for (const Link& l : links)
    if (l.seq <= seq) out.push_back(l);
  return out;
}

ClientResult<std::optional<KeyLogPin>> read_key_log_pin(const AccountProfile& profile) {
  auto text = OLVA_TRY_MAP(base::read_file_if_exists(pin_path(profile)), ClientError::io);
  // No file means no pin yet, but a file that does not parse is an error; otherwise a damaged pin
  // would pass for a first look and be overwritten.
  if (!text) return std::optional<KeyLogPin>();
  auto pin = base::json::read<KeyLogPin>(*text);
  if (!pin) return fail(ClientError::json(pin.error().message));
  return std::optional<KeyLogPin>(std::move(*pin));
}

ClientResult<void> write_key_log_pin(const AccountProfile& profile, const KeyLogPin& pin) {
  // Two checks of one profile may finish together: the lock keeps their writes whole and ordered.
  auto lock = OLVA_TRY_MAP(
      base::FileLock::acquire(base::FileLock::sibling(pin_path(profile)), std::chrono::seconds(10)), ClientError::io);
  return write_file_synced(pin_path(profile), base::json::write_pretty(pin));
}

ClientResult<KeyLogStanding> judge_key_log(const AccountProfile& profile, const Log& log) {
  auto pin = OLVA_TRY(read_key_log_pin(profile));
  auto head = verify_key_log_chain(log.entries);
  if (!head) return fail(ClientError::key_history("the global log", "key log: " + head.error().reason));
  // Without a pin, a Rewritten result reports 0 here.
  std::int64_t pinned_seq = pin ? pin->seq : 0;
  if (*head != log.head)
    return KeyLogStanding{Rewritten{"the head the server reports is not the head its own entries produce", pinned_seq}};
  if (!pin) {
    OLVA_TRY(write_key_log_pin(profile, KeyLogPin{log.seq, *head}));
    return KeyLogStanding{FirstLook{}};
  }
  // This comes before the walk to the pin: a log cut from 5 to 4 cannot reach the head pinned at 5
  // and would be reported as Rewritten.
  if (log.seq < pin->seq) return KeyLogStanding{Shrunk{pin->seq, log.seq}};
  // With a pin at 3 and a log at 5, links 1 to 3 are walked again and must end at the pinned head;
  // the result then counts 5 - 3 = 2 added.
  auto kept = verify_key_log_chain(links_up_to(log.entries, pin->seq), pin->head);
  if (!kept) return KeyLogStanding{Rewritten{"key log: " + kept.error().reason, pin->seq}};
  OLVA_TRY(write_key_log_pin(profile, KeyLogPin{log.seq, *head}));
  return KeyLogStanding{StillMatches{pin->seq, log.seq, log.seq - pin->seq}};
}

ClientResult<KeyLogStanding> check_key_log(const ApiClient& client, const AccountProfile& profile) {
  auto log = OLVA_TRY(api_get<Log>(client, "/v1/keylog"));
  return judge_key_log(profile, log);
}

}  // namespace olva::client
