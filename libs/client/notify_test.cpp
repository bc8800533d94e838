/*
 * Drives the notification stream against a ServicePeer and checks both the requests sent and what
 * next() hands back. Cases about line reading script the answer as exact chunks, while cases about
 * silence and endings open the peer's own stream and steer it with commands. Events come out one
 * at a time in the order written, so each test has to consume the opening line before it can look
 * at what follows. Paths and JSON records are checked without a peer.
 */
#include "client/notify.h"

#include <gtest/gtest.h>

#include "client/test_support/service_peer.h"

namespace olva::client {
namespace {

using base::json::Array;
using base::json::Object;
using test::ServicePeer;

class StreamTest : public ::testing::Test {
 protected:
  // Declared before client because members are initialized in order and the client needs
  // peer.base().
  ServicePeer peer;
  // The lambda lets the token be set during member initialization, so each test starts with a
  // client that is signed in.
  ApiClient client = [&] {
    ApiClient c = new_api_client(peer.base());
    c.token = "tok";
    return c;
  }();

  // The stream answer is scripted as chunks, so that line splits are exact.
  NotificationStream scripted(Array chunks, std::string end = "close",
                              std::chrono::milliseconds quiet = std::chrono::seconds(5)) {
    Array parts;
    // The delay keeps neighbouring chunks from being merged into one read, which would hide errors
    // in joining split lines.
    for (auto& c : chunks) parts.push_back(Object{{"data", c}, {"delay_ms", 30}});
    // The route has to be registered before the stream is opened below, since opening it sends the
    // request that the route answers.
    peer.route(Object{{"path", "/v1/account/notifications/stream"},
                      {"fault", Object{{"chunks", std::move(parts)}, {"end", end}}}});
    return open_notification_stream(client, std::nullopt, StreamDelivery::Desktop, quiet).value();
  }
};

TEST(StreamPath, CursorAndDelivery) {
  EXPECT_EQ(notification_stream_path(std::nullopt, StreamDelivery::Desktop),
            "/v1/account/notifications/stream?delivery=Desktop");
  EXPECT_EQ(notification_stream_path(42, StreamDelivery::Mobile),
            "/v1/account/notifications/stream?since=42&delivery=Mobile");
}

TEST(WireRecord, ShapesAreToldApartByTheirKeys) {
  // This object has the keys of both shapes. Opening is tried first and unknown keys do not
  // disturb it, so the line counts as an Opening with cursor 7.
  auto both = read_wire(R"({"open":7,"id":1,"notify":"Reminder","at":1,"panes":[]})");
  ASSERT_TRUE(both);
  EXPECT_EQ(std::get<Opening>(*both).open, 7);
  // In order: a string, a fraction, one more than the largest int64, an array instead of an
  // object, and an Arrival without its required panes. They all end in the same message because
  // the shapes' own errors are dropped.
  for (const char* refused : {R"({"open":"7"})", R"({"open":7.5})", R"({"open":9223372036854775808})", R"([7])",
                              R"({"id":1,"notify":"x","at":1})"}) {
    auto r = read_wire(refused);
    ASSERT_FALSE(r) << refused;
    EXPECT_EQ(r.error().message, "data did not match any variant of untagged enum Wire");
  }
  // An explicit null for sealed reads the same as a missing key.
  auto arrival = read_wire(R"({"id":6,"notify":"Reminder","at":1,"panes":[],"sealed":null})");
  ASSERT_TRUE(arrival);
  EXPECT_FALSE(std::get<Arrival>(*arrival).sealed);
  // Both email and not_emailed are absent here, but only email is reported, because not_emailed is
  // declared as defaulted.
  auto r = base::json::read<ReminderSent>(R"({"desktop":true,"phone":false})");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("missing field `email`"));
  // A record read on its own also accepts an array, matched by position: true is phone and null is
  // not_emailed.
  EXPECT_TRUE(base::json::read<AgentMessageSent>("[true, null]")->phone);
}

TEST_F(StreamTest, LinesAcrossChunksAndTheirErrors) {
  auto s = scripted({
      "{\"open\":5}\n\n  {\"id\":6,\"notify\":\"Rem",              // a line split over two chunks
      "inder\",\"at\":1,\"panes\":[]}\r\n{\"kind\":\"future\"}\n",  // CRLF; an unknown shape
      "hello\n{\"id\":7,\"notify\":\"Reminder\",\"at\":2,\"panes\":[\"p\"],\"sealed\":\"AAEC\",\"from\":\"a\"}\n",
      "{\"id\":8,\"notify\":\"Reminder\",\"at\":3,\"panes\":[],\"sealed\":\"A*==\"}\n{\"open\":1} x\n",
      "{\"open\":9}",  // no line feed before the end: dropped
  });
  // The blank line and the two spaces before the next object must yield nothing, so the two events
  // follow each other directly.
  auto e = s.next();
  ASSERT_TRUE(e && *e);
  EXPECT_EQ(std::get<Opened>(**e).cursor, 5);
  e = s.next();
  ASSERT_TRUE(e && *e) << (e && !*e ? e->error().describe() : "");
  auto& n6 = std::get<Notification>(**e);
  EXPECT_EQ(n6.id, 6);
  EXPECT_FALSE(n6.sealed);
  EXPECT_FALSE(n6.from);

  // The line with the unknown kind came before this one and gave neither an event nor an error, so
  // newer kinds of line do not disturb an older client.
  e = s.next();  // "hello"
  ASSERT_TRUE(e && !*e);
  EXPECT_EQ(e->error().describe(), peer.base() + " answered with something this client cannot read: a stream line that is not JSON");
  e = s.next();
  ASSERT_TRUE(e && *e);
  auto& n7 = std::get<Notification>(**e);
  // The base64 text AAEC stands for the three bytes 0, 1, 2, so the event carries decoded bytes
  // and not the text of the line.
  EXPECT_EQ(*n7.sealed, (std::vector<std::uint8_t>{0, 1, 2}));
  EXPECT_EQ(*n7.from, "a");
  EXPECT_EQ(n7.panes, std::vector<std::string>{"p"});
  e = s.next();
  ASSERT_TRUE(e && !*e);
  EXPECT_TRUE(e->error().describe().ends_with("a sealed notification that is not base64"));
  e = s.next();  // a value followed by text is not JSON at all
  ASSERT_TRUE(e && !*e);
  EXPECT_TRUE(e->error().describe().ends_with("a stream line that is not JSON"));
  EXPECT_FALSE(s.next());
}

TEST_F(StreamTest, KeepAlivesHoldAQuietLimitOffAndSilenceTripsIt) {
  // With a line feed every 100 ms and a limit of 1000 ms, about ten keep-alives in a row would
  // have to be late before the stream counted as quiet.
  peer.command(Object{{"cmd", "stream_keepalive_ms"}, {"ms", 100}});
  auto s = open_notification_stream(client, 42, StreamDelivery::Desktop, std::chrono::milliseconds(1000)).value();
  auto first = s.next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(std::get<Opened>(**first).cursor, 42);
  EXPECT_EQ(peer.requests().back().find("path")->as_string(), "/v1/account/notifications/stream?since=42&delivery=Desktop");

  // 1.5 seconds (past the 1-second quiet limit) of bare line feeds every 100 ms, then one
  // notification: no quiet error in between.
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    peer.command(Object{{"cmd", "notify"}, {"line", R"({"id":1,"notify":"AgentFinished","at":9,"panes":[]})"}});
  });
  auto n = s.next();
  // Joined before the assertion, because a failing ASSERT returns at once and destroying a thread
  // that is still joinable ends the process.
  later.join();
  ASSERT_TRUE(n && *n) << (n && !*n ? n->error().describe() : "");
  EXPECT_EQ(std::get<Notification>(**n).notify, "AgentFinished");

  // Silence (a stream without keep-alives) is a dead connection.
  peer.command(Object{{"cmd", "stream_keepalive_ms"}, {"ms", 0}});
  auto quiet = open_notification_stream(client, std::nullopt, StreamDelivery::Mobile, std::chrono::milliseconds(400)).value();
  // The opening line is read first, so the 400 ms of silence are measured by the next call.
  ASSERT_TRUE(quiet.next().value());
  auto q = quiet.next();
  // Silence arrives as an error inside the optional, which keeps it apart from the nullopt of a
  // body that ended.
  ASSERT_TRUE(q && !*q);
  EXPECT_EQ(q->error().kind, ClientErrorKind::StreamQuiet);
  EXPECT_EQ(q->error().describe(),
            "the stream from " + peer.base() + " went quiet: a dead connection rather than an idle one");
}

TEST_F(StreamTest, CutOffAndEnd) {
  auto cut = open_notification_stream(client, std::nullopt, StreamDelivery::Desktop).value();
  ASSERT_TRUE(cut.next().value());
  // A dropped connection must surface as an error, whereas the orderly close further down gives a
  // plain nullopt.
  peer.command(Object{{"cmd", "stream_end"}, {"how", "cut"}});
  auto e = cut.next();
  ASSERT_TRUE(e && !*e);
  EXPECT_EQ(e->error().describe(), "the response from " + peer.base() + " was cut off: the connection was dropped");

  auto ended = open_notification_stream(client, std::nullopt, StreamDelivery::Desktop).value();
  ASSERT_TRUE(ended.next().value());
  peer.command(Object{{"cmd", "stream_end"}, {"how", "close"}});
  EXPECT_FALSE(ended.next());
}

TEST_F(StreamTest, RefusedStreamIsTheRequestError) {
  ApiClient anonymous = new_api_client(peer.base());
  // The refusal is returned by the open call itself, so a caller without a token never gets a
  // stream to read from.
  auto r = open_notification_stream(anonymous, std::nullopt, StreamDelivery::Desktop);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ClientErrorKind::Api);
  EXPECT_EQ(r.error().status, 401);
  EXPECT_EQ(r.error().describe(), "sign in first: this endpoint needs a bearer token");
}

TEST_F(StreamTest, ReminderIsPostedWithANullEmail) {
  // The space in the organization name must be escaped as %20 in the path, and the absent email
  // must be written as null, not left out of the body.
  auto sent = send_sealed_reminder(client, "org 1", ReminderRequest{"acct-2", "standup", "AAEC", std::nullopt});
  ASSERT_TRUE(sent) << sent.error().describe();
  EXPECT_TRUE(sent->desktop);
  EXPECT_FALSE(sent->email);
  auto req = peer.requests().back();
  EXPECT_EQ(req.find("path")->as_string(), "/v1/orgs/org%201/reminders");
  EXPECT_EQ(req.find("body")->as_string(), R"({"to":"acct-2","reminder":"standup","sealed":"AAEC","email":null})");
}

}  // namespace
}  // namespace olva::client
