/*
 * Reads the account's notification stream line by line and posts sealed reminders. Opening a
 * stream builds the path with its query and hands the response body to a NotificationStream, whose
 * next() takes complete lines from a buffer and reads more only when none is left. Each line goes
 * through read_wire, which decides between an opening and an arrival. The buffer and the ended
 * flag carry over between calls, so one call returns at most one event and later lines wait their
 * turn.
 */
#include "client/notify.h"

#include "base/json/parse.h"
#include "base/text.h"
#include "client/api.h"
#include "client/http_client.h"
#include "client/path.h"
#include "crypto/encoding.h"

namespace olva::client {
namespace {

// The longest line the stream buffers while waiting for its line feed.
constexpr std::size_t kMaxLineBytes = 16u << 20;

}  // namespace

base::Result<Wire> read_wire(std::string_view line) {
  base::json::Value value = OLVA_TRY(base::json::parse(line));
  static const std::string untagged = "data did not match any variant of untagged enum Wire";
  // Neither shape is taken from the array form.
  if (!value.is_object()) return base::fail(base::ErrorKind::parse, untagged);
  // The order matters for an object that would fit both shapes: it is taken as an opening.
  if (auto opening = base::json::read<Opening>(value)) return Wire{std::move(*opening)};
  if (auto arrival = base::json::read<Arrival>(value)) return Wire{std::move(*arrival)};
  return base::fail(base::ErrorKind::parse, untagged);
}

// The ampersand is added together with since, so the query is well formed either way: 42 with
// Desktop gives "?since=42&delivery=Desktop", and no value with Mobile gives "?delivery=Mobile".
std::string notification_stream_path(std::optional<std::int64_t> since, StreamDelivery delivery) {
  std::string path = "/v1/account/notifications/stream?";
  if (since) path += "since=" + std::to_string(*since) + "&";
  path += "delivery=";
  path += delivery == StreamDelivery::Desktop ? "Desktop" : "Mobile";
  return path;
}

NotificationStream::NotificationStream(std::unique_ptr<AnswerStream> body, std::string base,
                                       std::chrono::milliseconds quiet_limit)
    : body_(std::move(body)), base_(std::move(base)), quiet_limit_(quiet_limit) {}
NotificationStream::~NotificationStream() = default;
NotificationStream::NotificationStream(NotificationStream&&) noexcept = default;
NotificationStream& NotificationStream::operator=(NotificationStream&&) noexcept = default;

std::optional<ClientResult<NotificationEvent>> NotificationStream::next() {
  for (;;) {
    // Buffered lines are served before the body is touched, because a single read may have
    // delivered several.
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string raw = buffer_.substr(0, nl + 1);
      buffer_.erase(0, nl + 1);
      std::string line = base::valid_utf8(raw);
      std::string_view trimmed = base::trim_unicode_space(line);
      if (trimmed.empty()) continue;  // a keep-alive
      auto wire = read_wire(trimmed);
      if (!wire) {
        // Parsing again separates valid JSON of an unfamiliar shape, which is skipped, from text
        // that is not JSON, which is reported.
        if (base::json::parse(trimmed)) continue;  // a kind of line this version does not know
        return fail(ClientError::unreadable(base_, "a stream line that is not JSON"));
      }
      if (auto* opening = std::get_if<Opening>(&*wire)) return NotificationEvent{Opened{opening->open}};
      // An opening has already returned above, so the wire holds an arrival here.
      Arrival& a = std::get<Arrival>(*wire);
      Notification n{a.id, std::move(a.notify), a.at, std::nullopt, std::move(a.from), std::move(a.panes)};
      if (a.sealed) {
        auto bytes = crypto::base64_decode(*a.sealed, true);
        if (!bytes) return fail(ClientError::unreadable(base_, "a sealed notification that is not base64"));
        n.sealed = std::move(*bytes);
      }
      return NotificationEvent{std::move(n)};
    }
    // Once the body has ended or failed, every further call gives nullopt.
    if (ended_ || !body_) return std::nullopt;
    // This is reached only while no line feed is buffered, so the limit of 16,777,216 bytes
    // applies to an unfinished line, not to many short ones.
    if (buffer_.size() > kMaxLineBytes) {
      buffer_.clear();
      return fail(ClientError::unreadable(base_, "a stream line longer than " + std::to_string(kMaxLineBytes) +
                                                     " bytes"));
    }
    switch (body_->read(buffer_, quiet_limit_)) {
      case AnswerStream::Read::Data:
        continue;
      case AnswerStream::Read::End:
        ended_ = true;
        buffer_.clear();  // a last line without its line feed is dropped
        return std::nullopt;
      case AnswerStream::Read::Failed:
        ended_ = true;
        buffer_.clear();
        return fail(ClientError::body_cut_off(base_));
      case AnswerStream::Read::Quiet:
        // Unlike an end or a failure, a quiet period keeps the buffer and leaves the stream open,
        // so the next call reads again and a half-received line can be completed.
        return fail(ClientError::stream_quiet(base_));
    }
  }
}

ClientResult<NotificationStream> open_notification_stream(const ApiClient& client, std::optional<std::int64_t> since,
                                                          StreamDelivery delivery,
                                                          std::chrono::milliseconds quiet_limit) {
  // If the request fails, its error is returned and no stream object is made. The base address
  // goes along for use in later error messages.
  auto body = OLVA_TRY(api_open_stream(client, notification_stream_path(since, delivery)));
  return NotificationStream(std::move(body), client.base, quiet_limit);
}

ClientResult<ReminderSent> send_sealed_reminder(const ApiClient& client, std::string_view org,
                                                const ReminderRequest& request) {
  // An organization that cannot be made into a path ends the call here, before anything is posted.
  auto path = OLVA_TRY(ApiPath("/v1/orgs").id(org).lit("/reminders").build());
  return api_post<ReminderSent>(client, path, request);
}

}  // namespace olva::client
