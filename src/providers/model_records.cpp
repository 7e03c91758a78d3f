/*
 * Builds preset prices on top of the record's zero, USD defaults.
 */
#include "providers/model_records.hpp"

namespace morvane::providers {

ModelPricing ModelPricing::free() {
  return ModelPricing{};
}

ModelPricing ModelPricing::estimated() {
  ModelPricing pricing;
  // Only the base prices are set; cached input stays 0.
  pricing.input_per_million = 0.35;
  pricing.output_per_million = 1.38;
  return pricing;
}

} // namespace morvane::providers
