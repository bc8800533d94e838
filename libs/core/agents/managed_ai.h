#pragma once
// The managed model service behind the system's own agent `olva-ai`: the catalogue the service
// offers the paying organization, and the context of one start of the agent's local connection.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "base/async/runtime.h"
#include "base/result.h"
#include "client/account_records.h"
#include "client/api_client.h"
#include "client/whoami_records.h"
#include "core/agents/model_choice.h"

namespace olva::core::agents {

/// One offered model.
struct Model {
  std::string id;
  std::string provider;
  Rates rates;
  std::uint64_t context_tokens = 0;
  std::uint64_t max_output_tokens = 0;
  std::uint64_t max_compaction_output_tokens = 0;
};
OLVA_JSON_RECORD(Model, id, provider, rates, context_tokens, max_output_tokens, max_compaction_output_tokens)

/// The models the service offers the paying organization, in the service's order.
struct Catalog {
  std::string default_model;
  std::vector<Model> models;
};
OLVA_JSON_RECORD(Catalog, default_model, models)

/// The models on offer and the organization whose models they are (`olva ai --models`).
struct ModelOffer {
  Catalog catalog;
  client::OrgSummary organization;
};
OLVA_JSON_RECORD_NAMED(ModelOffer, "Offer", catalog, organization)

/// The account's organizations that could pay, and the one that does (`olva ai --organization`).
struct Payer {
  std::vector<client::OrgSummary> organizations;
  std::optional<std::string> selected;
};
OLVA_JSON_RECORD(Payer, organizations, (selected, base::json::defaulted))

/// What one start of the managed agent's local connection shares, read-only, with its routes.
struct ManagedAiContext {
  client::ApiClient client;
  std::string organization;
  /// 64 lowercase hexadecimal characters, new for every start.
  std::string local_key;
  Catalog catalog;
  std::filesystem::path folder;
};

/// 32 bytes from the system's random source as 64 lowercase hexadecimal characters.
std::string random_hex_id();

/// The signed-in service of this computer: the session's server and account, and its client.
struct SignedInService {
  std::string server;
  std::string account_id;
  client::ApiClient client;
};

/// The signed-in service of this computer, or the sentence that asks to connect the account.
using SignedInServiceSource = std::function<base::Result<SignedInService>()>;

/// An organization's declared name (the `name` of its declaration's `[org]` table), read through
/// its vault; none when it has no declaration.
using DeclaredOrgName =
    std::function<base::async::Task<base::Result<std::optional<std::string>>>(SignedInService service, std::string org)>;

/// Completes the summaries of the account's organizations: the picture from the membership's
/// avatar, the declared name when `declared` gives one, and initials made again from the name.
base::async::Task<base::Result<void>> organization_profile(const SignedInService& service, const client::WhoAmI& whoami,
                                                           std::vector<client::OrgSummary>& summaries,
                                                           const DeclaredOrgName& declared);

/// The catalogue step's result.
struct AiCatalogContext {
  SignedInService service;
  client::WhoAmI whoami;
  client::Membership payer;
  Catalog catalog;
};

/// The organization that pays: the chosen `ai_organization` (no other when it is not a
/// membership), else the default membership, else the only one.
base::Result<client::Membership> choose_paying_organization(const client::WhoAmI& whoami);

/// Who pays and which models the service offers that organization (`GET /v1/orgs/<org>/ai`).
base::async::Task<base::Result<AiCatalogContext>> fetch_ai_catalog(SignedInService service);

/// `<OLVA_HOME>/ai/<sha256 of ["<server>","<account>","<organization>"]>`.
std::filesystem::path managed_ai_folder(const std::string& server, const std::string& account_id,
                                        const std::string& organization);

/// The models on offer and who pays, as the account signed in where the agent runs sees it: here
/// (through `source`) or, with a machine, that machine's `olva ai --models`.
base::async::Task<base::Result<ModelOffer>> load_model_offer(std::optional<std::string> machine,
                                                             SignedInServiceSource source, DeclaredOrgName declared = {});

/// The organizations of this computer's account that could pay, and the one that does.
base::async::Task<base::Result<Payer>> read_local_ai_payer(SignedInService service, DeclaredOrgName declared = {});

/// The offer as another machine reads it (`olva ai --models` there); its signed-in account decides.
base::async::Task<base::Result<ModelOffer>> load_model_offer_from(std::string machine);

/// Who pays for Olva AI as another machine says (`command_line` is "olva ai --organization", maybe
/// with the organization to choose).
base::async::Task<base::Result<Payer>> read_ai_organizations(std::string machine, std::string command_line);

/// Everything one start of the managed agent's local connection needs, with a fresh local key.
base::async::Task<base::Result<ManagedAiContext>> prepare_managed_ai(SignedInService service);

}  // namespace olva::core::agents
