// Pricing one request: which prices apply, the tier factor, the long-context switch and the clamped input.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "providers/model_cost.hpp"

namespace morvane::providers {
namespace {

// One row of the pricing table: the request's token counts, the optional cached count and tier,
// then the three expected costs. Each row becomes its own test run.
struct CostCase {
  std::string name;
  std::string model;
  double prompt, candidates;
  std::optional<double> cached;
  std::optional<std::string> tier;
  double input, cache, output;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failure messages
// rather than its raw bytes.
void PrintTo(const CostCase& c, std::ostream* os) {
  *os << c.name;
}

class ModelCost : public ::testing::TestWithParam<CostCase> {};

TEST_P(ModelCost, Breakdown) {
  const CostCase& c = GetParam();
  auto cost = commands::get_model_cost(c.model, c.prompt, c.candidates, c.cached, c.tier);
  // Must stay fatal, since the lines below dereference the result.
  ASSERT_TRUE(cost);
  EXPECT_NEAR(cost->input, c.input, 1e-12);
  EXPECT_NEAR(cost->cache, c.cache, 1e-12);
  EXPECT_NEAR(cost->output, c.output, 1e-12);
  // The total has no column of its own; it is checked against the sum of the parts, grouped the
  // same way to match in rounding.
  EXPECT_DOUBLE_EQ(cost->total, (cost->input + cost->cache) + cost->output);
}

// With exactly this many tokens a cost equals its price per million, so rows can state prices
// directly.
constexpr double M = 1'000'000;

// CatalogPrices bills 2M prompt tokens with 0.5M cached as 1.5M at 1.4 plus 0.5M at 0.26.
// CachedLargerThanPrompt clamps input at zero but still charges all 10000 cached tokens. Row names
// become test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModelCost,
    ::testing::Values(
        CostCase{"UnknownModelEstimated", "acme/some-model", M, M, std::nullopt, std::nullopt, 0.35, 0.0, 1.38},
        CostCase{"OllamaFree", "ollama/llama3", M, M, 1000, "priority", 0, 0, 0},
        CostCase{"GemmaAnywhereFree", "openrouter/google/gemma-3-27b", M, M, std::nullopt, std::nullopt, 0, 0, 0},
        CostCase{"GemmaIsCaseSensitive", "openrouter/google/Gemma-3", M, 0, std::nullopt, std::nullopt, 0.35, 0, 0},
        CostCase{"OverrideWithoutPricesEstimated", "xai/grok-4.5", M, M, std::nullopt, std::nullopt, 0.35, 0, 1.38},
        CostCase{"CatalogPrices", "opencode-zen/glm-5.1", 2 * M, M, 0.5 * M, std::nullopt, 1.5 * 1.4, 0.5 * 0.26, 4.4},
        CostCase{"Priority", "acme/x", M, M, std::nullopt, "priority", 1.8 * 0.35, 0, 1.8 * 1.38},
        CostCase{"PriorityCapitalisedIsStandard", "acme/x", M, M, std::nullopt, "Priority", 0.35, 0, 1.38},
        CostCase{"Economy", "acme/x", M, M, std::nullopt, "flex", 0.5 * 0.35, 0, 0.5 * 1.38},
        CostCase{"AtThresholdBasePrices", "gemini/gemini-3.1-pro-preview", 200000, M, std::nullopt, std::nullopt,
                 0.2 * 2.0, 0, 12.0},
        CostCase{"AboveThresholdLongContextPrices", "gemini/gemini-3.1-pro-preview", 200001, M, 1, std::nullopt,
                 0.2 * 4.0, 0.4 / M, 18.0},
        CostCase{"FractionDroppedBeforeThreshold", "gemini/gemini-3.1-pro-preview", 200000.9, 0, std::nullopt,
                 std::nullopt, 0.2000009 * 2.0, 0, 0},
        CostCase{"CachedTokens", "gemini/gemini-3.1-pro-preview", 10000, 0, 10000, "priority", 0, 1.8 * 0.002, 0},
        CostCase{"CachedLargerThanPrompt", "gemini/gemini-3.1-pro-preview", 100, 0, 10000, std::nullopt, 0, 0.002, 0},
        CostCase{"NegativePrompt", "acme/x", -5, 0, std::nullopt, std::nullopt, 0, 0, 0}),
    [](const auto& info) { return info.param.name; });

TEST(ModelCostParts, MissingLongContextPriceKeepsBasePriceForThatPartOnly) {
  ModelPricing pricing;
  pricing.input_per_million = 1;
  pricing.output_per_million = 2;
  pricing.cached_input_per_million = 0.5;
  pricing.long_context_input_per_million = 10;
  pricing.long_context_threshold = 100;
  // The whole prompt of 101, cached token included, is compared with the threshold of 100. The 100
  // uncached tokens then cost 10 per million, while cache and output keep 0.5 and 2.
  const CostBreakdown above = cost_of(pricing, 101, M, 1, std::nullopt);
  EXPECT_DOUBLE_EQ(above.input, 100 / M * 10);
  EXPECT_DOUBLE_EQ(above.cache, 1 / M * 0.5);
  EXPECT_DOUBLE_EQ(above.output, 2);
  // A prompt equal to the threshold still pays the base price.
  const CostBreakdown at = cost_of(pricing, 100, 0, 0, std::nullopt);
  EXPECT_DOUBLE_EQ(at.input, 100 / M * 1);
}

// The ollama prefix match is case-sensitive and needs no model name after the slash.
TEST(ModelCostParts, PriceSources) {
  EXPECT_EQ(pricing_for_model("gemini/gemma-4-31b-it").input_per_million, 0.0); // the catalog says free
  EXPECT_EQ(pricing_for_model("gemini/lyria-3-pro-preview"), ModelPricing::estimated());
  EXPECT_EQ(pricing_for_model("ollama/"), ModelPricing::free());
  EXPECT_EQ(pricing_for_model("Ollama/x"), ModelPricing::estimated());
  EXPECT_EQ(pricing_for_model("openai-responses/gpt-5.6-sol").long_context_threshold, 272000u);
}

} // namespace
} // namespace morvane::providers
