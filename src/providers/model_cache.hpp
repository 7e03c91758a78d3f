#pragma once

// The model lists last fetched from the providers, kept for the context-window lookup.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "providers/model_records.hpp"

namespace morvane::providers {

// Replaces the cached models of `provider_id` (every entry whose `provider` it is) with `models`; the entries of
// other providers stay, so refreshing one provider's list never loses another's context windows. Within the list a
// later model with the same id replaces an earlier one.
void cache_models(std::string_view provider_id, std::vector<ModelInfo> models);

// A model's context window: the registry's under the bare id first, then the cached model's under the full id, then
// the override's under the full id; none when no source has one.
std::optional<std::uint64_t> get_cached_max_context(std::string_view model_id);

} // namespace morvane::providers
