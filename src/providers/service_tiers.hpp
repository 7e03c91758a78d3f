#pragma once

// Service tiers: the wire values a provider accepts and how the interface labels them.

#include <string_view>
#include <vector>

#include "providers/model_records.hpp"

namespace morvane::providers {

// The economy tier: the provider APIs' own name for cost-efficient, variable-latency processing.
inline constexpr std::string_view kEconomyTier = "flex";

// The label and description of a tier value, matched exactly (case-sensitive). An unknown value is its own label with
// an empty description; the empty value gives three empty texts.
ServiceTierInfo service_tier_info(std::string_view value);

// The tiers a provider offers, in catalog order; empty for a provider the catalog does not hold.
std::vector<ServiceTierInfo> get_service_tiers(std::string_view provider_id);

} // namespace morvane::providers
