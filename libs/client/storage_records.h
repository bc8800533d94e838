#pragma once
// Backup storage figures and the AI model catalogue of an organization.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "base/json/value.h"

namespace olva::client {

/// The answer of GET /v1/orgs/<org>/backup-storage (wire name Status).
struct BackupStorageStatus {
  std::optional<std::int64_t> included_bytes;
  std::int64_t stored_bytes = 0;
  std::int64_t reserved_bytes = 0;
};
OLVA_JSON_RECORD_NAMED(BackupStorageStatus, "Status", (included_bytes, base::json::defaulted), stored_bytes,
                       reserved_bytes)

/// One model of the AI catalogue; its prices pass through unread.
struct Model {
  std::string id;
  std::string provider;
  base::json::Value rates;
  std::int64_t context_tokens = 0;
  std::int64_t max_output_tokens = 0;
  std::int64_t max_compaction_output_tokens = 0;
};
OLVA_JSON_RECORD(Model, id, provider, rates, context_tokens, max_output_tokens, max_compaction_output_tokens)

/// The answer of GET /v1/orgs/<org>/ai; also written back by the console's `ai` command.
struct Catalog {
  std::string default_model;
  std::vector<Model> models;
};
OLVA_JSON_RECORD(Catalog, default_model, models)

/// The catalogue's default model, or nullptr when the catalogue lacks it.
const Model* default_model_of(const Catalog& catalog);

}  // namespace olva::client
