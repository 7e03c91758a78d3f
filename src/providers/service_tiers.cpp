/*
 * Turns tier values into labelled records through one fixed table, singly or for a provider's
 * whole list.
 */
#include "providers/service_tiers.hpp"

#include <array>
#include <string>

#include "providers/catalog.hpp"

namespace morvane::providers {

namespace {

struct TierRow {
  std::string_view value;
  std::string_view label;
  std::string_view description;
};

// Searched by value, so order matters only between equal values. The views point at static text
// and never dangle. The size is fixed: a sixth row does not compile until the 5 is raised.
constexpr std::array<TierRow, 5> kTiers{{
    {"standard", "Standard", "Balanced performance"},
    {"priority", "Priority", "Lowest latency, highest cost"},
    {"default", "Default", "Provider's default routing"},
    {kEconomyTier, "Flex", "Cost-efficient, variable latency"},
    {"auto", "Auto", "Let the provider decide"},
}};

} // namespace

ServiceTierInfo service_tier_info(std::string_view value) {
  for (const TierRow& row : kTiers) {
    if (row.value == value)
      return {std::string(value), std::string(row.label), std::string(row.description)};
  }
  return {std::string(value), std::string(value), std::string()};
}

std::vector<ServiceTierInfo> get_service_tiers(std::string_view provider_id) {
  std::vector<ServiceTierInfo> tiers;
  if (const ProviderDef* provider = get_provider(provider_id)) {
    // Reserved first so that the pushes below never reallocate.
    tiers.reserve(provider->supported_service_tiers.size());
    for (const std::string& value : provider->supported_service_tiers)
      tiers.push_back(service_tier_info(value));
  }
  return tiers;
}

} // namespace morvane::providers
