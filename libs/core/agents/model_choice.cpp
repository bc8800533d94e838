/*
 * Turns prices held in millionths into the sentences shown beside a managed model. `price_text`
 * formats one number, the helpers join several into a sentence, and `managed_model_choice` puts
 * the payer in front.
 */
#include "core/agents/model_choice.h"

#include <cstdio>

namespace olva::core::agents {

std::string price_text(std::int64_t millionths) {
  char buf[64];
  // Six decimals match the unit exactly, and the point they guarantee stops the zero stripping:
  // 10'000'000 becomes "10.000000", then "10.", then "10", keeping its own zero.
  std::snprintf(buf, sizeof buf, "%.6f", static_cast<double>(millionths) / 1'000'000.0);
  std::string out = buf;
  while (!out.empty() && out.back() == '0') out.pop_back();
  if (!out.empty() && out.back() == '.') out.pop_back();
  if (out == "-0") out = "0";
  return out;
}

namespace {

std::string price_list(const Rates& r) {
  return price_text(r.input) + " input, " + price_text(r.cached_input) + " cached input, " +
         price_text(r.cache_write) + " cache write, " + price_text(r.output) + " output credits per million tokens";
}

}  // namespace

std::string model_price_text(std::string_view provider, const Rates& rates) {
  std::string out = std::string(provider) + ": " + price_list(rates) + ".";
  // The tier's own threshold and further tier are not printed, as `price_list` reads just the four
  // prices.
  if (rates.long_context)
    out += " Above " + std::to_string(rates.long_context_threshold) + " input tokens: " +
           price_list(*rates.long_context) + ".";
  return out;
}

ModelChoice managed_model_choice(std::string_view payer, std::string_view model_id, std::string_view provider,
                                 const Rates& rates) {
  ModelChoice c;
  c.id = "olva-ai/" + std::string(model_id);
  c.name = std::string(model_id);
  c.description = std::string(payer) + " pays in Olva credits. " + model_price_text(provider, rates);
  c.provider_label = "Olva";
  return c;
}

}  // namespace olva::core::agents
