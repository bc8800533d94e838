#include "client/storage_records.h"

namespace olva::client {

const Model* default_model_of(const Catalog& catalog) {
  for (const Model& m : catalog.models)
    if (m.id == catalog.default_model) return &m;
  return nullptr;
}

}  // namespace olva::client
