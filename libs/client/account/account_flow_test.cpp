// The account flows end to end against the stand-in service, which checks every signature, id and
// fingerprint with independent crypto.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "base/fs.h"
#include "base/testing/temp.h"
#include "client/account/account_keys.h"
#include "client/account/device_sign_in.h"
#include "client/account/email_change.h"
#include "client/account/service_enrolment.h"
#include "client/account/key_history.h"
#include "client/account/reminders.h"
#include "client/account/rotation.h"
#include "client/account/session.h"
#include "client/account/sign_in.h"
#include "client/account/wrappers.h"
#include "client/api.h"
#include "client/test_support/service_peer.h"
#include "crypto/encoding.h"
#include "crypto/phrase.h"
#include "crypto/purpose.h"
#include "crypto/signature.h"

namespace olva::client::account {
namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;
using test::ServicePeer;
using test::TempDir;

/// Cheap stretch costs: the flows are what is tested here, not Argon2's price.
const Stretch kCheap{{}, 64, 1, 1};

// Fixture with one service peer and one temporary home per test. Profiles are directories beneath
// home_, so several named profiles act as several devices or people talking to the same service.
// Members are destroyed in reverse order, so the peer goes away before the directory does.
class AccountFlow : public ::testing::Test {
 protected:
  // The same name gives the same directory, so a test can come back to a profile; different names
  // keep their session and key files apart.
  AccountProfile profile(const std::string& name) {
    auto dir = home_.path() / name;
    EXPECT_TRUE(base::ensure_private_dir(dir));
    return AccountProfile{dir, true};
  }
  // The names are the same for every account made here. The email is what tells accounts apart,
  // and the service refuses a second sign-up with one already taken, so each call in a test needs
  // its own.
  AccountSession signed_up(const std::string& name, const std::string& email) {
    auto s = sign_up(profile(name), peer_.base(), email, "Ada", "Lovelace");
    EXPECT_TRUE(s) << (s ? "" : s.error().describe());
    return std::move(*s);
  }
  Value state() { return peer_.command(Object{{"cmd", "account_state"}}); }
  // The reference points into `st`. A temporary from state() may be passed only when the result is
  // used up within the same full expression; otherwise keep the state in a variable first.
  const Value& account_state(const Value& st, std::size_t i = 0) { return st.find("accounts")->as_array()[i]; }
  // Dereferences the identity, so the session must be unlocked: a reopened one goes through
  // unseal_saved_identity or defend_session before it is passed here.
  Bytes public_of(const AccountSession& s) { return public_form(s.identity->identity); }

  /// What the approving device does: wraps the master key to the request's key and decides it.
  void approve(const AccountSession& approver, const DeviceRequest& request, bool leave_wrapper = true) {
    // Stays none when `leave_wrapper` is false, so the request is admitted without the master key.
    // That is right for a scoped device and an error for a full one.
    std::optional<Bytes> wrapped_master;
    if (leave_wrapper) {
      // An ASSERT that fails here returns from this helper alone; the calling test goes on and
      // will fail at its poll.
      auto keys = crypto::identity_public_from_bytes(request.public_key);
      ASSERT_TRUE(keys);
      auto wrapped =
          crypto::wrap_key_to_keyring(*keys, crypto::CryptoContext::MasterToDevice, approver.identity->master.span());
      // The MasterToDevice context ties the wrapped key to this one purpose. The approver must be
      // unlocked, since the master key is read from its identity.
      ASSERT_TRUE(wrapped);
      wrapped_master = crypto::encode_wrapped_key(*wrapped);
    }
    auto r = api_post<Value>(approver.client, "/v1/device/decide", device_decision_body(request.user_code, wrapped_master));
    ASSERT_TRUE(r) << r.error().describe();
  }

  // Given to poll_device_sign_in as its pause, so a test never waits out a polling interval.
  std::function<void(std::chrono::seconds)> no_sleep = [](std::chrono::seconds) {};
  TempDir home_;
  ServicePeer peer_;
};

TEST_F(AccountFlow, SignUpSavesAFullSessionTheServiceAccepts) {
  // The trailing slash, the spaces and the capitals are there to be cleaned up: the saved server
  // has to equal base() without the slash and the saved email has to be trimmed and lowercase.
  auto s = sign_up(profile("a"), peer_.base() + "/", "  Ada@Example.TEST ", std::nullopt, "Lovelace");
  ASSERT_TRUE(s) << s.error().describe();
  auto saved = read_session_file(s->profile);
  // The read gives a result holding an optional: the first check covers a failed read, the second
  // a read that found no session.
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ((*saved)->email, "ada@example.test");
  EXPECT_EQ((*saved)->server, peer_.base());
  EXPECT_FALSE((*saved)->service);
  EXPECT_FALSE((*saved)->defended_at);
  const auto& full = std::get<FullReach>((*saved)->reach);
  EXPECT_TRUE(full.registered);
  EXPECT_EQ(full.id.size(), 64u);
  struct stat st {};
  ASSERT_EQ(::stat((s->profile.dir / "session.json").c_str(), &st), 0);
  // The mask drops the file type bits. The session file holds the token, so only its owner may
  // read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // The service derived the same device id from the device key, and the request carried no names.
  auto request = base::json::parse(peer_.requests().back().find("body")->as_string());
  // A last name was passed to sign_up without a first name, and both go out as null: a last name
  // alone is not sent.
  EXPECT_TRUE(request->find("first_name")->is_null());
  EXPECT_TRUE(request->find("last_name")->is_null());
  EXPECT_TRUE(request->find("sso")->is_null());
  EXPECT_EQ(account_state(state()).find("wrappers")->as_array()[0].find("id")->as_string(), full.id);

  // Who-am-I remembers the account's names, without a picture.
  ASSERT_TRUE(fetch_whoami(*s));
  // Comparing the whole text pins the order of the keys, the compact form and the explicit nulls,
  // not just the values.
  EXPECT_EQ(*base::read_file(s->profile.dir / "recent-profile.json"),
            R"({"account_id":")" + s->session.account_id + R"(","server":")" + peer_.base() +
                R"(","first_name":null,"last_name":null,"picture":null})");

  // The stored device key opens the saved reach on its own.
  auto reopened = open_account_session(s->profile);
  ASSERT_TRUE(reopened);
  // The identity has to be unsealed from the saved reach before public_of can read it.
  ASSERT_TRUE(unseal_saved_identity(*reopened));
  EXPECT_EQ(public_of(*reopened), public_of(*s));
}

TEST_F(AccountFlow, SignUpRefusals) {
  // One address has nothing after the "@", one has no "@" at all, and one has only spaces on both
  // sides of it.
  for (const char* bad : {"a@", "nobody", "  @ "}) {
    auto s = sign_up(profile("bad"), peer_.base(), bad, std::nullopt, std::nullopt);
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().describe(), "a valid email is required");
  }
  // These addresses are refused on the device. The check comes before the first good sign-up so
  // that the record of requests must still be empty.
  EXPECT_TRUE(peer_.requests().empty());
  signed_up("a", "ada@example.test");
  auto twice = sign_up(profile("b"), peer_.base(), "ada@example.test", std::nullopt, std::nullopt);
  ASSERT_FALSE(twice);
  // This refusal comes from the service, after the device has made its keys. Neither file may stay
  // behind, or profile "b" would hold a key for an account that was never created.
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "b" / "session.json"));
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "b" / "device.key"));
}

TEST_F(AccountFlow, SignUpOverAnotherAccountKeepsTheNewDeviceKey) {
  auto first = signed_up("a", "ada@example.test");
  // The second account is made in the first one's directory, so its device key and session have to
  // replace the first pair together. A new session beside the old key could not be unsealed.
  auto second = sign_up(first.profile, peer_.base(), "bob@example.test", std::nullopt, std::nullopt);
  ASSERT_TRUE(second) << second.error().describe();
  // Drops the key held in memory, so the unsealing below has to work with the key the profile
  // stored.
  forget_cached_device_key(first.profile);
  auto reopened = open_account_session(first.profile);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->session.email, "bob@example.test");
  ASSERT_TRUE(unseal_saved_identity(*reopened));
  EXPECT_EQ(public_of(*reopened), public_of(*second));
}

TEST_F(AccountFlow, StepUpSignsTheChallengeAndHonoursPresence) {
  auto s = signed_up("a", "ada@example.test");
  // With a deletion pending, a successful step-up also cancels it, which the result reports in
  // deletion_cancelled.
  peer_.command(Object{{"cmd", "account_set"}, {"email", "ada@example.test"}, {"deletion_pending", true}});
  // Unsets the variable for the whole test, so a value in the environment of whoever runs it
  // cannot decide the outcome.
  base::testing::ScopedEnv no_presence_setting("OLVA_PRESENCE", std::nullopt);
  auto up = require_step_up(s);
  ASSERT_TRUE(up) << up.error().describe();
  EXPECT_TRUE(up->deletion_cancelled);
  EXPECT_TRUE(account_state(state()).find("stepups")->as_array()[0].find("arm")->as_bool());

  auto before = peer_.requests().size();
  // The lambda limits the change to one call: the guard is destroyed on return and the later
  // step-ups run with the variable unset again. The odd capitals check that the value is matched
  // without regard to case.
  auto refused = [&] {
    base::testing::ScopedEnv deny("OLVA_PRESENCE", "DeNy");
    return require_step_up(s);
  }();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().describe(), "cancelled: nobody confirmed they were here");
  // The question of presence comes first, so a refusal leaves the service with no unanswered
  // challenge.
  EXPECT_EQ(peer_.requests().size(), before);

  // A locked session still asks for the challenge, then refuses to sign.
  AccountSession locked = s;
  // Only the copy is locked; `s` keeps its identity for the last case.
  locked.identity.reset();
  auto l = step_up(locked, true);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().describe(), "locked: run `olva account unlock`");
  // The challenge being the last request recorded shows that no answer was posted after it.
  EXPECT_EQ(peer_.requests().back().find("path")->as_string(), "/v1/account/step-up/challenge");

  peer_.route(Object{{"path", "/v1/account/step-up/challenge"}, {"body", R"({"id":"x","challenge":"AA"})"}});
  // The routed challenge "AA" lacks its padding: one byte is "AA==" in padded base64. The decoding
  // fails before anything is signed.
  auto bad = step_up(s, true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().describe(), "that server's challenge is not base64");
}

TEST_F(AccountFlow, BackgroundProofIsReusedForAnHour) {
  auto s = signed_up("a", "ada@example.test");
  std::int64_t now = unix_time_millis();
  // The hour is 3,600,000 ms. A proof 3,599,000 ms old is reused, and the second of slack leaves
  // time for the test itself to run; one 3,601,000 ms old is made again. A time 60 seconds in the
  // future counts as recent, and no time at all calls for a proof.
  struct Case {
    std::optional<std::int64_t> defended_at;
    bool proves;
  } cases[] = {{std::nullopt, true}, {now - 3'599'000, false}, {now - 3'600'000 - 1000, true}, {now + 60'000, false}};
  for (const auto& c : cases) {
    s.session.defended_at = c.defended_at;
    auto before = peer_.requests().size();
    // Judged by whether a request was made, since the return value alone would not tell a reused
    // proof from a new one.
    ensure_recent_step_up(s);
    EXPECT_EQ(peer_.requests().size() > before, c.proves);
    if (c.proves) {
      auto saved = read_session_file(s.profile);
      // The new time has to reach the file as well, or the next command would prove itself again
      // within the same hour.
      EXPECT_EQ((*saved)->defended_at, s.session.defended_at);
      // `now` was taken before the loop, so a proof made inside it cannot be older.
      EXPECT_GE(*s.session.defended_at, now);
    }
  }

  // A service slower than 3 seconds: no proof counted, nothing saved.
  s.session.defended_at = std::nullopt;
  // The file is reset along with the session in memory, because a time saved by the cases above
  // would hide whether the slow attempt wrote one.
  ASSERT_TRUE(save_session_file(s.profile, s.session));
  peer_.route(Object{{"path", "/v1/account/step-up/challenge"}, {"body", R"({"id":"x","challenge":""})"},
                     {"fault", Object{{"delay_ms", 4000}}}});
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(ensure_recent_step_up(s));
  // The bound lies between the 3 second limit and the 4 second delay, so passing it shows the call
  // gave up instead of waiting for the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3800));
  EXPECT_FALSE(s.session.defended_at);
  EXPECT_FALSE((*read_session_file(s.profile))->defended_at);
}

TEST_F(AccountFlow, RecoveryPhraseUnlocksASecondProfile) {
  auto a = signed_up("a", "ada@example.test");
  // The cheap costs travel with the wrapper, so the unlock below is cheap too without being told
  // of them.
  auto phrase = add_recovery_phrase(a, kCheap);
  ASSERT_TRUE(phrase) << phrase.error().describe();

  // A second profile that knows only the account and a stale token.
  auto b_profile = profile("b");
  // The copy keeps the server, the account id and the email. CredentialReach holds no device id
  // and no sealed identity, so the phrase is the only way this profile can reach the identity.
  Session stale = a.session;
  stale.token = "expired";
  stale.reach = CredentialReach{};
  ASSERT_TRUE(save_session_file(b_profile, stale));
  auto b = open_account_session(b_profile);
  ASSERT_TRUE(b);
  // The unlock material is read with the current token; the stale one is only replaced after.
  b->client.token = a.session.token;

  // Three words do not form a valid phrase, so the error is about the phrase itself and not about
  // a failed decryption.
  auto wrong = unlock_with_phrase(*b, "abandon abandon abandon");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().describe(), "crypto: not a valid recovery phrase");

  // Spaces and a line end around the phrase, as a paste may bring, must not matter.
  auto outcome = unlock_with_phrase(*b, "  " + *phrase + "\n");
  ASSERT_TRUE(outcome) << outcome.error().describe();
  EXPECT_TRUE(std::holds_alternative<Registered>(outcome->registration));
  EXPECT_EQ(public_of(*b), public_of(a));
  auto saved = read_session_file(b_profile);
  const auto& full = std::get<FullReach>((*saved)->reach);
  EXPECT_TRUE(full.registered);
  // Both profiles hold the same identity, but each device has its own key and so its own id.
  EXPECT_NE(full.id, std::get<FullReach>(a.session.reach).id);
  // The service lists both devices and the phrase; the new device defends its session by itself.
  EXPECT_EQ(account_state(state()).find("wrappers")->as_array().size(), 3u);
  auto reopened = open_account_session(b_profile);
  ASSERT_TRUE(reopened);
  // `reopened` was built from the saved file, so with the cached key gone too, the defence rests
  // on what the unlock stored and not on the token lent to b's client above.
  forget_cached_device_key(b_profile);
  auto defended = defend_session(*reopened);
  ASSERT_TRUE(defended) << defended.error().describe();

  // Registering again names the wrapper it replaces and is already registered.
  auto again = register_device(*reopened);
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::holds_alternative<AlreadyRegistered>(*again));
  auto body = base::json::parse(peer_.requests().back().find("body")->as_string());
  // Naming the wrapper to be replaced lets the service swap it instead of listing the same device
  // twice.
  EXPECT_EQ(body->find("device")->find("previous_wrapper")->as_string(), full.id);
}

TEST_F(AccountFlow, UnlockWithoutAPhraseWrapperAndARegistrationUnderAnotherId) {
  auto a = signed_up("a", "ada@example.test");
  // The account has only its device wrapper. "x" is no valid phrase either, yet the error names
  // the missing way to unlock, so the wrappers are looked at before the phrase is judged.
  auto none = unlock_with_phrase(a, "x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().describe(), "this account has no way to unlock that works here");

  // Kept as bytes, so the later comparisons show that neither the refused registration nor the new
  // listing touched the file.
  auto before = *base::read_file(a.profile.dir / "session.json");
  // An id that differs only in the case of its letters still counts as another identity: the
  // answer must match exactly.
  std::string upper = std::get<FullReach>(a.session.reach).id;
  // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // One use only, so the relist_device call that succeeds below gets the peer's own answer again.
  peer_.route(Object{{"method", "POST"}, {"path", "/v1/account/wrappers"}, {"body", R"({"id":")" + upper + R"("})"}, {"times", 1}});
  auto r = register_device(a);
  ASSERT_FALSE(r);
  // The service answered with success; the 409 is set on the device, where the mismatch is found.
  EXPECT_EQ(r.error().status, 409);
  EXPECT_EQ(r.error().describe(), "Device registration returned a different identity");
  EXPECT_EQ(*base::read_file(a.profile.dir / "session.json"), before);

  // Listing again asks for presence first, names no previous wrapper and saves nothing.
  auto sent = peer_.requests().size();
  {
    base::testing::ScopedEnv deny("OLVA_PRESENCE", "deny");
    EXPECT_EQ(relist_device(a).error().kind, ClientErrorKind::PresenceCancelled);
  }
  // The count is unchanged after the refusal, so the question of presence is settled before the
  // listing is sent.
  EXPECT_EQ(peer_.requests().size(), sent);
  ASSERT_TRUE(relist_device(a));
  auto body = base::json::parse(peer_.requests().back().find("body")->as_string());
  EXPECT_TRUE(body->find("device")->find("previous_wrapper")->is_null());
  EXPECT_EQ(*base::read_file(a.profile.dir / "session.json"), before);

  // This route has no limit on its uses and answers both calls below. register_device reports the
  // failure as a NotRegistered value, so its caller can carry on, while relist_device returns it
  // as an error.
  peer_.route(Object{{"method", "POST"}, {"path", "/v1/account/wrappers"}, {"status", 500}, {"body", "{}"}});
  auto failed = register_device(a);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(std::holds_alternative<NotRegistered>(*failed));
  EXPECT_FALSE(relist_device(a));
}

TEST_F(AccountFlow, DeviceCodeSignInApprovedBySecondDevice) {
  auto a = signed_up("a", "ada@example.test");
  auto grant = start_device_sign_in(new_api_client(peer_.base()), "laptop", "cli", std::nullopt, false);
  ASSERT_TRUE(grant) << grant.error().describe();
  auto c_profile = profile("c");
  // The grant is written and read back, and the copy that was read is the one polled below. A
  // sign-in therefore outlives a restart between the request and its approval, which needs the
  // seed to come back unchanged.
  ASSERT_TRUE(save_pending_grant(c_profile, *grant));
  auto kept = read_pending_grant(c_profile);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->seed, grant->seed);

  auto listed = list_device_requests(a);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // The approver compares this fingerprint with the one on the asking device, so both sides have
  // to arrive at the same text.
  EXPECT_EQ((*listed)[0].fingerprint, grant->fingerprint);
  auto found = look_up_device_request(a, grant->user_code);
  ASSERT_TRUE(found) << found.error().describe();
  EXPECT_FALSE(found->scoped);
  // Approved before the poll starts, so the grant is already decided when the waiting device first
  // asks.
  approve(a, *found);

  int sleeps = 0;
  auto c = poll_device_sign_in(c_profile, **kept, [&](std::chrono::seconds) { ++sleeps; });
  ASSERT_TRUE(c) << c.error().describe();
  EXPECT_EQ(c->session.email, "ada@example.test");
  // The identity was never sent in the clear: it came to this profile through the master key that
  // `approve` wrapped to the request's key.
  EXPECT_EQ(public_of(*c), public_of(a));
  EXPECT_TRUE(std::get<FullReach>(c->session.reach).registered);
  auto reopened = open_account_session(c_profile);
  ASSERT_TRUE(reopened);
  ASSERT_TRUE(defend_session(*reopened));
}

TEST_F(AccountFlow, DeviceCodeSignInRefusals) {
  auto a = signed_up("a", "ada@example.test");
  auto client = new_api_client(peer_.base());
  // A declined request gives 403. A full request admitted without the wrapped master key gives
  // 502, as the answer lacks what the device needs. A scoped request that does bring the master
  // key gives 409, since a scoped device must not hold the identity.
  struct Case {
    const char* name;
    bool scoped, wrapper, deny;
    std::uint16_t status;
  } cases[] = {{"declined", false, false, true, 403},
               {"full without wrapper", false, false, false, 502},
               {"scoped given the master key", true, true, false, 409}};
  for (const auto& c : cases) {
    auto grant = start_device_sign_in(client, "laptop", "cli", c.scoped ? std::optional<std::string>("org-1") : std::nullopt,
                                      c.scoped);
    ASSERT_TRUE(grant);
    auto found = look_up_device_request(a, grant->user_code);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->scoped, c.scoped);
    if (c.deny) ASSERT_TRUE(api_post<Value>(a.client, "/v1/device/deny", Object{{"user_code", grant->user_code}}));
    else approve(a, *found, c.wrapper);
    // Each case has its own profile, so the file checks below cannot be met or spoiled by what
    // another case left.
    auto p = profile(std::string("p-") + c.name);
    auto r = poll_device_sign_in(p, *grant, no_sleep);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().status, c.status) << c.name;
    // A refused sign-in stores neither a session nor a device key, so the profile still counts as
    // not signed in.
    EXPECT_FALSE(std::filesystem::exists(p.dir / "session.json")) << c.name;
    EXPECT_FALSE(std::filesystem::exists(p.dir / "device.key")) << c.name;
  }

  // A scoped request admitted without the master key signs in scoped, holding no identity.
  auto scoped = start_device_sign_in(client, "build box", "cli", "org-1", true);
  ASSERT_TRUE(scoped);
  auto body = base::json::parse(peer_.requests().back().find("body")->as_string());
  EXPECT_EQ(body->find("reach_org")->as_string(), "org-1");
  auto asked = look_up_device_request(a, scoped->user_code);
  ASSERT_TRUE(asked);
  approve(a, *asked, false);
  auto admitted = poll_device_sign_in(profile("scoped"), *scoped, no_sleep);
  ASSERT_TRUE(admitted) << admitted.error().describe();
  // The device id was fixed when the request was started: it is the grant's own wrapper id, not
  // one handed out on approval.
  EXPECT_EQ(std::get<ScopedReach>(admitted->session.reach).device, scoped->wrapper_id);
  EXPECT_FALSE(admitted->identity);
  // There is nothing to unseal, and the kind of the error lets a caller tell this from a session
  // that is merely locked.
  EXPECT_EQ(unseal_saved_identity(*admitted).error().kind, ClientErrorKind::ScopedDevice);

  // A withdrawn request can no longer be looked up.
  auto withdrawn = start_device_sign_in(client, "laptop", "cli", std::nullopt, false);
  ASSERT_TRUE(withdrawn);
  ASSERT_TRUE(cancel_device_sign_in(*withdrawn));
  EXPECT_EQ(look_up_device_request(a, withdrawn->user_code).error().status, 404);

  // An expired grant is refused before any poll, and its pending file is dropped.
  auto grant = start_device_sign_in(client, "laptop", "cli", std::nullopt, false);
  ASSERT_TRUE(grant);
  // Only the local copy is made old, so the refusal comes from this device's own clock. At the
  // service the request stays open, and the fingerprint case at the end looks it up.
  grant->expires_at = unix_time_millis() - 1;
  auto kept = profile("kept");
  ASSERT_TRUE(save_pending_grant(kept, *grant));
  auto stale = read_pending_grant(kept);
  ASSERT_TRUE(stale);
  // The read succeeds with an empty value: an expired grant counts as no grant, not as an error.
  EXPECT_FALSE(*stale);
  EXPECT_FALSE(std::filesystem::exists(kept.dir / "pending-grant.json"));
  auto before = peer_.requests().size();
  auto late = poll_device_sign_in(profile("late"), *grant, no_sleep);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().describe(), "that request expired; start signing in again");
  EXPECT_EQ(peer_.requests().size(), before);

  // A published fingerprint that is not the key's own.
  peer_.command(Object{{"cmd", "account_tamper"}, {"what", "lookup_fingerprint"}});
  auto lied = look_up_device_request(a, grant->user_code);
  ASSERT_FALSE(lied);
  EXPECT_EQ(lied.error().describe(),
            "the key history for laptop does not verify: that request's fingerprint does not match the key it "
            "published, which only happens if something between here and the other device is lying");
  // One request with a wrong fingerprint fails the whole listing; it is not left out quietly.
  EXPECT_FALSE(list_device_requests(a));
}

TEST_F(AccountFlow, RotationIsAttestedAndTheKeyHistoryFollowsIt) {
  auto a = signed_up("a", "ada@example.test");
  auto b = signed_up("b", "bob@example.test");
  // The first fetch makes b remember this key. Each later fetch has to show a history that leads
  // on from the remembered one.
  auto first = fetch_account_keys_checked(b, a.session.account_id);
  ASSERT_TRUE(first) << first.error().describe();
  EXPECT_EQ(first->raw, public_of(a));

  // One organization holding one keyring key: it is granted again, wrapped to the new identity.
  peer_.command(Object{{"cmd", "account_set"}, {"email", "ada@example.test"},
                       {"orgs", Array{Object{{"org_id", "org-1"}, {"member_id", "m-1"}}}}});
  // Plays the part of opening the organization's vault: one keyring at epoch 4 with its key.
  // Rotation has to wrap that key for the new identity, and the epoch is what the grant is
  // recognized by below.
  auto opener = [](const AccountSession&, const std::string&) -> ClientResult<OpenedVault> {
    OpenedVault v;
    Keyring k;
    k.id.value = "kr-1";
    k.epoch = 4;
    v.snapshot.keyrings.push_back(k);
    v.keyring_keys.emplace("kr-1", crypto::Key32());
    return v;
  };
  auto dropped = rotate_account_master(a, opener);
  ASSERT_TRUE(dropped) << dropped.error().describe();
  EXPECT_EQ(*dropped, 1u);
  auto st = state();
  auto grants = st.find("grants")->as_array();
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].find("member")->as_string(), "ada@example.test");
  // The epoch stays 4: the member's identity changed, not the keyring, so the same key is granted
  // again.
  EXPECT_EQ(grants[0].find("epoch")->as_u64(), 4u);
  // The file exists only while a rotation is unsettled. Left behind, it would make the next
  // command try to settle one that is already done.
  EXPECT_FALSE(std::filesystem::exists(a.profile.dir / "rotation-pending.json"));

  // This device works with the new identity at once and after a restart.
  ASSERT_TRUE(step_up(a, true));
  auto reopened = open_account_session(a.profile);
  // Without this the defence could use the key in memory and would not show that the new device
  // key was stored.
  forget_cached_device_key(a.profile);
  ASSERT_TRUE(defend_session(*reopened));
  EXPECT_EQ(public_of(*reopened), public_of(a));

  auto second = fetch_account_keys_checked(b, a.session.account_id);
  ASSERT_TRUE(second) << second.error().describe();
  // rotate_account_master changed `a` in place, so public_of(a) is now the new key. b remembered
  // the old one and accepts the new one because the old key signed it.
  EXPECT_EQ(second->raw, public_of(a));
  // After an accepted change the remembered key moves forward, and the next check starts from the
  // new key.
  EXPECT_EQ(read_known_key(b.profile, a.session.account_id)->value(), public_of(a));

  // Tampered histories are refused and the remembered key stays.
  peer_.command(Object{{"cmd", "account_tamper"}, {"email", "ada@example.test"}, {"what", "history_signature"}});
  // The history still lists the expected account, but a signature in it no longer holds, so the
  // error comes from the signature check.
  auto forged = fetch_account_keys_checked(b, a.session.account_id);
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().describe(),
            "the key history for " + a.session.account_id + " does not verify: crypto: signature did not verify");
  peer_.command(Object{{"cmd", "account_tamper"}, {"email", "ada@example.test"}, {"what", "history_swap"}});
  auto swapped = fetch_account_keys_checked(b, a.session.account_id);
  ASSERT_FALSE(swapped);
  // Here the history does not contain the key b remembers. A consistent history is not enough; it
  // must also connect to what was seen before.
  EXPECT_NE(swapped.error().describe().find("do not share anything with this account"), std::string::npos);
  // Checked after both refusals. If a refused key were stored, the next fetch would start from the
  // forged key and could accept it.
  EXPECT_EQ(read_known_key(b.profile, a.session.account_id)->value(), public_of(a));
}

TEST_F(AccountFlow, RemindersAreSealedToTheRecipientsCheckedKey) {
  auto a = signed_up("a", "ada@example.test");
  auto b = signed_up("b", "bob@example.test");
  const std::string& from = a.session.account_id;
  // The last argument is the optional email text. Left out, it has to appear in the body as null.
  auto sent = send_reminder(a, "org-1", b.session.account_id, "standup", "buy milk", std::nullopt);
  ASSERT_TRUE(sent) << sent.error().describe();
  EXPECT_TRUE(sent->desktop);
  auto last = peer_.requests().back();
  EXPECT_EQ(last.find("path")->as_string(), "/v1/orgs/org-1/reminders");
  auto body = base::json::parse(last.find("body")->as_string()).value();
  EXPECT_EQ(body.find("to")->as_string(), b.session.account_id);
  EXPECT_EQ(body.find("reminder")->as_string(), "standup");
  EXPECT_TRUE(body.find("email")->is_null());
  auto sealed = crypto::base64_decode(body.find("sealed")->as_string(), true).value();

  // The recipient needs the sender's account id as well as the sealed bytes, because the signature
  // is checked against that account's keys.
  auto opened = open_reminder(b, from, sealed);
  ASSERT_TRUE(opened) << opened.error().describe();
  EXPECT_EQ(*opened, "buy milk");
  // Only the recipient opens it, and only as sent by its signer.
  EXPECT_EQ(open_reminder(a, from, sealed).error().kind, ClientErrorKind::Crypto);
  // The right recipient naming the wrong sender fails as well, so a reminder cannot be passed off
  // as coming from another account.
  EXPECT_EQ(open_reminder(b, b.session.account_id, sealed).error().kind, ClientErrorKind::Crypto);

  ASSERT_TRUE(send_reminder(a, "org-1", b.session.account_id, "standup", "tea", "at five"));
  // The email text goes out as plain text beside the sealed reminder, so the caller decides what
  // may be read outside it.
  EXPECT_EQ(base::json::parse(peer_.requests().back().find("body")->as_string())->find("email")->as_string(),
            "at five");

  // A locked session does neither; it posts nothing.
  AccountSession locked = b;
  // Only the copy loses its identity; b itself stays unlocked.
  locked.identity.reset();
  auto before = peer_.requests().size();
  EXPECT_EQ(open_reminder(locked, from, sealed).error().describe(), "locked: run `olva account unlock`");
  EXPECT_EQ(send_reminder(locked, "org-1", from, "standup", "x", std::nullopt).error().describe(),
            "locked: run `olva account unlock`");
  // A locked session may still read from the service, so the method of each new request is checked
  // and not their number.
  for (std::size_t i = before; i < peer_.requests().size(); ++i)
    EXPECT_EQ(peer_.requests()[i].find("method")->as_string(), "GET");

  // A recipient whose history no longer holds the remembered key: the key check's own error, nothing sent.
  peer_.command(Object{{"cmd", "account_tamper"}, {"email", "bob@example.test"}, {"what", "history_swap"}});
  before = peer_.requests().size();
  auto refused = send_reminder(a, "org-1", b.session.account_id, "standup", "x", std::nullopt);
  ASSERT_FALSE(refused);
  // The expected text comes from running the key check again, so the reminder must pass the error
  // on without words of its own.
  EXPECT_EQ(refused.error().describe(), fetch_account_keys_checked(a, b.session.account_id).error().describe());
  EXPECT_NE(refused.error().describe().find("do not share anything with this account"), std::string::npos);
  // Taken after the comparison above, so the requests of that second key check are in the range
  // too; they also have to be plain reads.
  auto after = peer_.requests();
  for (std::size_t i = before; i < after.size(); ++i) EXPECT_EQ(after[i].find("method")->as_string(), "GET");
}

TEST_F(AccountFlow, TheServiceOpensWhatThisDeviceSealed) {
  auto a = signed_up("a", "ada@example.test");
  // The stand-in opens, with its own crypto, the device's wrapper and then the sealed identity.
  auto open_with = [&](const DeviceKey& key) {
    // Hands the device's private key to the peer as a list of numbers, so that separate code can
    // repeat the unsealing from what the service stored.
    Array bytes;
    for (auto b : key.bytes()) bytes.push_back(Value(std::uint64_t{b}));
    return peer_.command(Object{{"cmd", "account_open"}, {"email", "ada@example.test"}, {"device_key", bytes}});
  };
  // Two lowercase digits for each byte, high half first, to match the form in which the peer
  // returns the master key.
  auto hex = [](std::span<const std::uint8_t> b) {
    std::string out;
    for (auto x : b) {
      out += "0123456789abcdef"[x >> 4];
      out += "0123456789abcdef"[x & 15];
    }
    return out;
  };
  // Loaded before the rotation, so the old key is still at hand for the last check.
  auto first_key = load_device_key(a.profile).value().key.value();
  auto opened = open_with(first_key);
  ASSERT_FALSE(opened.find("error")) << base::json::write(opened);
  EXPECT_EQ(opened.find("device")->as_string(), std::get<FullReach>(a.session.reach).id);
  EXPECT_EQ(opened.find("master")->as_string(), hex(a.identity->master.span()));
  EXPECT_TRUE(opened.find("identity_matches")->as_bool());

  // After a rotation the new device key opens the new wrapper to the new identity; the old key opens nothing.
  auto no_vaults = [](const AccountSession&, const std::string&) -> ClientResult<OpenedVault> { return OpenedVault{}; };
  ASSERT_TRUE(rotate_account_master(a, no_vaults));
  // The cached key may be the one from before the rotation, and the next load has to bring the
  // stored one.
  forget_cached_device_key(a.profile);
  auto second_key = load_device_key(a.profile).value().key.value();
  // A rotation replaces the device key together with the identity.
  ASSERT_FALSE(second_key == first_key);
  auto reopened = open_with(second_key);
  ASSERT_FALSE(reopened.find("error")) << base::json::write(reopened);
  EXPECT_EQ(reopened.find("master")->as_string(), hex(a.identity->master.span()));
  EXPECT_TRUE(reopened.find("identity_matches")->as_bool());
  // Rotation leaves no wrapper for the old device key, so a copy of that key no longer leads to
  // the master key. Only the start of the message is compared.
  EXPECT_TRUE(open_with(first_key).find("error")->as_string().starts_with("no wrapper for device "));
}

TEST(KeyHistory, ChainRules) {
  auto one = crypto::generate_keyring_keys();
  auto two = crypto::generate_keyring_keys();
  ASSERT_TRUE(one && two);
  // Builds one entry. With a signer, the signature covers the account and the new public key under
  // the KeyLogEntry context, so it cannot be moved to another account; a null signer gives the
  // unsigned form that only a first entry may have.
  auto entry = [](const std::string& account, const crypto::KeyringKeys& k, const crypto::KeyringKeys* signer) {
    KeyLogEntry e;
    e.account = account;
    e.public_key = public_form(k);
    if (signer) {
      auto sig = crypto::sign_with_context(*signer, crypto::CryptoContext::KeyLogEntry,
                                           crypto::key_attestation_message(account, e.public_key));
      e.signature = Bytes(sig.begin(), sig.end());
    }
    return e;
  };
  auto unsigned_second = entry("a", *two, nullptr);
  auto signed_first = entry("a", *one, &*two);
  auto short_key = entry("a", *one, nullptr);
  // One byte short, to reach the check on length.
  short_key.public_key.pop_back();
  // Each case breaks one rule: there is at least one entry, all name one account, the first is
  // unsigned, and each later one is signed by the key before it. In the fifth case the new key
  // signs itself, so a signature is there but the old key did not make it.
  struct Case {
    std::vector<KeyLogEntry> entries;
    std::string reason;
  } cases[] = {
      {{}, "key log: no entries for that account"},
      {{entry("a", *one, nullptr), entry("b", *two, &*one)}, "key log: entries for more than one account"},
      {{signed_first}, "key log: the first entry carries a signature, so this is not the start of the history"},
      {{entry("a", *one, nullptr), unsigned_second}, "key log: a replacement key was not signed by the key it replaces"},
      {{entry("a", *one, nullptr), entry("a", *two, &*two)}, "crypto: signature did not verify"},
      {{short_key}, "crypto: unsupported or malformed envelope: identity public is the wrong length"},
  };
  for (const auto& c : cases) {
    auto r = verify_key_history(c.entries);
    ASSERT_FALSE(r) << c.reason;
    EXPECT_EQ(r.error().message, c.reason);
  }
  auto good = verify_key_history({entry("a", *one, nullptr), entry("a", *two, &*one)});
  ASSERT_TRUE(good);
  // The result is the last key of the chain, the one the account uses now.
  EXPECT_EQ(*good, public_form(*two));
}

}  // namespace
}  // namespace olva::client::account

namespace olva::client::account {
namespace {

// For each step, a child process rotates a fresh account and exits as soon as that step is
// reported. The parent then goes on with only what the child left on disk and at the service, as
// the next command would.
TEST_F(AccountFlow, RotationKilledAtAnyStepLeavesARecoverableAccount) {
  const RotationStep steps[] = {RotationStep::GrantsSent, RotationStep::PendingWritten, RotationStep::Rotated,
                                RotationStep::DeviceKeyStored, RotationStep::SessionSaved};
  int n = 0;
  for (RotationStep step : steps) {
    // A new name for each round gives a new profile and a new account, so no round inherits the
    // state of an earlier one.
    std::string name = "k" + std::to_string(n++);
    auto a = signed_up(name, name + "@example.test");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::alarm(20);
      // The child opens the session from its files and does not use the parent's object, as a
      // separate command would.
      auto s = open_account_session(a.profile);
      if (!s || !unseal_saved_identity(*s)) ::_exit(2);
      auto r = rotate_account_master(*s, {}, [&](RotationStep at) {
        // _exit runs no destructors and no exit handlers, so nothing is tidied up on the way out
        // and the shared temporary directory stays for the parent.
        if (at == step) ::_exit(0);  // killed here
      });
      ::_exit(r ? 3 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Only the exit in the callback gives 0. A session that would not open gives 2, a rotation
    // that ended without reaching the step 3, and one that failed 4; the alarm ends a child that
    // hangs with a signal, which WIFEXITED rejects.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << " status " << status;

    // Once the new key is stored, the rotation settles even while the service cannot be reached.
    forget_cached_device_key(a.profile);
    // At this step the new device key is stored but the session file has not been saved yet, so
    // the rest has to come from what the rotation left on disk.
    if (step == RotationStep::DeviceKeyStored) {
      auto offline = open_account_session(a.profile);
      // Port 9 on the loopback address is not expected to have a listener, so requests fail at
      // once. Only this session's client is changed; the profile keeps its real server.
      offline->client = new_api_client("http://127.0.0.1:9");
      ASSERT_TRUE(defend_session(*offline)) << name;
    }

    // The next command settles the rotation and proves the identity the service now holds.
    forget_cached_device_key(a.profile);
    auto next = open_account_session(a.profile);
    ASSERT_TRUE(next) << name;
    auto defended = defend_session(*next);
    ASSERT_TRUE(defended) << name << ": " << defended.error().describe();
    // The service checks the signed challenge against the key it holds, so this fails if the
    // device settled on the other identity.
    ASSERT_TRUE(step_up(*next, true)) << name;
    EXPECT_FALSE(std::filesystem::exists(a.profile.dir / "rotation-pending.json")) << name;
    auto now = state();
    const auto& accounts = now.find("accounts")->as_array();
    // The newest account is the last in the list, and each round signs up exactly one.
    const Value& mine = accounts[accounts.size() - 1];
    auto server_key = base::json::read<Bytes>(*mine.find("public_key"));
    EXPECT_EQ(public_of(*next), *server_key) << name;
    bool rotated = step == RotationStep::Rotated || step == RotationStep::DeviceKeyStored ||
                   step == RotationStep::SessionSaved;
    // The first two steps come before the service takes the new key, so the history keeps one
    // entry; from Rotated on it has two. Settling must neither undo a rotation the service
    // accepted nor add a second one.
    EXPECT_EQ(mine.find("history")->as_u64(), rotated ? 2u : 1u) << name;
  }
}

TEST(KnownKeys, ConcurrentWritersLoseNothing) {
  TempDir dir;
  AccountProfile p{dir.path(), true};
  // Both threads add 20 entries of their own, a0 to a19 and b0 to b19, to one file. If two updates
  // read the same old contents, the later write would drop the other's entry.
  auto writer = [&](char who) {
    for (int i = 0; i < 20; ++i)
      ASSERT_TRUE(remember_known_key(p, std::string(1, who) + std::to_string(i), Bytes{static_cast<std::uint8_t>(i)}));
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  for (char who : {'a', 'b'})
    for (int i = 0; i < 20; ++i) {
      auto key = read_known_key(p, std::string(1, who) + std::to_string(i));
      ASSERT_TRUE(key && *key) << who << i;
      // The value is the entry's own number, so a lost entry and a mixed-up one both show.
      EXPECT_EQ(**key, Bytes{static_cast<std::uint8_t>(i)});
    }
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "known-keys.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

// HOSTNAME decides whenever it is set. Set but empty, it gives the fallback name without a look at
// HOST; HOST counts only when HOSTNAME is not set at all.
TEST(DeviceLabel, FromTheHostName) {
  struct Case {
    const char* hostname;
    const char* host;
    const char* label;
  } cases[] = {{"box", "other", "box"}, {"", "other", "a terminal"}, {nullptr, "other", "other"},
               {nullptr, nullptr, "a terminal"}};
  for (const auto& c : cases) {
    // A null pointer becomes none, which unsets the variable. An empty string stays a set but
    // empty variable, and the cases depend on that difference.
    auto value = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
    base::testing::ScopedEnv hostname("HOSTNAME", value(c.hostname)), host("HOST", value(c.host));
    EXPECT_EQ(device_label(), c.label);
  }
}

TEST(SessionFile, ReadRules) {
  // A fragment without outer braces: `head` opens the object and ends in a comma, and each case
  // adds the closing brace itself.
  const std::string full = R"("reach":{"reach":"full","id":"d","blob":[1],"sealed_identity":[2]})";
  const std::string head = R"({"server":"s","token":"t","account_id":"a","email":"e","expires_at":-5,)";
  // The optional members may be missing, null or joined by unknown ones, and a negative expiry is
  // accepted. Refused are a scoped reach without its own members, a tag in the wrong case
  // ("Full"), a repeated token, a missing expiry, a fraction, and 9223372036854775808, which is
  // one more than a signed 64-bit integer can hold.
  struct Case {
    std::string text;
    bool reads;
  } cases[] = {
      {head + full + "}", true},
      {head + full + R"(,"service":true,"defended_at":null,"extra":1})", true},
      {head + R"("reach":{"reach":"credential"}})", true},
      {head + R"("reach":{"reach":"scoped"}})", false},
      {head + R"("reach":{"reach":"Full","id":"d","blob":[],"sealed_identity":[]}})", false},
      {R"({"server":"s","token":"t","token":"u","account_id":"a","email":"e","expires_at":1,)" + full + "}", false},
      {R"({"server":"s","token":"t","account_id":"a","email":"e","expires_at":1.5,)" + full + "}", false},
      {R"({"server":"s","token":"t","account_id":"a","email":"e","expires_at":9223372036854775808,)" + full + "}",
       false},
      {R"({"server":"s","token":"t","account_id":"a","email":"e",)" + full + "}", false},
  };
  for (const auto& c : cases) {
    auto r = base::json::read<Session>(c.text);
    EXPECT_EQ(r.has_value(), c.reads) << c.text;
  }
  auto s = base::json::read<Session>(head + full + "}");
  ASSERT_TRUE(s);
  // The text has neither `registered` nor `service`; both read as false.
  EXPECT_FALSE(std::get<FullReach>(s->reach).registered);
  EXPECT_FALSE(s->service);
  auto written = base::json::write_pretty(*s);
  // An absent time is written as null and not left out.
  EXPECT_NE(written.find("\"defended_at\": null"), std::string::npos);
  EXPECT_NE(written.find("\"service\": false"), std::string::npos);
  // Equal positions mean that the tag is the first member written inside the reach object.
  EXPECT_EQ(written.find("\"reach\": {\n    \"reach\": \"full\""), written.find("\"reach\": {"));
}

TEST(AccountKeys, PhraseWrapperOpensOnlyWithItsPhraseAndBoundedCosts) {
  auto made = generate_account_keys();
  ASSERT_TRUE(made);
  EXPECT_EQ(made->device.id.size(), 64u);
  EXPECT_EQ(made->sealed_identity.size(), 74u);
  auto wrapper = make_phrase_wrapper(made->keys.master.span(), 64, 1, 1);
  ASSERT_TRUE(wrapper);
  EXPECT_EQ(wrapper->blob.size(), 74u);
  // The stretch costs are kept in the wrapper, so opening it needs only the phrase and the sealed
  // identity.
  Wrapper w{"p", "Recovery phrase", PhraseSecret{wrapper->stretch}, wrapper->blob, std::nullopt};
  auto opened = open_phrase_wrapper(w, wrapper->phrase, made->sealed_identity);
  ASSERT_TRUE(opened);
  EXPECT_EQ(public_form(opened->identity), public_form(made->keys.identity));

  // A second generated phrase is well formed, so the failure comes from the decryption and not
  // from the phrase's form.
  auto other = crypto::new_recovery_phrase();
  auto wrong = open_phrase_wrapper(w, std::string(other->phrase_text().view()), made->sealed_identity);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, crypto::CryptoErrorKind::Decrypt);

  // A cost no sane wrapper asks for is refused before any memory is spent.
  auto greedy = w;
  // 64 << 20 KiB is 67,108,864 KiB, or 64 GiB. The phrase is the right one, so the cost alone
  // causes the refusal. The costs come with the wrapper, so they have to be bounded before they
  // are used.
  std::get<PhraseSecret>(greedy.secret).stretch.memory_kib = 64u << 20;
  auto refused = open_phrase_wrapper(greedy, wrapper->phrase, made->sealed_identity);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, crypto::CryptoErrorKind::KeyDerivation);
}

}  // namespace
}  // namespace olva::client::account

namespace olva::client::account {
namespace {

TEST_F(AccountFlow, ServiceEnrolmentWaitsForApproval) {
  auto p = profile("svc");
  int shown = 0, pauses = 0;
  std::string code, shown_fingerprint;
  // The first callback shows the code and fingerprint to whoever approves; the second stands for
  // the wait between two collects and lets the test approve at a chosen moment.
  auto s = enroll_service_key(
      p, peer_.base() + "/", "issuer",
      [&](const std::string& c, const std::string& f) {
        ++shown;
        code = c;
        shown_fingerprint = f;
      },
      [&](std::chrono::seconds wait) {
        EXPECT_EQ(wait.count(), 2);
        // Approving in the second pause fixes the course: collect, pause, collect, pause, collect.
        // That gives the three collects counted below.
        if (++pauses == 2) peer_.command(Object{{"cmd", "service_approve"}, {"code", code}});
      });
  ASSERT_TRUE(s) << s.error().describe();
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(shown_fingerprint.size(), 39u);
  // The fingerprint shown for approval has to belong to the key the session ends up with, or the
  // approver would have agreed to a different key.
  EXPECT_EQ(crypto::keyring_fingerprint(crypto::derive_keyring_public_keys(s->identity->identity)), shown_fingerprint);
  int collects = 0;
  for (const auto& r : peer_.requests()) {
    // The service has no token until it is enrolled, so none of these requests may carry one. The
    // loop runs before defend_session adds requests of its own.
    EXPECT_TRUE(r.find("authorization")->is_null());
    collects += r.find("path")->as_string() == "/v1/services/collect";
  }
  EXPECT_EQ(collects, 3);
  auto saved = read_session_file(p);
  ASSERT_TRUE(saved && *saved);
  EXPECT_TRUE((*saved)->service);
  EXPECT_EQ((*saved)->server, peer_.base());
  EXPECT_TRUE(std::get<FullReach>((*saved)->reach).registered);
  auto reopened = open_account_session(p);
  ASSERT_TRUE(defend_session(*reopened));

  // A stopped wait ends the enrolment with nothing stored.
  std::stop_source stop;
  auto w = profile("svc-stopped");
  // The stop is asked for inside the pause, so it always falls between two collects and the test
  // does not depend on timing.
  auto stopped = enroll_service_key(
      w, peer_.base(), "issuer", [](const std::string&, const std::string&) {},
      [&](std::chrono::seconds) { stop.request_stop(); }, stop.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().describe(), "cancelled: the service enrolment was stopped");
  EXPECT_FALSE(std::filesystem::exists(w.dir / "session.json"));
  EXPECT_FALSE(std::filesystem::exists(w.dir / "device.key"));

  // A refused collect ends the enrolment with nothing stored.
  peer_.route(Object{{"path", "/v1/services/collect"}, {"status", 404}, {"body", R"({"error":"gone"})"}});
  auto q = profile("svc2");
  auto refused = enroll_service_key(q, peer_.base(), "issuer", [](const std::string&, const std::string&) {});
  ASSERT_FALSE(refused);
  // The service's own status reaches the caller, who can tell a refusal from a stopped wait.
  EXPECT_EQ(refused.error().status, 404);
  EXPECT_FALSE(std::filesystem::exists(q.dir / "session.json"));
  EXPECT_FALSE(std::filesystem::exists(q.dir / "device.key"));
}

TEST_F(AccountFlow, SigningBackInRenewsTheTokenAndListsThisDevice) {
  auto a = signed_up("a", "ada@example.test");
  // A reach that names another id, as after the service forgot this device.
  Session moved = a.session;
  // Only the saved reach is altered. The device key on disk is still the real one, so signing back
  // in can work out the right id and put it back.
  std::get<FullReach>(moved.reach).id = "someone-else";
  std::get<FullReach>(moved.reach).registered = false;
  ASSERT_TRUE(save_session_file(a.profile, moved));

  // As in the step-up test, the lambda ends the guard before the real attempt, which needs the
  // variable restored.
  auto refused = [&] {
    base::testing::ScopedEnv deny("OLVA_PRESENCE", "deny");
    return sign_back_in(a.profile);
  }();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ClientErrorKind::PresenceCancelled);

  auto s = sign_back_in(a.profile);
  ASSERT_TRUE(s) << s.error().describe();
  // The old token is replaced, both in the returned session and in the file.
  EXPECT_NE(s->session.token, a.session.token);
  auto saved = read_session_file(a.profile);
  EXPECT_EQ((*saved)->token, s->session.token);
  const auto& full = std::get<FullReach>((*saved)->reach);
  EXPECT_EQ(full.id, std::get<FullReach>(a.session.reach).id);
  EXPECT_TRUE(full.registered);

  auto before = *base::read_file(a.profile.dir / "session.json");
  auto changed = request_email_change(*s, " New@Example.TEST ");
  ASSERT_TRUE(changed) << changed.error().describe();
  EXPECT_EQ(changed->orphaned_invites, 2);
  // The address goes out exactly as given, spaces and capitals included.
  EXPECT_EQ(peer_.requests().back().find("body")->as_string(), R"({"email":" New@Example.TEST "})");
  // The change is only requested here, so the saved session keeps its present email.
  EXPECT_EQ(*base::read_file(a.profile.dir / "session.json"), before);
}

}  // namespace
}  // namespace olva::client::account
