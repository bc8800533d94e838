#pragma once
// The managed model service behind the system's own agent `olva-ai`: the catalogue the service
// offers the paying organization, and the context of one start of the agent's local connection.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "client/api_client.h"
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

}  // namespace olva::core::agents
