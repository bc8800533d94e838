#pragma once
// The choices offered for the system's own managed agent `olva-ai`: one per model of the managed
// model service, each saying who pays and what it costs.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record.h"

namespace olva::core::agents {

/// Prices in millionths of a credit per million tokens, with an optional long-context tier.
struct Rates {
  std::int64_t input = 0;
  std::int64_t cached_input = 0;
  std::int64_t cache_write = 0;
  std::int64_t output = 0;
  std::uint64_t long_context_threshold = 0;
  std::unique_ptr<Rates> long_context;
};
OLVA_JSON_RECORD(Rates, input, cached_input, cache_write, output, (long_context_threshold, base::json::defaulted),
                 (long_context, base::json::defaulted))

/// One model choice of an agent.
struct ModelChoice {
  std::string id;
  std::string name;
  std::string description;
  std::string provider_label;
  std::optional<std::string> extra;
};

/// A price: the count divided by a million, six decimals, trailing zeros and point removed.
std::string price_text(std::int64_t millionths);

/// "<provider>: <prices>." and, with a long-context tier, " Above N input tokens: <prices>.".
std::string model_price_text(std::string_view provider, const Rates& rates);

/// The choice "olva-ai/<id>" for one managed model, paid by `payer`.
ModelChoice managed_model_choice(std::string_view payer, std::string_view model_id, std::string_view provider,
                                 const Rates& rates);

}  // namespace olva::core::agents
