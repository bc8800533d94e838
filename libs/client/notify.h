#pragma once
// The account notification stream: JSON lines read from a long-lived answer, kept alive by empty
// lines; and the records of the requests that put something into it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/record.h"
#include "client/api_client.h"
#include "client/client_error.h"

namespace olva::client {

class AnswerStream;

/// The first line of every stream answer: the cursor this connection opens at.
struct Opening {
  std::int64_t open = 0;
};
OLVA_JSON_RECORD(Opening, open)

/// One notification as the stream carries it (`sealed` still base64 text).
struct Arrival {
  std::int64_t id = 0;
  std::string notify;
  std::int64_t at = 0;
  std::optional<std::string> sealed;
  std::optional<std::string> from;
  std::vector<std::string> panes;
};
OLVA_JSON_RECORD(Arrival, id, notify, at, (sealed, base::json::defaulted), (from, base::json::defaulted), panes)

/// One line of the stream: an Opening, else an Arrival, told apart by their keys.
using Wire = std::variant<Opening, Arrival>;

/// Reads one stream line as a Wire; "data did not match any variant of untagged enum Wire" when it
/// is neither (the shapes' own messages are not kept). Other reader messages for text that is not JSON.
base::Result<Wire> read_wire(std::string_view line);

/// The answer of POST /v1/account/notifications/message.
struct AgentMessageSent {
  bool phone = false;
  std::optional<std::string> not_emailed;
};
OLVA_JSON_RECORD(AgentMessageSent, phone, (not_emailed, base::json::defaulted))

/// The answer of POST /v1/orgs/<org>/reminders.
struct ReminderSent {
  bool desktop = false;
  bool phone = false;
  bool email = false;
  std::optional<std::string> not_emailed;
};
OLVA_JSON_RECORD(ReminderSent, desktop, phone, email, (not_emailed, base::json::defaulted))

/// The body of POST /v1/orgs/<org>/reminders.
struct ReminderRequest {
  std::string to;
  std::string reminder;
  std::string sealed;  ///< standard base64 of the sealed reminder
  std::optional<std::string> email;
};
OLVA_JSON_RECORD(ReminderRequest, to, reminder, sealed, email)

/// Which deliveries a stream connection asks for.
enum class StreamDelivery { Desktop, Mobile };

/// What the stream yields.
struct Opened {
  std::int64_t cursor = 0;
};
struct Notification {
  std::int64_t id = 0;
  std::string notify;
  std::int64_t at = 0;
  std::optional<std::vector<std::uint8_t>> sealed;
  std::optional<std::string> from;
  std::vector<std::string> panes;
};
using NotificationEvent = std::variant<Opened, Notification>;

/// "/v1/account/notifications/stream?delivery=Desktop", with "since=<n>&" first when given.
std::string notification_stream_path(std::optional<std::int64_t> since, StreamDelivery delivery);

/// The silence after which a stream counts as dead.
inline constexpr std::chrono::seconds kStreamQuietLimit{90};

/// An open notification stream; used by one task at a time; dropping it closes the connection.
class NotificationStream {
 public:
  NotificationStream(std::unique_ptr<AnswerStream> body, std::string base,
                     std::chrono::milliseconds quiet_limit = kStreamQuietLimit);
  ~NotificationStream();
  NotificationStream(NotificationStream&&) noexcept;
  NotificationStream& operator=(NotificationStream&&) noexcept;

  /// The next event or error; nullopt once the body ended. An error does not end the stream.
  std::optional<ClientResult<NotificationEvent>> next();

 private:
  std::unique_ptr<AnswerStream> body_;
  std::string base_;
  std::chrono::milliseconds quiet_limit_;
  std::string buffer_;
  bool ended_ = false;
};

/// Opens the signed-in account's stream.
ClientResult<NotificationStream> open_notification_stream(const ApiClient& client, std::optional<std::int64_t> since,
                                                          StreamDelivery delivery,
                                                          std::chrono::milliseconds quiet_limit = kStreamQuietLimit);

/// Sends an already sealed reminder to one member of an organization.
ClientResult<ReminderSent> send_sealed_reminder(const ApiClient& client, std::string_view org,
                                                const ReminderRequest& request);

}  // namespace olva::client
