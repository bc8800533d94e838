/*
 * Tests the relay's three decisions: whose identity goes on, which requests pass, and what text is
 * sent. Requests start as JSON lines and go through the real parser and encoder, so the expected
 * strings also pin the encoded form, including field order and the defaults written out. Identity
 * cases run stamping and encoding in the order a relay needs, while the allow-list cases ask for
 * the verdict alone.
 */
#include <gtest/gtest.h>

#include "core/pane/protocol/request_lines.h"
#include "core/pane/protocol/share_relay.h"

namespace olva::core::pane::protocol {
namespace {

// Dereferences the parse result unchecked, so each line given here must be a valid request.
Request req(std::string_view line) { return std::move(*parse_request_line(line)); }

TEST(ShareRelay, ReadersCannotSpeakAsSomeoneElse) {
  MessageAuthor reader{"acct-7", "Reader", std::nullopt};
  PresenceIdentity who{"guest-1", "Reader", std::string("p7"), std::nullopt};
  // The claimed line is what the reader sends; the forwarded one is what the pane gets, without
  // its final newline. The cases cover a false author, an absent one, presence, a panel
  // submission, a nested request and a request with no author at all.
  struct Case {
    std::string_view claimed, forwarded;
  } cases[] = {
      {R"({"type":"prompt","text":"hi","author":{"id":"owner","name":"Owner","picture":null}})",
       R"({"type":"prompt","text":"hi","author":{"id":"acct-7","name":"Reader","picture":null},"attachments":[],"given":[]})"},
      {R"({"type":"send_now","text":"x"})",
       R"({"type":"send_now","text":"x","author":{"id":"acct-7","name":"Reader","picture":null},"attachments":[],"given":[]})"},
      {R"({"type":"rewind","index":1})", R"({"type":"rewind","index":1,"text":null,"author":{"id":"acct-7","name":"Reader","picture":null}})"},
      {R"({"type":"publish_presence","identity":{"id":"owner-client","name":"Owner"},"focus":null})",
       R"({"type":"publish_presence","identity":{"id":"guest-1","name":"Reader","person_id":"p7","picture":null},"focus":null})"},
      {R"({"type":"app_panel","request":{"kind":"submit","message":"m","author":{"id":"owner","name":"O","picture":null}}})",
       R"({"type":"app_panel","request":{"kind":"submit","message":"m","author":{"id":"acct-7","name":"Reader","picture":null}}})"},
      {R"({"type":"files_at","root":"/r","request":{"type":"btw_prompt","text":"t"}})",
       R"({"type":"files_at","root":"/r","request":{"type":"btw_prompt","text":"t","author":{"id":"acct-7","name":"Reader","picture":null},"attachments":[]}})"},
      {R"({"type":"find","query":"q"})", R"({"type":"find","query":"q"})"},
  };
  for (const auto& c : cases) {
    Request q = req(c.claimed);
    stamp_reader_identity(q, reader, who);
    // The newline is added here because it belongs to the forwarded line.
    EXPECT_EQ(forward_request_line(q), std::string(c.forwarded) + "\n") << c.claimed;
  }
}

TEST(ShareRelay, AllowListByWhatIsShared) {
  using V = ShareVerdict;
  // Argument order matches share_verdict, with the request as text.
  auto verdict = [](SharedKind k, ShareAccess a, std::string_view line) { return share_verdict(k, a, req(line)); };
  for (SharedKind k : {SharedKind::conversation, SharedKind::browser, SharedKind::file})
    for (std::string_view line : {R"({"type":"watch"})", R"({"type":"describe"})", R"({"type":"read_presence"})"})
      EXPECT_EQ(verdict(k, ShareAccess::read_only, line), V::forward) << line;
  // Scrolling back needs no write access, whereas a prompt is refused and an upload depends on
  // access.
  EXPECT_EQ(verdict(SharedKind::conversation, ShareAccess::read_only, R"({"type":"older","before":1,"count":1})"), V::forward);
  EXPECT_EQ(verdict(SharedKind::conversation, ShareAccess::read_only, R"({"type":"prompt","text":"x"})"), V::refuse);
  EXPECT_EQ(verdict(SharedKind::conversation, ShareAccess::read_only, R"({"type":"upload_attachment","transfer":"Cancel"})"), V::refuse);
  EXPECT_EQ(verdict(SharedKind::conversation, ShareAccess::write, R"({"type":"upload_attachment","transfer":"Cancel"})"), V::forward);
  EXPECT_EQ(verdict(SharedKind::browser, ShareAccess::read_only, R"({"type":"navigate","url":"u"})"), V::refuse);
  EXPECT_EQ(verdict(SharedKind::browser, ShareAccess::write, R"({"type":"navigate","url":"u"})"), V::forward);
  // Even a read-only reader gets this answer, since the loaded case does not look at access.
  EXPECT_EQ(verdict(SharedKind::browser, ShareAccess::read_only, R"({"type":"loaded","url":"u"})"), V::answer_ok);
  // Write access opens nothing extra on a shared file, and find passes for conversations alone.
  EXPECT_EQ(verdict(SharedKind::file, ShareAccess::write, R"({"type":"find","query":"q"})"), V::refuse);
  EXPECT_EQ(bad_request_text("missing field `type` at line 1 column 2"), "bad request: missing field `type` at line 1 column 2");
  // A request that cannot be encoded goes on as an empty line.
  EXPECT_EQ(forward_request_line(Request(request::Bookmark{std::string("\xff"), std::nullopt})), "\n");
}

}  // namespace
}  // namespace olva::core::pane::protocol
