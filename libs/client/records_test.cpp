// The wire records: the reading rules that callers depend on, through the record layer.

#include <gtest/gtest.h>

#include "client/account_key_records.h"
#include "client/device_records.h"
#include "client/org_records.h"
#include "client/session_records.h"
#include "client/storage_records.h"
#include "client/whoami_records.h"

namespace olva::client {
namespace {

using base::json::read;

// Gives the reader's message for a text that should be refused. A text that reads gives "(read)"
// instead, so an expectation on the message fails visibly rather than touching an error that is
// not there.
template <class T>
std::string error_of(std::string_view text) {
  auto r = read<T>(text);
  return r ? std::string("(read)") : r.error().message;
}

// A record reads from an object or from an array of its fields in order. The messages tell three
// refusals apart: an array of the wrong length, a key that is absent, and a key that is present
// with null where text is required.
TEST(Records, SessionAnswers) {
  auto a = read<Authenticated>(R"(["t","acct",5])");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->expires_at, 5);
  EXPECT_TRUE(error_of<Authenticated>(R"(["t","acct"])").starts_with("invalid length 2, expected struct Authenticated with 3 elements"));
  EXPECT_TRUE(error_of<Authenticated>("{}").starts_with("missing field `token`"));
  EXPECT_TRUE(error_of<Authenticated>(R"({"token":null,"account_id":"a","expires_at":1})").starts_with("invalid type: null, expected a string"));
  EXPECT_TRUE(error_of<EnrolledAgent>(R"({"token":"t","account_id":"a","expires_at":1})").starts_with("missing field `email`"));
}

// The revocation is a variant written in two shapes: a bare string for the alternative without
// fields, and an object with one key, the alternative's name, for the one that carries fields.
TEST(Records, AccountKeys) {
  auto removed = read<WrapperRemoved>(R"({"revocation":"delete_only"})");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(std::holds_alternative<DeleteOnly>(removed->revocation));
  auto rotate = read<WrapperRemoved>(R"({"revocation":{"rotate_master":{"rewrap":["w1"],"reissue_grants":true}}})");
  ASSERT_TRUE(rotate);
  EXPECT_EQ(std::get<RotateMaster>(rotate->revocation).rewrap, std::vector<std::string>{"w1"});
  // The alternative's fields may also come as an array, rewrap first and reissue_grants second;
  // its bare name is refused because the fields are then missing.
  EXPECT_TRUE(read<WrapperRemoved>(R"({"revocation":{"rotate_master":[["w1"],false]}})"));
  EXPECT_FALSE(read<WrapperRemoved>(R"({"revocation":"rotate_master"})"));
  auto unknown = error_of<WrapperRemoved>(R"({"revocation":"keep"})");
  EXPECT_NE(unknown.find("unknown variant `keep`"), std::string::npos) << unknown;
  EXPECT_TRUE(error_of<WrapperRemoved>("{}").starts_with("missing field `revocation`"));

  // The kind inside each secret picks the alternative, one wrapper for each of the three. The
  // extra key in the last one is skipped, and last_used_at appears in only one wrapper, so it must
  // be optional.
  auto unlock = read<UnlockMaterial>(R"({"sealed_identity":[1,2],"wrappers":[
      {"id":"d1","label":"laptop","secret":{"kind":"device","hardware":true},"blob":[9]},
      {"id":"p","label":"Recovery phrase","secret":{"kind":"phrase","stretch":{"salt":[1],"memory_kib":65536,"passes":3,"lanes":1}},"blob":[],"last_used_at":7},
      {"id":"f","label":"key","secret":{"kind":"fido_prf","extra":1},"blob":[]}]})");
  ASSERT_TRUE(unlock) << unlock.error().message;
  EXPECT_TRUE(std::get<DeviceSecret>(unlock->wrappers[0].secret).hardware);
  EXPECT_EQ(std::get<PhraseSecret>(unlock->wrappers[1].secret).stretch.memory_kib, 65536u);
  EXPECT_EQ(unlock->wrappers[1].last_used_at, 7);
  EXPECT_TRUE(std::holds_alternative<FidoPrfSecret>(unlock->wrappers[2].secret));
  // Bytes are an array of numbers in this record; the text "AAEC" in the same place is refused
  // rather than decoded.
  EXPECT_FALSE(read<UnlockMaterial>(R"({"sealed_identity":"AAEC","wrappers":[]})"));

  // In the array form only the position names a field, so swapping the list and the flag puts each
  // where the other type is expected and the read fails.
  auto choice = read<FactorChoice>(R"(["email",["totp"],true])");
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->showing, "email");
  EXPECT_FALSE(read<FactorChoice>(R"(["email",true,["totp"]])"));
  // The count is signed: -1 reads as it stands and is not refused.
  EXPECT_EQ(read<MasterRotated>(R"({"dropped":-1})")->dropped, -1);
}

TEST(Records, DeviceSignIn) {
  // The state key selects the alternative wherever it stands in the object; here token comes
  // before it, so the reader cannot depend on seeing the tag first.
  auto granted = read<PollResult>(R"({"token":"t","state":"granted","account_id":"a","expires_at":1,"scopes":[]})");
  ASSERT_TRUE(granted) << granted.error().message;
  EXPECT_EQ(std::get<Granted>(*granted).token, "t");
  // An alternative without fields still accepts other keys beside the tag and skips them.
  EXPECT_TRUE(std::holds_alternative<Pending>(read<PollResult>(R"({"state":"pending","extra":[1]})").value()));
  // Tags match by exact case, a repeated tag is an error even when both values agree, and a
  // missing tag is reported as a missing field.
  auto bad = error_of<PollResult>(R"({"state":"Granted"})");
  EXPECT_NE(bad.find("unknown variant `Granted`"), std::string::npos) << bad;
  EXPECT_TRUE(error_of<PollResult>(R"({"state":"denied","state":"denied"})").starts_with("duplicate field `state`"));
  EXPECT_TRUE(error_of<PollResult>("{}").starts_with("missing field `state`"));
  // In the array form the tag comes first and is not counted: "granted" is followed by two values
  // where four are expected.
  auto short_granted = error_of<PollResult>(R"(["granted","t","a"])");
  EXPECT_NE(short_granted.find("struct variant PollResult::Granted with 4 elements"), std::string::npos) << short_granted;

  // Three values stop short of reach, the fourth and last required field, so the read fails. The
  // message still gives the full count of 5, and the name Looked rather than the C++ type's name.
  auto looked = error_of<DeviceLookup>(R"(["l","f",[1]])");
  EXPECT_NE(looked.find("struct Looked with 5 elements"), std::string::npos) << looked;
  // The array forms may stop after their last required field.
  auto looked_short = read<DeviceLookup>(R"(["l","f",[1],"full"])");
  ASSERT_TRUE(looked_short) << looked_short.error().message;
  EXPECT_FALSE(looked_short->reach_org);
  // Six of the seven values are enough, since only invite_proof is left off. The five-value array
  // below ends before user_code, which is required, and is refused with the full length in its
  // message.
  auto asking_short = read<Asking>(R"(["l","f",[1],"scoped","o","U"])");
  ASSERT_TRUE(asking_short) << asking_short.error().message;
  EXPECT_EQ(asking_short->user_code, "U");
  EXPECT_FALSE(asking_short->invite_proof);
  EXPECT_NE(error_of<Asking>(R"(["l","f",[1],"scoped","o"])").find("invalid length 5, expected struct Asking with 7 elements"),
            std::string::npos);
  // In the object form an optional field in the middle, such as reach_org, may be left out; an
  // array has to fill that place to reach user_code.
  auto asking = read<Asking>(R"({"label":"l","fingerprint":"f","public_key":[1],"reach":"scoped","user_code":"U"})");
  ASSERT_TRUE(asking);
  EXPECT_FALSE(asking->reach_org);
  EXPECT_TRUE(is_scoped_reach(asking->reach));
  EXPECT_FALSE(is_scoped_reach("Scoped"));
  // The empty optional is left out of the output altogether, unlike the nonce of RelaySend and the
  // host_key of Dial, which are written as null. Changing one style to the other would change the
  // request body.
  EXPECT_EQ(base::json::write(DeviceStart{"l", "desktop", "full", std::nullopt, {1}, "fp"}),
            R"({"label":"l","kind":"desktop","reach":"full","device_public":[1],"device_fingerprint":"fp"})");
}

// Only the fields given here are needed for a read. The organization entry carries just its two
// ids, so its other fields take their defaults, and admin must default to false so that silence
// grants nothing.
TEST(Records, WhoAmIDefaults) {
  auto who = read<WhoAmI>(R"({"account_id":"a","email":"e","kind":"human","email_verified":true,
      "default_organization_finished":false,"organizations":[{"org_id":"o","member_id":"m"}]})");
  ASSERT_TRUE(who) << who.error().message;
  EXPECT_FALSE(who->said_where_from);
  EXPECT_FALSE(who->first_name);
  ASSERT_EQ(who->organizations.size(), 1u);
  EXPECT_EQ(who->organizations[0].members, 1);  // absent means one member, not zero
  EXPECT_FALSE(who->organizations[0].admin);
  // Unknown keys are skipped whole, nested arrays and objects included, so the reader must step
  // over a value of any depth and not just a plain one.
  EXPECT_EQ(read<WhoEmail>(R"({"email":"e","anything":[1,{"x":2}]})")->email, "e");
}

TEST(Records, OrganizationAnswers) {
  // The outer array is the record in its array form and the inner one is its single field, the
  // member list. Hence "[]" below is a record with no fields, an error, and not an empty
  // directory.
  auto dir = read<Directory>(R"([[{"email":"e","member_id":"m","handle":"h","active":false,"joined_at":1}]])");
  ASSERT_TRUE(dir) << dir.error().message;
  EXPECT_FALSE(dir->members[0].admin);
  EXPECT_NE(error_of<Directory>("[]").find("struct Directory with 1 element"), std::string::npos);
  EXPECT_TRUE(error_of<Directory>(R"({"people":[]})").starts_with("missing field `members`"));

  // The reach is read into an enum here, and its spelling is matched by exact case: "scoped" reads
  // and "Scoped" is refused instead of falling back to some default.
  auto device = read<DeviceInOrg>(R"({"device":"d","public":[1,2],"reach":"scoped","label":"l"})");
  ASSERT_TRUE(device) << device.error().message;
  EXPECT_EQ(device->reach, DeviceReach::scoped);
  EXPECT_FALSE(read<DeviceInOrg>(R"({"device":"d","public":[1,2],"reach":"Scoped","label":"l"})"));

  // A missing orphaned list reads as an empty one, so callers can loop over it without asking
  // whether the answer carried it.
  auto removed = read<MemberRemoved>(R"({"rotate":["k"],"rotate_secrets":[]})");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->orphaned.empty());
  EXPECT_TRUE(read<Removal>(R"({"rotate":[],"rotate_secrets":[],"orphaned":["x"]})"));
  EXPECT_NE(error_of<JoinAsked>(R"(["o",null,[]])").find("struct JoinAsked with 4 elements"), std::string::npos);
}

// For included_bytes an absent key and an explicit null both mean no value, which callers must
// keep apart from a limit of 0. The two byte counts are required.
TEST(Records, StorageAndCatalog) {
  auto s = read<BackupStorageStatus>(R"({"stored_bytes":0,"reserved_bytes":0})");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->included_bytes);
  EXPECT_FALSE(read<BackupStorageStatus>(R"({"included_bytes":null,"stored_bytes":1,"reserved_bytes":2})")->included_bytes);
  EXPECT_TRUE(error_of<BackupStorageStatus>(R"({"stored_bytes":1})").starts_with("missing field `reserved_bytes`"));
  // The array form has no way to skip its first field: null must hold the place. With [10,20] the
  // length is 2 instead of 3, and the values are refused rather than shifted onto the wrong
  // fields.
  EXPECT_EQ(read<BackupStorageStatus>("[null,10,20]")->reserved_bytes, 20);
  EXPECT_NE(error_of<BackupStorageStatus>("[10,20]").find("struct Status with 3 elements"), std::string::npos);

  // The two models give rates in different shapes, an object and an empty array. Writing the
  // catalog back must give the same text, which shows that rates are carried through as they came
  // and that the key order is stable.
  std::string text =
      R"({"default_model":"m2","models":[{"id":"m1","provider":"p","rates":{"input":1},"context_tokens":1,"max_output_tokens":2,"max_compaction_output_tokens":3},{"id":"m2","provider":"p","rates":[],"context_tokens":1,"max_output_tokens":2,"max_compaction_output_tokens":3}]})";
  auto catalog = read<Catalog>(text);
  ASSERT_TRUE(catalog) << catalog.error().message;
  EXPECT_EQ(base::json::write(*catalog), text);
  ASSERT_TRUE(default_model_of(*catalog));
  EXPECT_EQ(default_model_of(*catalog)->id, "m2");
  // Ids are compared byte for byte, so "M2" does not find "m2" and the lookup gives a null
  // pointer; callers must check it before use.
  catalog->default_model = "M2";
  EXPECT_FALSE(default_model_of(*catalog));
}

}  // namespace
}  // namespace olva::client

#include "client/api.h"
#include "client/host_records.h"
#include "client/share_records.h"
#include "client/sso_records.h"
#include "client/usage_records.h"
#include "client/vault_records.h"
#include "client/wrappers.h"

namespace olva::client {
namespace {

// One snapshot with both forms of most parts: fields present and absent, item kinds as a plain
// name and as an object with the key other, and holders of two kinds. The assertions on the list
// sizes come before the indexing that relies on them.
TEST(Records, VaultSnapshot) {
  auto snap = base::json::read<VaultSnapshot>(R"({
    "keyrings":[{"id":"k1","kind":"org","epoch":2},{"id":"k2","kind":"vault","epoch":0,"public":[1],"label":null,"is_default":true}],
    "grants":[{"keyring":"k1","holder":{"id":"m1","kind":"member"},"epoch":2,"blob":[3],"granted_by":"m0"}],
    "records":[{"id":"r1","vault":"k2","kind":"ssh_key","direct":[{"kind":"device","id":"d1"}]},
               {"id":"r2","vault":"k2","kind":{"other":"printer"},"direct":[],"key":[1],"created_at":5}],
    "members":[{"member":"m1","active":true}],
    "permissions":[{"keyring":"k1","permission":"invite"},{"keyring":"k1","permission":"fly"}]})");
  ASSERT_TRUE(snap) << snap.error().message;
  EXPECT_TRUE(snap->keyrings[0].public_keys.empty());
  EXPECT_TRUE(snap->keyrings[1].is_default);
  EXPECT_EQ(std::get<MemberId>(snap->grants[0].holder).value, "m1");
  EXPECT_EQ(vault_item_kind_name(snap->records[0].kind), "ssh_key");
  EXPECT_EQ(vault_item_kind_name(snap->records[1].kind), "printer");
  EXPECT_TRUE(std::holds_alternative<DeviceId>(snap->records[0].direct[0]));
  // Two rows go in and one comes out: "fly" names no permission and is dropped, yet the snapshot
  // as a whole still reads. The row keeps its permission as text for that reason.
  auto perms = snapshot_permissions(*snap);
  ASSERT_EQ(perms.size(), 1u);
  EXPECT_EQ(perms[0].second, Permission::invite);
  // Other names are stricter: a keyring kind outside the known ones refuses the record, and the
  // bare text "other" is refused because that kind must carry its own name.
  EXPECT_FALSE(base::json::read<Keyring>(R"({"id":"k","kind":"team","epoch":0})"));
  EXPECT_FALSE(base::json::read<VaultRecord>(R"({"id":"r","vault":"k","kind":"other","direct":[]})"));
  // The version may be left out but may not be null, so for this field the two are not the same.
  EXPECT_FALSE(base::json::read<DeclarationOut>(R"({"body":[],"key":[],"version":null})"));
  EXPECT_EQ(base::json::read<DeclarationOut>(R"({"body":[],"key":[]})")->written_by, "");

  // A grant's expiry may be left out of its object, never out of its array.
  const char* holder = R"({"kind":"member","id":"m1"})";
  // The error position is that of the closing bracket: 6 characters open the array and give the
  // keyring, the holder takes 27 and the rest 12, which makes column 45. Changing the holder text
  // moves it.
  auto five = base::json::read<KeyringGrant>(std::string(R"(["k1",)") + holder + R"(,2,[3],"m0"])");
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error().message, "invalid length 5, expected struct Grant with 6 elements at line 1 column 45");
  auto six = base::json::read<KeyringGrant>(std::string(R"(["k1",)") + holder + R"(,2,[3],"m0",null])");
  ASSERT_TRUE(six) << six.error().message;
  EXPECT_FALSE(six->expires_at);
}

// The reader's key is a variant chosen by its state, and its key named public is read into
// public_keys. The access level has a closed set of names, so an unknown one is refused with the
// accepted names listed.
TEST(Records, SharesAndRelay) {
  std::string grant = R"({"id":"s","owner":"o","reader":"r","access":"write","publisher":[1],"owner_key":[2],
      "reader_key":{"state":"ready","public":[3],"key":[4]},"publisher_key":[5],"label":[6],"signature":[7]})";
  auto entry = base::json::read<ShareEntry>(R"({"grant":)" + grant + R"(,"updated_at":9})");
  ASSERT_TRUE(entry) << entry.error().message;
  EXPECT_EQ(entry->grant.access, ShareAccess::write);
  EXPECT_EQ(std::get<ReaderReady>(entry->grant.reader_key).public_keys, std::vector<std::uint8_t>{3});
  auto access = base::json::read<ShareAccess>(R"("admin")");
  ASSERT_FALSE(access);
  EXPECT_NE(access.error().message.find("unknown variant `admin`, expected `read_only` or `write`"), std::string::npos);

  // Relay messages are told apart by type; a data message may carry several chunks at once, and an
  // alive message needs nothing but its type.
  auto data = base::json::read<Relayed>(R"({"type":"data","connection":"c","chunks":["a","b"],"extra":1})");
  ASSERT_TRUE(data);
  EXPECT_EQ(std::get<RelayData>(*data).chunks.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<RelayAlive>(base::json::read<Relayed>(R"({"type":"alive"})").value()));
  EXPECT_EQ(base::json::write(RelaySend{5, std::nullopt, {"x"}, true, "sig"}),
            R"({"at":5,"nonce":null,"chunks":["x"],"close":true,"signature":"sig"})");
}

// The provider list accepts known names only, so a single unknown one refuses the whole status. A
// missing email_domains reads as an empty list.
TEST(Records, SsoAndHostGroups) {
  auto status = base::json::read<SsoStatus>(R"({"available":["google"],"connected":null})");
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->connected);
  EXPECT_TRUE(status->email_domains.empty());
  EXPECT_FALSE(base::json::read<SsoStatus>(R"({"available":["okta"]})"));
  // Outcome and join result are both chosen by kind, and the fields of the chosen alternative sit
  // beside it in the same object.
  auto outcome = base::json::read<SsoOutcome>(R"({"kind":"needs_admin","url":"https://x"})");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(std::get<SsoNeedsAdmin>(*outcome).url, "https://x");
  auto joined = base::json::read<std::vector<Joined>>(R"([{"org_id":"o","result":{"kind":"asked","approvers":["a"]}}])");
  ASSERT_TRUE(joined);
  EXPECT_EQ(std::get<JoinAskedApproval>((*joined)[0].result).approvers[0], "a");

  // A port must be a whole number from 0 to 65535: one too many, a negative and a fraction are
  // refused rather than wrapped or rounded. The top value 65535 is checked right after.
  for (const char* bad : {"65536", "-1", "22.5"})
    EXPECT_FALSE(base::json::read<Dial>(std::string(R"({"host":"h","user":"u","port":)") + bad + "}")) << bad;
  auto dial = base::json::read<Dial>(R"({"host":"h","port":65535,"user":"u"})");
  ASSERT_TRUE(dial);
  EXPECT_EQ(base::json::write(*dial), R"({"host":"h","port":65535,"user":"u","host_key":null})");
  auto groups = base::json::read<std::vector<HostGroup>>(R"([{"label":"L","hosts":[{"value":"v","label":"l","dial":null}],"unreadable":0}])");
  ASSERT_TRUE(groups) << groups.error().message;
  EXPECT_FALSE((*groups)[0].hosts[0].dial);
  EXPECT_EQ(usage_kind_label("storage"), "Backups");
  // A state without a label is shown as it came, so a new one still displays something.
  EXPECT_EQ(usage_line_state_label("odd"), "odd");
}

// This reader is strict where the other records skip unknown keys: an extra allow_guests refuses
// the whole answer, so a rule that is not understood cannot be passed over unnoticed.
TEST(Records, SharingPolicyRefusesOtherKeys) {
  EXPECT_TRUE(AnswerReader<SharingPolicy>::read(R"({"allow_members":true})")->allow_members);
  auto r = AnswerReader<SharingPolicy>::read(R"({"allow_members":true,"allow_guests":true})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "unknown field `allow_guests`, expected `allow_members`");
}

// The plan depends on whether the removed secret could have been copied. A device key in hardware
// or a FIDO secret is just deleted; a device key kept in software calls for a new master key.
TEST(WrapperRemoval, PlansAndReports) {
  auto material = base::json::read<UnlockMaterial>(R"({"sealed_identity":[],"wrappers":[
      {"id":"hw","label":"a","secret":{"kind":"device","hardware":true},"blob":[]},
      {"id":"soft","label":"b","secret":{"kind":"device","hardware":false},"blob":[]},
      {"id":"fido","label":"c","secret":{"kind":"fido_prf"},"blob":[]},
      {"id":"phrase","label":"d","secret":{"kind":"phrase","stretch":{"salt":[],"memory_kib":1,"passes":1,"lanes":1}},"blob":[]}]})").value();
  EXPECT_TRUE(std::holds_alternative<DeleteOnly>(plan_wrapper_removal(material, "hw").value()));
  EXPECT_TRUE(std::holds_alternative<DeleteOnly>(plan_wrapper_removal(material, "fido").value()));
  auto rotate = std::get<RotateMaster>(plan_wrapper_removal(material, "soft").value());
  // The wrappers that stay must be wrapped again under the new key: all four except the removed
  // "soft", in the order they are stored.
  EXPECT_EQ(rotate.rewrap, (std::vector<std::string>{"hw", "fido", "phrase"}));
  EXPECT_TRUE(rotate.reissue_grants);
  EXPECT_EQ(plan_wrapper_removal(material, "HW").error().message, "no such wrapper");
  // With one wrapper left even the hardware one is refused, since deleting it would lock the
  // account for good.
  UnlockMaterial lone{{}, {material.wrappers[0]}};
  EXPECT_EQ(plan_wrapper_removal(lone, "hw").error().message,
            "that is the only way into this account; add another first");

  // A delete answered as if a rotation had run: no claim that keys were replaced.
  std::string report = wrapper_removal_report(false, Revocation{RotateMaster{{"x"}, true}});
  EXPECT_EQ(report.find("keys were replaced"), std::string::npos);
  EXPECT_EQ(wrapper_removal_report(false, Revocation{DeleteOnly{}}),
            "revoked. the secret was in hardware that cannot export it,\nso there is nothing left to worry about.\n");
  EXPECT_TRUE(wrapper_removal_report(true, Revocation{DeleteOnly{}}).starts_with("revoked, and your account's keys were replaced.\n"));
}

}  // namespace
}  // namespace olva::client

#include "base/fs.h"
#include "client/account_records.h"
#include "client/test_support/service_peer.h"

namespace olva::client {
namespace {

// An empty object is a valid answer for records whose fields are all optional. The names in the
// notification settings match by exact case, so "Credits" reads and "credits" does not.
TEST(Records, AccountAnswersAndWrites) {
  EXPECT_FALSE(base::json::read<Plan>("{}")->deletion_effective_at);
  EXPECT_TRUE(base::json::read<NotificationPreferences>(R"({"changed":[{"notify":"Credits","delivery":"Mobile","on":true}]})"));
  EXPECT_FALSE(base::json::read<NotificationPreferences>(R"({"changed":[{"notify":"credits","delivery":"Mobile","on":true}]})"));
  EXPECT_NE(error_of<IssuedToken>(R"(["t",1])").find("struct Issued with 3 elements"), std::string::npos);
  EXPECT_FALSE(base::json::read<AccountName>("{}")->first_name);

  // The condition is written as an object tagged by kind: matches_key carries the key expected to
  // be there, and absent carries nothing more.
  RecordWrite w{"k1", 2, "credential", {1}, {2}, {3}, RecordWriteCondition{WriteMatchesKey{{9}}}};
  EXPECT_EQ(base::json::write(w),
            R"({"vault":"k1","vault_epoch":2,"kind":"credential","label":[1],"body":[2],"key":[3],"condition":{"kind":"matches_key","key":[9]}})");
  w.condition = RecordWriteCondition{WriteAbsent{}};
  EXPECT_TRUE(base::json::write(w).ends_with(R"("condition":{"kind":"absent"}})"));
}

TEST(Records, OrganizationBackupFile) {
  test::TempDir tmp;
  auto path = tmp.path() / "organization.state.json";
  // The outer result succeeds and the optional inside it is empty; value() would fail the test if
  // a missing file were reported as an error.
  EXPECT_FALSE(read_org_backup_file(path).value());

  Export e;
  e.snapshot.keyrings.push_back(Keyring{KeyringId{"k"}, KeyringKind::vault, 1, {}, std::nullopt, false});
  // The last field, the label, is left empty on purpose: the text must still show it as an empty
  // list and not drop the key.
  e.records.push_back(RecordBlob{"r", "k", "credential", {1}, {2}, {}});
  std::string text = write_export(e);
  EXPECT_TRUE(text.ends_with("}\n"));
  EXPECT_NE(text.find("\"label\": []"), std::string::npos);
  ASSERT_TRUE(base::write_file_atomic(path, text));
  auto back = read_org_backup_file(path);
  // Both layers are checked, first that the read worked and then that an export was found, before
  // either is dereferenced.
  ASSERT_TRUE(back && *back) << (back ? "" : back.error().to_string());
  EXPECT_EQ((*back)->records.at(0).id, "r");

  // A complete export followed by a second value is refused, so a file with leftovers after its
  // end does not pass as whole.
  ASSERT_TRUE(base::write_file_atomic(path, text + "{}"));
  EXPECT_FALSE(read_org_backup_file(path));
  // These two bytes can begin no UTF-8 character. The encoding is checked before parsing, so the
  // message is about the text and not about JSON.
  ASSERT_TRUE(base::write_file_atomic(path, "\xff\xfe"));
  EXPECT_EQ(read_org_backup_file(path).error().message, "stream did not contain valid UTF-8");
  // The label is the sixth and last field and may be missing from the array: five values read,
  // while four lack a required one.
  EXPECT_NE(error_of<RecordBlob>(R"(["id","vault","kind",[1]])").find("invalid length 4"), std::string::npos);
  EXPECT_TRUE(base::json::read<RecordBlob>(R"(["id","vault","kind",[1],[2]])")->label.empty());
}

}  // namespace
}  // namespace olva::client

#include "client/keylog.h"
#include "client/notify.h"

namespace olva::client {
namespace {

/// Reads a text as T and writes it back; "!" and the reader's message when it does not read.
template <class T>
std::string rewritten(std::string_view text) {
  // JSON text cannot begin with "!", so a refusal cannot be mistaken for a record that was written
  // back.
  auto r = base::json::read<T>(text);
  return r ? base::json::write(*r) : "!" + r.error().message;
}

// Each record is written with its keys in their declared order; the same keys in another order,
// with unknown keys among them, read as the same record; and the array form takes the fields in
// that order.
TEST(Records, SharedRecordsKeepTheirKeyOrder) {
  // Holds a pointer to one instance of rewritten for each record type, which lets records of
  // different types share one table and one loop.
  struct Case {
    const char* record;
    std::string (*rewrite)(std::string_view);
    std::string written;
    std::string shuffled;
    std::string positional;
  };
  const Case cases[] = {
      {"OrgSummary", rewritten<OrgSummary>,
       R"({"id":"o1","picture":null,"initials":"AL","name":"Ada's organization","slug":"analytical","alone":true,"admin":false})",
       R"({"admin":false,"future":{"x":[1]},"alone":true,"slug":"analytical","name":"Ada's organization","initials":"AL","picture":null,"id":"o1"})",
       R"(["o1",null,"AL","Ada's organization","analytical",true,false])"},
      {"KeyLogEntry", rewritten<KeyLogEntry>,
       R"({"seq":2,"account":"a1","public_key":[1,2],"fingerprint":"ab12 cd34","at":7,"signature":[9],"prev_hash":[0]})",
       R"({"prev_hash":[0],"signature":[9],"at":7,"fingerprint":"ab12 cd34","x":null,"public_key":[1,2],"account":"a1","seq":2})",
       R"([2,"a1",[1,2],"ab12 cd34",7,[9],[0]])"},
      {"VaultRecord", rewritten<VaultRecord>,
       R"({"id":"r1","vault":"v1","kind":{"other":"note"},"direct":[{"kind":"member","id":"m1"}],"label":[1],"key":null,"created_at":3,"updated_at":null})",
       R"({"updated_at":null,"created_at":3,"key":null,"label":[1],"direct":[{"kind":"member","id":"m1"}],"kind":{"other":"note"},"vault":"v1","id":"r1","extra":"e"})",
       R"(["r1","v1",{"other":"note"},[{"kind":"member","id":"m1"}],[1],null,3,null])"},
      {"Arrival", rewritten<Arrival>,
       R"({"id":6,"notify":"Reminder","at":1,"sealed":"AAEC","from":"a1","panes":["p"]})",
       R"({"panes":["p"],"from":"a1","sealed":"AAEC","later":1,"at":1,"notify":"Reminder","id":6})",
       R"([6,"Reminder",1,"AAEC","a1",["p"]])"},
  };
  // All three spellings must give the same written text. The unknown keys of the shuffled form
  // vanish on the way, and the array form would fail or land in the wrong keys if two fields
  // changed places in the declaration.
  for (const auto& c : cases) {
    EXPECT_EQ(c.rewrite(c.written), c.written) << c.record;
    EXPECT_EQ(c.rewrite(c.shuffled), c.written) << c.record;
    EXPECT_EQ(c.rewrite(c.positional), c.written) << c.record;
  }
  // The key history entry names itself as the service does.
  EXPECT_EQ(rewritten<KeyLogEntry>("[1]"), "!invalid length 1, expected struct Entry with 7 elements at line 1 column 3");
}

}  // namespace
}  // namespace olva::client
