/*
 * Prices a request in three steps: choose the model's prices, switch to the long-context ones when
 * the prompt is above the threshold, then multiply each token share by its price per million and
 * by the tier factor. The functions keep no state, and the command only chains them.
 */
#include "providers/model_cost.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include "providers/catalog.hpp"
#include "providers/service_tiers.hpp"

namespace morvane::providers {

namespace {

constexpr double kPerMillion = 1'000'000.0;

// The prompt size compared with the long-context threshold: the fraction dropped, negative and NaN as 0.
std::uint64_t prompt_size(double tokens) {
  // Written as a negation because comparisons with NaN are false.
  if (!(tokens > 0))
    return 0;
  // As a double this literal rounds to 2^64, and converting a value that large to the integer type
  // would be undefined.
  if (tokens >= 18446744073709551615.0)
    return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(tokens);
}

} // namespace

double tier_factor(std::optional<std::string_view> tier) {
  if (tier == "priority")
    return 1.8;
  if (tier == kEconomyTier)
    return 0.5;
  return 1.0;
}

ModelPricing pricing_for_model(std::string_view model_id) {
  // An override settles the matter: one without prices gives estimated prices even when its id
  // contains "gemma".
  if (const ModelOverride* entry = registry::get_override(model_id))
    return entry->pricing ? *entry->pricing : ModelPricing::estimated();
  if (model_id.find("gemma") != std::string_view::npos || model_id.starts_with("ollama/"))
    return ModelPricing::free();
  return ModelPricing::estimated();
}

CostBreakdown cost_of(const ModelPricing& pricing, double prompt_tokens, double candidate_tokens, double cached_tokens,
                      std::optional<std::string_view> tier) {
  double input_price = pricing.input_per_million;
  double cached_price = pricing.cached_input_per_million;
  double output_price = pricing.output_per_million;
  // Strictly above, so a prompt exactly at the threshold keeps the base prices; above it the whole
  // request is repriced, output included.
  if (pricing.long_context_threshold && prompt_size(prompt_tokens) > *pricing.long_context_threshold) {
    input_price = pricing.long_context_input_per_million.value_or(input_price);
    cached_price = pricing.long_context_cached_input_per_million.value_or(cached_price);
    output_price = pricing.long_context_output_per_million.value_or(output_price);
  }
  const double factor = tier_factor(tier);
  // For 1,000,000 prompt tokens with 400,000 cached, at prices 2 and 0.5 without a tier, input
  // costs 0.6 * 2 = 1.2 and cache 0.4 * 0.5 = 0.2.
  double uncached = prompt_tokens - cached_tokens;
  if (!(uncached > 0))
    uncached = 0; // also a difference that is not a number
  CostBreakdown cost;
  cost.input = factor * ((uncached / kPerMillion) * input_price);
  cost.cache = factor * ((cached_tokens / kPerMillion) * cached_price);
  cost.output = factor * ((candidate_tokens / kPerMillion) * output_price);
  cost.total = (cost.input + cost.cache) + cost.output;
  return cost;
}

namespace commands {

Result<CostBreakdown> get_model_cost(const std::string& model_id, double prompt_tokens, double candidate_tokens,
                                     std::optional<double> cached_tokens, std::optional<std::string> tier) {
  std::optional<std::string_view> tier_view;
  if (tier)
    tier_view = *tier;
  return cost_of(pricing_for_model(model_id), prompt_tokens, candidate_tokens, cached_tokens.value_or(0), tier_view);
}

} // namespace commands

} // namespace morvane::providers
