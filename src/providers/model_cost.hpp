#pragma once

// Pricing one request: the command get_model_cost and the pieces it is made of.

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "providers/model_records.hpp"

namespace morvane::providers {

// 1.8 for exactly "priority", 0.5 for exactly the economy tier, 1 otherwise (also without a tier). Case-sensitive.
double tier_factor(std::optional<std::string_view> tier);

// A model's prices by its "<provider id>/<model id>": the catalog override's prices, the estimated prices for an
// override without any, else free for an id containing "gemma" or starting with "ollama/", else estimated.
ModelPricing pricing_for_model(std::string_view model_id);

// The cost of one request at `pricing`. `prompt_tokens` includes the cached ones; above the long-context threshold
// each price that has a long-context counterpart uses it.
CostBreakdown cost_of(const ModelPricing& pricing, double prompt_tokens, double candidate_tokens, double cached_tokens,
                      std::optional<std::string_view> tier);

namespace commands {

// Command get_model_cost (modelId, promptTokens, candidateTokens, cachedTokens?, tier?). Never fails: a model no
// source prices is priced with the estimated prices.
Result<CostBreakdown> get_model_cost(const std::string& model_id, double prompt_tokens, double candidate_tokens,
                                     std::optional<double> cached_tokens, std::optional<std::string> tier);

} // namespace commands

} // namespace morvane::providers
