/*
 * Finds out which organization pays for the managed models and which models it is offered, either
 * from the service or by asking another machine's console program. Locally, `fetch_ai_catalog`
 * moves the blocking requests off the coroutine, and both the model offer and the context for a
 * start are built from its result. Remotely, the printed JSON is parsed into the same records, so
 * callers handle one shape. Payer choice is one shared rule, but a missing choice stops the
 * catalogue and merely leaves the selection empty in the payer list.
 */
#include "core/agents/managed_ai.h"

#include <sys/random.h>

#include <array>

#include "base/json/write.h"
#include "base/paths.h"
#include "base/sha256.h"
#include "base/text.h"
#include "client/api.h"
#include "client/endpoints.h"
#include "client/org_summary.h"
#include "client/path.h"
#include "core/agents/machine_query.h"

namespace olva::core::agents {

namespace async = base::async;
using base::ErrorKind;

namespace {

// Errors built with this share the kind `other`, so the text is what tells them apart.
base::Error message(std::string text) { return base::Error(ErrorKind::other, std::move(text)); }

constexpr const char* kConnectAccount =
    "Connect your Olva account to use Olva AI on this machine. Your conversation will continue after you approve "
    "access.";

struct Fetched {
  client::WhoAmI whoami;
  client::Membership payer;
  Catalog catalog;
};

// Makes its requests synchronously, so coroutines have to run it through `async::blocking`. The
// account comes first because the payer is picked from its memberships, and the catalogue's path
// contains the payer's id.
base::Result<Fetched> fetch_catalog_now(client::ApiClient api) {
  auto who = client::fetch_whoami(api);
  if (!who) return base::fail(message(who.error().describe()));
  client::Membership payer = OLVA_TRY(choose_paying_organization(*who));
  auto path = client::ApiPath("/v1/orgs").id(payer.org_id).lit("/ai").build();
  if (!path) return base::fail(message(path.error().describe()));
  auto catalog = client::api_get<Catalog>(api, *path);
  if (!catalog) return base::fail(message(catalog.error().describe()));
  // An empty model list fails here too, since nothing in it can match the default. Later code may
  // thus rely on `default_model` naming an entry of `models`.
  bool has_default = false;
  for (const auto& m : catalog->models) has_default = has_default || m.id == catalog->default_model;
  if (!has_default) return base::fail(message("Olva AI returned a model catalog without its default model"));
  return Fetched{std::move(*who), std::move(payer), std::move(*catalog)};
}

}  // namespace

std::string random_hex_id() {
  std::array<std::uint8_t, 32> bytes{};
  std::size_t got = 0;
  // `getrandom` may deliver fewer bytes than asked for or be interrupted by a signal. Only
  // positive counts advance `got`, so the loop goes on from the first unfilled byte until all 32
  // are there.
  while (got < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  return base::to_hex(bytes);
}

base::Result<client::Membership> choose_paying_organization(const client::WhoAmI& whoami) {
  const auto& orgs = whoami.organizations;
  if (orgs.empty())
    return base::fail(message("Olva AI uses an organization's credits, and this account is in no organization."));
  const std::string choose = "Choose which organization pays for Olva AI.";
  // An explicit choice is final. If it names "b" while the account belongs to "a" and "c", the
  // answer is the request to choose, even when "a" is the default, so credits are not charged to
  // an organization nobody picked.
  if (whoami.ai_organization) {
    for (const auto& m : orgs)
      if (m.org_id == *whoami.ai_organization) return m;
    return base::fail(message(choose));
  }
  for (const auto& m : orgs)
    if (m.is_default) return m;
  // With one membership there is nothing to choose, even if it is not marked as default. With two
  // or more and no default, the person must decide.
  if (orgs.size() == 1) return orgs.front();
  return base::fail(message(choose));
}

async::Task<base::Result<AiCatalogContext>> fetch_ai_catalog(SignedInService service) {
  auto fetched = co_await async::blocking(&fetch_catalog_now, service.client);
  if (!fetched) co_return base::fail(std::move(fetched.error()));
  AiCatalogContext out;
  out.service = std::move(service);
  out.whoami = std::move(fetched->whoami);
  out.payer = std::move(fetched->payer);
  out.catalog = std::move(fetched->catalog);
  co_return out;
}

std::filesystem::path managed_ai_folder(const std::string& server, const std::string& account_id,
                                        const std::string& organization) {
  // Hashing a JSON array keeps the borders between the parts: "ab","c" and "a","bc" would be the
  // same text if simply joined, yet give different folders here.
  base::json::Array key{server, account_id, organization};
  std::string text = base::json::write(base::json::Value(std::move(key)));
  return base::olva_home() / "ai" / base::to_hex(base::sha256(text));
}

async::Task<base::Result<ModelOffer>> load_model_offer_from(std::string machine) {
  // `machine` is passed as a copy because the error message below still needs it.
  auto answer = OLVA_CO_TRY(co_await ask_machine_json(machine, "olva ai --models"));
  auto offer = base::json::read<ModelOffer>(answer.out);
  if (!offer) co_return base::fail(message("Invalid Olva AI catalog from " + machine + ": " + offer.error().message));
  co_return std::move(*offer);
}

async::Task<base::Result<Payer>> read_ai_organizations(std::string machine, std::string command_line) {
  auto answer = OLVA_CO_TRY(co_await ask_machine_json(machine, std::move(command_line)));
  auto payer = base::json::read<Payer>(answer.out);
  if (!payer)
    co_return base::fail(message("Invalid Olva AI organizations from " + machine + ": " + payer.error().message));
  co_return std::move(*payer);
}

// The folder depends just on server, account and payer, so later starts return to the same one,
// while `local_key` is new and a key from an earlier start no longer matches.
async::Task<base::Result<ManagedAiContext>> prepare_managed_ai(SignedInService service) {
  auto catalog = OLVA_CO_TRY(co_await fetch_ai_catalog(std::move(service)));
  ManagedAiContext context;
  context.folder = managed_ai_folder(catalog.service.server, catalog.service.account_id, catalog.payer.org_id);
  context.client = std::move(catalog.service.client);
  context.organization = catalog.payer.org_id;
  context.local_key = random_hex_id();
  context.catalog = std::move(catalog.catalog);
  co_return context;
}

// Changes the summaries in place. A failing `declared` call ends the loop at once, leaving earlier
// entries completed and later ones untouched. The arguments are references, so the caller must
// keep them alive until the task has finished.
async::Task<base::Result<void>> organization_profile(const SignedInService& service, const client::WhoAmI& whoami,
                                                     std::vector<client::OrgSummary>& summaries,
                                                     const DeclaredOrgName& declared) {
  for (auto& summary : summaries) {
    const client::Membership* membership = nullptr;
    for (const auto& m : whoami.organizations)
      if (m.org_id == summary.id) membership = &m;
    if (!membership) continue;
    if (membership->avatar_hash) {
      // A path that cannot be built costs only the picture; the rest of the summary is still
      // completed.
      auto path = client::ApiPath("/v1/orgs").id(membership->org_id).lit("/picture").id(*membership->avatar_hash).build();
      if (path) summary.picture = service.client.base + *path;
    }
    if (declared) {
      auto name = OLVA_CO_TRY(co_await declared(service, membership->org_id));
      if (name) summary.name = std::move(*name);
    }
    // Has to come after the declared name is applied, or the initials would belong to the old
    // name.
    summary.initials = client::alphanumeric_words(summary.name);
  }
  co_return base::Result<void>{};
}

async::Task<base::Result<ModelOffer>> load_model_offer(std::optional<std::string> machine, SignedInServiceSource source,
                                                       DeclaredOrgName declared) {
  // The other machine's own account decides, so `source` and `declared` play no part on this
  // branch.
  if (machine) co_return co_await load_model_offer_from(std::move(*machine));
  if (!source) co_return base::fail(message(kConnectAccount));
  auto service = OLVA_CO_TRY(source());
  auto fetched = OLVA_CO_TRY(co_await fetch_ai_catalog(std::move(service)));
  // `organization_profile` works on a list, so the payer goes in as a list of one and is taken out
  // again with `front()`.
  std::vector<client::OrgSummary> summary{client::org_summary_of_membership(fetched.payer, fetched.whoami)};
  OLVA_CO_TRY(co_await organization_profile(fetched.service, fetched.whoami, summary, declared));
  co_return ModelOffer{std::move(fetched.catalog), std::move(summary.front())};
}

async::Task<base::Result<Payer>> read_local_ai_payer(SignedInService service, DeclaredOrgName declared) {
  auto who = co_await async::blocking(&client::fetch_whoami, service.client);
  if (!who) co_return base::fail(message(who.error().describe()));
  Payer payer;
  // Failing to choose is not an error here: `selected` stays empty and the organizations are still
  // listed, so the person can pick one. An account with no memberships gives an empty list.
  if (auto chosen = choose_paying_organization(*who)) payer.selected = chosen->org_id;
  for (const auto& m : who->organizations) payer.organizations.push_back(client::org_summary_of_membership(m, *who));
  OLVA_CO_TRY(co_await organization_profile(service, *who, payer.organizations, declared));
  co_return payer;
}

}  // namespace olva::core::agents
