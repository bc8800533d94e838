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

struct Rates;

/// The prices that apply above the long-context threshold; none when absent or null.
struct LongContextRates {
  LongContextRates();
  LongContextRates(LongContextRates&&) noexcept;
  LongContextRates& operator=(LongContextRates&&) noexcept;
  ~LongContextRates();
  std::unique_ptr<Rates> rates;
  explicit operator bool() const { return rates != nullptr; }
  const Rates& operator*() const { return *rates; }
};

}  // namespace olva::core::agents

namespace olva::base::json::detail {
template <>
struct Codec<core::agents::LongContextRates> {
  static std::string_view expecting();
  static bool read(const Value& v, core::agents::LongContextRates& out, ReadContext& c);
  template <class S>
  static void write(const core::agents::LongContextRates& p, S& s);
  static bool empty(const core::agents::LongContextRates& p) { return !p.rates; }
};
}  // namespace olva::base::json::detail

namespace olva::core::agents {

/// Prices in millionths of a credit per million tokens, with an optional long-context tier.
struct Rates {
  std::int64_t input = 0;
  std::int64_t cached_input = 0;
  std::int64_t cache_write = 0;
  std::int64_t output = 0;
  std::uint64_t long_context_threshold = 0;
  LongContextRates long_context;
};
OLVA_JSON_RECORD(Rates, input, cached_input, cache_write, output, (long_context_threshold, base::json::defaulted),
                 (long_context, base::json::defaulted))

inline LongContextRates::LongContextRates() = default;
inline LongContextRates::LongContextRates(LongContextRates&&) noexcept = default;
inline LongContextRates& LongContextRates::operator=(LongContextRates&&) noexcept = default;
inline LongContextRates::~LongContextRates() = default;

}  // namespace olva::core::agents

namespace olva::base::json::detail {
inline std::string_view Codec<core::agents::LongContextRates>::expecting() { return "struct Rates"; }
inline bool Codec<core::agents::LongContextRates>::read(const Value& v, core::agents::LongContextRates& out,
                                                        ReadContext& c) {
  if (v.is_null()) {
    out.rates.reset();
    return true;
  }
  return Codec<std::unique_ptr<core::agents::Rates>>::read(v, out.rates, c);
}
template <class S>
void Codec<core::agents::LongContextRates>::write(const core::agents::LongContextRates& p, S& s) {
  Codec<std::unique_ptr<core::agents::Rates>>::write(p.rates, s);
}
}  // namespace olva::base::json::detail

namespace olva::core::agents {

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
