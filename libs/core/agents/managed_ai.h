#pragma once
// The managed model service behind the system's own agent `olva-ai`: the catalogue the service
// offers the paying organization, and the context of one start of the agent's local connection.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "base/async/runtime.h"
#include "base/result.h"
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

/// Everything one start of the managed agent's local connection needs, with a fresh local key.
base::async::Task<base::Result<ManagedAiContext>> prepare_managed_ai(SignedInService service);

}  // namespace olva::core::agents
