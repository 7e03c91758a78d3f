/*
 * Gathers the catalog's provider ids and its lookups for prices, billing kind and tier into one
 * table on the first call; later calls return the same object.
 */
#include "providers/price_catalog.hpp"

#include "providers/catalog.hpp"
#include "providers/service_tiers.hpp"

namespace morvane::providers {

namespace db = ::morvane::commands::database;

const db::PriceCatalog& price_catalog() {
  static const db::PriceCatalog prices = [] {
    db::PriceCatalog built;
    for (const auto& provider : provider_list())
      built.provider_ids.push_back(provider.id);
    // Looks the override up on each call; no override and an override without pricing both give
    // nullopt, never a price of zero.
    built.override_prices = [](std::string_view key) -> std::optional<db::ModelPrices> {
      const auto* found = registry::get_override(key);
      if (!found || !found->pricing)
        return std::nullopt;
      return db::ModelPrices{found->pricing->input_per_million, found->pricing->output_per_million,
                             found->pricing->cached_input_per_million};
    };
    built.bills_by_energy = [](std::string_view id) {
      const auto* provider = get_provider(id);
      return provider && provider->energy_billing;
    };
    built.half_price_tier = std::string(kEconomyTier);
    return built;
  }();
  return prices;
}

} // namespace morvane::providers
