/*
 * Checks who pays for the models, how a run is prepared from the service's answers, and what the
 * model offer and the payer list contain. The choice of payer is tested as a plain function; the
 * rest runs against a stub that answers whoami and catalogue requests from two strings in the
 * fixture. The stub reads those strings at request time, so a test changes the service's behaviour
 * by assigning them before its call. OLVA_HOME points into a temporary folder, which keeps run
 * folders out of the real home.
 */
#include "core/agents/managed_ai.h"

#include <gtest/gtest.h>

#include "base/json/write.h"
#include "base/testing/temp.h"
#include "core/agents/http_stub_test_support.h"

namespace olva::core::agents {
namespace {

using base::testing::ScopedEnv;
using base::testing::TempDir;

client::Membership member(std::string id, bool is_default = false) {
  client::Membership m;
  m.org_id = std::move(id);
  m.member_id = "me";
  m.is_default = is_default;
  return m;
}

// Folds success and failure into one string, so that each case is a single comparison: an
// organization id when a payer was found, the error sentence otherwise.
std::string payer_of(std::vector<client::Membership> orgs, std::optional<std::string> chosen = std::nullopt) {
  client::WhoAmI who;
  who.organizations = std::move(orgs);
  who.ai_organization = std::move(chosen);
  auto r = choose_paying_organization(who);
  return r ? r->org_id : r.error().message;
}

TEST(ManagedAi, WhoPays) {
  // An explicit choice beats the default, as the case choosing "a" over the default "b" shows. A
  // choice that is no longer among the memberships is an error and does not fall back to the
  // default. Without a choice the default pays, or the sole membership; several without a default
  // need a decision from the user.
  EXPECT_EQ(payer_of({member("a"), member("b", true)}), "b");
  EXPECT_EQ(payer_of({member("a")}), "a");
  EXPECT_EQ(payer_of({member("a"), member("b"), member("c")}), "Choose which organization pays for Olva AI.");
  EXPECT_EQ(payer_of({member("a"), member("b", true)}, "gone"), "Choose which organization pays for Olva AI.");
  EXPECT_EQ(payer_of({member("a"), member("b", true)}, "a"), "a");
  EXPECT_EQ(payer_of({}), "Olva AI uses an organization's credits, and this account is in no organization.");
}

/// The service's whoami and catalogue answers, as the test sets them.
class ManagedAiService : public ::testing::Test {
 protected:
  SignedInService service() {
    SignedInService s{"https://api.example", "acct-1", client::new_api_client("http://127.0.0.1:" + std::to_string(stub_.port()))};
    s.client.token = "tok";
    return s;
  }
  // The two models use the two accepted shapes: an object with named fields, and an array with the
  // same values by position (id, provider, rates, then the three token limits). The default is the
  // array one, so the catalogue is accepted only if that shape is read too.
  std::string catalog_ = R"({"default_model":"m2","models":[)"
                         R"({"id":"m1","provider":"openai","rates":{"input":1,"cached_input":1,"cache_write":1,"output":2},)"
                         R"("context_tokens":1,"max_output_tokens":2,"max_compaction_output_tokens":3},)"
                         R"(["m2","anthropic",{"input":1,"cached_input":1,"cache_write":1,"output":2,"long_context_threshold":0,"long_context":null},1,2,3]]})";
  // The slash in "o/1" would split the request path if it were not escaped, so this id exercises
  // the escaping in the requests that follow.
  std::string whoami_ = R"({"account_id":"acct-1","email":"a@b","kind":"person","email_verified":true,)"
                        R"("default_organization_finished":true,"organizations":[{"org_id":"o/1","member_id":"m","is_default":true}]})";
  // The handler uses the strings above through this, so they are declared first and outlive the
  // stub. The space that ends each prefix makes it match the whole path; anything else gets a 404
  // with an empty body.
  testing::HttpStub stub_{[this](int c, const testing::Seen& s) {
    std::string body = s.head.starts_with("GET /v1/whoami ")
                           ? whoami_
                       : s.head.starts_with("GET /v1/orgs/o%2F1/ai ") ? catalog_
                                                                       : std::string();
    std::string status = body.empty() ? "404 Not Found" : "200 OK";
    testing::send_all(c, "HTTP/1.1 " + status + "\r\ncontent-type: application/json\r\ncontent-length: " +
                             std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" + body);
  }};
  TempDir home_{"olva-ai-home"};
  // Takes its value from home_, so it must be declared after it; it is also destroyed first,
  // before the folder object goes.
  ScopedEnv olva_home_{"OLVA_HOME", home_.path().string()};
  base::async::Runtime rt_{2, 2};
};

TEST_F(ManagedAiService, PreparesTheRunWithAFolderPerServiceAccountAndOrganization) {
  auto first = rt_.block_on(prepare_managed_ai(service()));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->organization, "o/1");
  EXPECT_EQ(first->catalog.models.size(), 2u);
  EXPECT_EQ(first->folder.parent_path(), home_.path() / "ai");
  EXPECT_EQ(first->folder.filename().string().size(), 64u);
  EXPECT_EQ(first->local_key.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto second = rt_.block_on(prepare_managed_ai(service()));
  ASSERT_TRUE(second);
  // The folder is stable between runs because it depends only on service, account and
  // organization, as the direct calls below confirm. The local key is new for each run.
  EXPECT_EQ(second->folder, first->folder);
  EXPECT_NE(second->local_key, first->local_key);
  EXPECT_NE(managed_ai_folder("https://other.example", "acct-1", "o/1"), first->folder);
  EXPECT_EQ(managed_ai_folder("https://api.example", "acct-1", "o/1"), first->folder);
  // The organization id went into the request path escaped.
  bool escaped = false;
  for (const auto& seen : stub_.seen()) escaped = escaped || seen.head.starts_with("GET /v1/orgs/o%2F1/ai ");
  EXPECT_TRUE(escaped);
}

TEST_F(ManagedAiService, ACatalogueWithoutItsDefaultModelIsRefused) {
  // The default "M2" differs from the listed "m2" only in case, so model ids are compared exactly.
  // An empty list ends in the same error.
  catalog_ = R"({"default_model":"M2","models":[{"id":"m2","provider":"p","rates":{"input":1,"cached_input":1,"cache_write":1,"output":2},"context_tokens":1,"max_output_tokens":2,"max_compaction_output_tokens":3}]})";
  EXPECT_EQ(rt_.block_on(fetch_ai_catalog(service())).error().message,
            "Olva AI returned a model catalog without its default model");
  catalog_ = R"({"default_model":"m2","models":[]})";
  EXPECT_EQ(rt_.block_on(fetch_ai_catalog(service())).error().message,
            "Olva AI returned a model catalog without its default model");
}

TEST_F(ManagedAiService, TheOfferNamesThePayingOrganizationAsItsDeclarationDoes) {
  whoami_ = R"({"account_id":"acct-1","email":"a@b","kind":"person","email_verified":true,"default_organization_finished":true,)"
            R"("organizations":[{"org_id":"o1","member_id":"m","slug":"acme","avatar_hash":"h1"},)"
            R"({"org_id":"o/1","member_id":"m","slug":"beta","is_default":true,"members":3,"admin":true}]})";
  SignedInServiceSource source = [this]() -> base::Result<SignedInService> { return service(); };
  auto offer = rt_.block_on(load_model_offer(std::nullopt, source));
  ASSERT_TRUE(offer) << offer.error().message;
  // The default organization is the second one. It has no avatar hash, so its picture is null;
  // with no declared name its slug "beta" serves as the name and gives the initial "B"; 3 members
  // make alone false.
  EXPECT_EQ(base::json::write(offer->organization),
            R"({"id":"o/1","picture":null,"initials":"B","name":"beta","slug":"beta","alone":false,"admin":true})");
  EXPECT_EQ(offer->catalog.default_model, "m2");

  // Only "o1" has a declared name; the empty optional for the others means that nothing was
  // declared, which is not an error.
  DeclaredOrgName declared = [](SignedInService, std::string org) -> base::async::Task<base::Result<std::optional<std::string>>> {
    if (org == "o1") co_return std::optional<std::string>("Acme Industries");
    co_return std::optional<std::string>();
  };
  auto payer = rt_.block_on(read_local_ai_payer(service(), declared));
  ASSERT_TRUE(payer) << payer.error().message;
  EXPECT_EQ(payer->selected, "o/1");
  ASSERT_EQ(payer->organizations.size(), 2u);
  // The declared name wins over the slug "acme", and its two words give the initials "AI". The
  // picture address is built from the client's base, the organization id and the avatar hash.
  EXPECT_EQ(payer->organizations[0].name, "Acme Industries");
  EXPECT_EQ(payer->organizations[0].initials, "AI");
  EXPECT_EQ(payer->organizations[0].picture,
            "http://127.0.0.1:" + std::to_string(stub_.port()) + "/v1/orgs/o1/picture/h1");

  // A declaration that cannot be read fails the whole offer; so does a computer not signed in.
  DeclaredOrgName broken = [](SignedInService, std::string) -> base::async::Task<base::Result<std::optional<std::string>>> {
    co_return base::fail(base::ErrorKind::other, "this organization's declaration is not text. it may be from a newer Olva");
  };
  EXPECT_EQ(rt_.block_on(load_model_offer(std::nullopt, source, broken)).error().message,
            "this organization's declaration is not text. it may be from a newer Olva");
  EXPECT_EQ(rt_.block_on(load_model_offer(std::nullopt, {})).error().message,
            "Connect your Olva account to use Olva AI on this machine. Your conversation will continue after you approve "
            "access.");
  whoami_ = R"({"account_id":"acct-1","email":"a@b","kind":"person","email_verified":true,"default_organization_finished":true,)"
            R"("organizations":[{"org_id":"a","member_id":"m"},{"org_id":"b","member_id":"m"}]})";
  // Two memberships without a default leave the payer open. Here that is a normal result, with
  // nothing selected and both organizations listed, so that the user can still choose.
  payer = rt_.block_on(read_local_ai_payer(service()));
  ASSERT_TRUE(payer);
  EXPECT_EQ(payer->selected, std::nullopt);
  EXPECT_EQ(payer->organizations.size(), 2u);
}

}  // namespace
}  // namespace olva::core::agents
