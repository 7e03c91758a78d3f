/*
 * Keeps one process-wide map from full model id to model record behind a reader-writer lock:
 * storing a provider's list takes it exclusively, while context-window lookups share it.
 */
#include "providers/model_cache.hpp"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "providers/catalog.hpp"

namespace morvane::providers {

namespace {

struct ModelCache {
  std::shared_mutex lock;
  std::unordered_map<std::string, ModelInfo, detail::TextHash, std::equal_to<>> models;
};

ModelCache& model_cache() {
  static ModelCache cache;
  return cache;
}

} // namespace

void cache_models(std::string_view provider_id, std::vector<ModelInfo> models) {
  ModelCache& cache = model_cache();
  std::unique_lock guard(cache.lock);
  // Without this sweep a model the provider no longer lists would still answer lookups; one
  // exclusive lock spans removal and insertion, so no reader sees the list half replaced.
  std::erase_if(cache.models, [&](const auto& entry) { return entry.second.provider == provider_id; });
  for (ModelInfo& model : models) {
    // Copied out first, because the model holding the id is moved in the next call.
    std::string key = model.id;
    cache.models.insert_or_assign(std::move(key), std::move(model));
  }
}

std::optional<std::uint64_t> get_cached_max_context(std::string_view model_id) {
  if (auto length = global_registry::get_context_length(global_registry::strip_provider_prefix(model_id)))
    return length;
  {
    ModelCache& cache = model_cache();
    std::shared_lock guard(cache.lock);
    const auto it = cache.models.find(model_id);
    if (it != cache.models.end() && it->second.max_context_length)
      return it->second.max_context_length;
  }
  if (const ModelOverride* entry = registry::get_override(model_id))
    return entry->max_context_length;
  return std::nullopt;
}

} // namespace morvane::providers
