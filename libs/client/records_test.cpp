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

template <class T>
std::string error_of(std::string_view text) {
  auto r = read<T>(text);
  return r ? std::string("(read)") : r.error().message;
}

TEST(Records, SessionAnswers) {
  auto a = read<Authenticated>(R"(["t","acct",5])");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->expires_at, 5);
  EXPECT_TRUE(error_of<Authenticated>(R"(["t","acct"])").starts_with("invalid length 2, expected struct Authenticated with 3 elements"));
  EXPECT_TRUE(error_of<Authenticated>("{}").starts_with("missing field `token`"));
  EXPECT_TRUE(error_of<Authenticated>(R"({"token":null,"account_id":"a","expires_at":1})").starts_with("invalid type: unit value, expected a string"));
  EXPECT_TRUE(error_of<EnrolledAgent>(R"({"token":"t","account_id":"a","expires_at":1})").starts_with("missing field `email`"));
}

TEST(Records, AccountKeys) {
  auto removed = read<WrapperRemoved>(R"({"revocation":"delete_only"})");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(std::holds_alternative<DeleteOnly>(removed->revocation));
  auto rotate = read<WrapperRemoved>(R"({"revocation":{"rotate_master":{"rewrap":["w1"],"reissue_grants":true}}})");
  ASSERT_TRUE(rotate);
  EXPECT_EQ(std::get<RotateMaster>(rotate->revocation).rewrap, std::vector<std::string>{"w1"});
  EXPECT_TRUE(read<WrapperRemoved>(R"({"revocation":{"rotate_master":[["w1"],false]}})"));
  EXPECT_FALSE(read<WrapperRemoved>(R"({"revocation":"rotate_master"})"));
  auto unknown = error_of<WrapperRemoved>(R"({"revocation":"keep"})");
  EXPECT_NE(unknown.find("unknown variant `keep`"), std::string::npos) << unknown;
  EXPECT_TRUE(error_of<WrapperRemoved>("{}").starts_with("missing field `revocation`"));

  auto unlock = read<UnlockMaterial>(R"({"sealed_identity":[1,2],"wrappers":[
      {"id":"d1","label":"laptop","secret":{"kind":"device","hardware":true},"blob":[9]},
      {"id":"p","label":"Recovery phrase","secret":{"kind":"phrase","stretch":{"salt":[1],"memory_kib":65536,"passes":3,"lanes":1}},"blob":[],"last_used_at":7},
      {"id":"f","label":"key","secret":{"kind":"fido_prf","extra":1},"blob":[]}]})");
  ASSERT_TRUE(unlock) << unlock.error().message;
  EXPECT_TRUE(std::get<DeviceSecret>(unlock->wrappers[0].secret).hardware);
  EXPECT_EQ(std::get<PhraseSecret>(unlock->wrappers[1].secret).stretch.memory_kib, 65536u);
  EXPECT_EQ(unlock->wrappers[1].last_used_at, 7);
  EXPECT_TRUE(std::holds_alternative<FidoPrfSecret>(unlock->wrappers[2].secret));
  EXPECT_FALSE(read<UnlockMaterial>(R"({"sealed_identity":"AAEC","wrappers":[]})"));

  auto choice = read<FactorChoice>(R"(["email",["totp"],true])");
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->showing, "email");
  EXPECT_FALSE(read<FactorChoice>(R"(["email",true,["totp"]])"));
  EXPECT_EQ(read<MasterRotated>(R"({"dropped":-1})")->dropped, -1);
}

TEST(Records, DeviceSignIn) {
  auto granted = read<PollResult>(R"({"token":"t","state":"granted","account_id":"a","expires_at":1,"scopes":[]})");
  ASSERT_TRUE(granted) << granted.error().message;
  EXPECT_EQ(std::get<Granted>(*granted).token, "t");
  EXPECT_TRUE(std::holds_alternative<Pending>(read<PollResult>(R"({"state":"pending","extra":[1]})").value()));
  auto bad = error_of<PollResult>(R"({"state":"Granted"})");
  EXPECT_NE(bad.find("unknown variant `Granted`"), std::string::npos) << bad;
  EXPECT_TRUE(error_of<PollResult>(R"({"state":"denied","state":"denied"})").starts_with("duplicate field `state`"));
  EXPECT_TRUE(error_of<PollResult>("{}").starts_with("missing field `state`"));
  auto short_granted = error_of<PollResult>(R"(["granted","t","a"])");
  EXPECT_NE(short_granted.find("struct variant PollResult::Granted with 4 elements"), std::string::npos) << short_granted;

  auto looked = error_of<DeviceLookup>(R"(["l","f",[1]])");
  EXPECT_NE(looked.find("struct Looked with 5 elements"), std::string::npos) << looked;
  auto asking = read<Asking>(R"({"label":"l","fingerprint":"f","public_key":[1],"reach":"scoped","user_code":"U"})");
  ASSERT_TRUE(asking);
  EXPECT_FALSE(asking->reach_org);
  EXPECT_TRUE(is_scoped_reach(asking->reach));
  EXPECT_FALSE(is_scoped_reach("Scoped"));
  EXPECT_EQ(base::json::write(DeviceStart{"l", "desktop", "full", std::nullopt, {1}, "fp"}),
            R"({"label":"l","kind":"desktop","reach":"full","device_public":[1],"device_fingerprint":"fp"})");
}

TEST(Records, WhoAmIDefaults) {
  auto who = read<WhoAmI>(R"({"account_id":"a","email":"e","kind":"human","email_verified":true,
      "default_organization_finished":false,"organizations":[{"org_id":"o","member_id":"m"}]})");
  ASSERT_TRUE(who) << who.error().message;
  EXPECT_FALSE(who->said_where_from);
  EXPECT_FALSE(who->first_name);
  ASSERT_EQ(who->organizations.size(), 1u);
  EXPECT_EQ(who->organizations[0].members, 1);  // absent means one member, not zero
  EXPECT_FALSE(who->organizations[0].admin);
  EXPECT_EQ(read<WhoEmail>(R"({"email":"e","anything":[1,{"x":2}]})")->email, "e");
}

TEST(Records, OrganizationAnswers) {
  auto dir = read<Directory>(R"([[{"email":"e","member_id":"m","handle":"h","active":false,"joined_at":1}]])");
  ASSERT_TRUE(dir) << dir.error().message;
  EXPECT_FALSE(dir->members[0].admin);
  EXPECT_NE(error_of<Directory>("[]").find("struct Directory with 1 element"), std::string::npos);
  EXPECT_TRUE(error_of<Directory>(R"({"people":[]})").starts_with("missing field `members`"));

  auto device = read<DeviceInOrg>(R"({"device":"d","public":[1,2],"reach":"scoped","label":"l"})");
  ASSERT_TRUE(device) << device.error().message;
  EXPECT_EQ(device->reach, DeviceReach::scoped);
  EXPECT_FALSE(read<DeviceInOrg>(R"({"device":"d","public":[1,2],"reach":"Scoped","label":"l"})"));

  auto removed = read<MemberRemoved>(R"({"rotate":["k"],"rotate_secrets":[]})");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->orphaned.empty());
  EXPECT_TRUE(read<Removal>(R"({"rotate":[],"rotate_secrets":[],"orphaned":["x"]})"));
  EXPECT_NE(error_of<JoinAsked>(R"(["o",null,[]])").find("struct JoinAsked with 4 elements"), std::string::npos);
}

TEST(Records, StorageAndCatalog) {
  auto s = read<BackupStorageStatus>(R"({"stored_bytes":0,"reserved_bytes":0})");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->included_bytes);
  EXPECT_FALSE(read<BackupStorageStatus>(R"({"included_bytes":null,"stored_bytes":1,"reserved_bytes":2})")->included_bytes);
  EXPECT_TRUE(error_of<BackupStorageStatus>(R"({"stored_bytes":1})").starts_with("missing field `reserved_bytes`"));
  EXPECT_EQ(read<BackupStorageStatus>("[null,10,20]")->reserved_bytes, 20);
  EXPECT_NE(error_of<BackupStorageStatus>("[10,20]").find("struct Status with 3 elements"), std::string::npos);

  std::string text =
      R"({"default_model":"m2","models":[{"id":"m1","provider":"p","rates":{"input":1},"context_tokens":1,"max_output_tokens":2,"max_compaction_output_tokens":3},{"id":"m2","provider":"p","rates":[],"context_tokens":1,"max_output_tokens":2,"max_compaction_output_tokens":3}]})";
  auto catalog = read<Catalog>(text);
  ASSERT_TRUE(catalog) << catalog.error().message;
  EXPECT_EQ(base::json::write(*catalog), text);
  ASSERT_TRUE(default_model_of(*catalog));
  EXPECT_EQ(default_model_of(*catalog)->id, "m2");
  catalog->default_model = "M2";
  EXPECT_FALSE(default_model_of(*catalog));
}

}  // namespace
}  // namespace olva::client
