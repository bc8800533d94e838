/*
 * Checks how prices are rendered and how they appear in a model's description, using rates parsed
 * from JSON both with and without a long-context tier.
 */
#include <gtest/gtest.h>

#include "base/json/parse.h"
#include "core/agents/model_choice.h"

namespace olva::core::agents {
namespace {

namespace json = base::json;

TEST(ModelChoice, PricesAndDescriptions) {
  // Covers whole numbers, the smallest step (1 is "0.000001"), zero, a negative price and zeros
  // that must stay after the point, as in "0.025".
  struct Case {
    std::int64_t count;
    const char* text;
  } cases[] = {{1'500'000, "1.5"}, {2'000'000, "2"}, {1, "0.000001"}, {0, "0"}, {-500'000, "-0.5"},
               {250'000, "0.25"},  {25'000, "0.025"}, {312'500, "0.3125"}, {1'250'000, "1.25"}};
  for (const auto& c : cases) EXPECT_EQ(price_text(c.count), c.text) << c.count;
  // Leaving out the threshold and the tier must still parse, as both are defaulted; the
  // description then ends after the base prices.
  auto rates = json::read<Rates>(R"({"input":1000000,"cached_input":100000,"cache_write":1250000,"output":5000000})");
  ASSERT_TRUE(rates) << rates.error().message;
  ModelChoice m = managed_model_choice("Acme", "m1", "anthropic", *rates);
  EXPECT_EQ(m.id, "olva-ai/m1");
  EXPECT_EQ(m.name, "m1");
  EXPECT_EQ(m.provider_label, "Olva");
  EXPECT_EQ(m.description,
            "Acme pays in Olva credits. anthropic: 1 input, 0.1 cached input, 1.25 cache write, 5 output credits per "
            "million tokens.");
  auto tiered = json::read<Rates>(
      R"({"input":1,"cached_input":0,"cache_write":0,"output":2,"long_context_threshold":200000,)"
      R"("long_context":{"input":2,"cached_input":0,"cache_write":0,"output":4}})");
  ASSERT_TRUE(tiered) << tiered.error().message;
  // Matching the ending checks the tier's sentence without repeating the base prices.
  EXPECT_TRUE(model_price_text("p", *tiered)
                  .ends_with(" Above 200000 input tokens: 0.000002 input, 0 cached input, 0 cache write, 0.000004 "
                             "output credits per million tokens."));
}

}  // namespace
}  // namespace olva::core::agents
