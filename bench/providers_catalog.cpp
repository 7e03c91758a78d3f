// The provider catalog: the first use that builds every store from the embedded YAML (target: under 20 ms), the
// same build repeated, and the lookups that the agent loop and the model lists make per request.

#include <chrono>

#include <benchmark/benchmark.h>

#include "providers/catalog.hpp"
#include "providers/model_cache.hpp"
#include "providers/model_cost.hpp"
#include "providers/yaml_loader.hpp"

namespace {

using namespace morvane::providers;

// The process's real first use: every store built once. Only one iteration can be the first.
void BM_FirstUse(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(provider_list().size());
    benchmark::DoNotOptimize(registry::load_overrides().size());
    benchmark::DoNotOptimize(yaml_loader::load_registry().size());
  }
}
BENCHMARK(BM_FirstUse)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same work as the first use, repeatable: parse the twelve provider and four registry documents, build the
// provider list, the override table and the registry.
void BM_BuildAllStores(benchmark::State& state) {
  for (auto _ : state) {
    const auto documents = yaml_loader::parse_provider_documents(builtin_provider_documents());
    benchmark::DoNotOptimize(yaml_loader::build_provider_list(documents));
    benchmark::DoNotOptimize(yaml_loader::build_overrides(documents));
    benchmark::DoNotOptimize(yaml_loader::build_registry(builtin_registry_documents()));
  }
}
BENCHMARK(BM_BuildAllStores)->Unit(benchmark::kMillisecond);

void BM_ParseProviderDocuments(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(yaml_loader::parse_provider_documents(builtin_provider_documents()));
}
BENCHMARK(BM_ParseProviderDocuments)->Unit(benchmark::kMillisecond);

void BM_BuildRegistry(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(yaml_loader::build_registry(builtin_registry_documents()));
}
BENCHMARK(BM_BuildRegistry)->Unit(benchmark::kMillisecond);

// The last provider in catalog order: the longest scan.
void BM_GetProvider(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(get_provider("xai"));
}
BENCHMARK(BM_GetProvider);

void BM_ResolveProviderId(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(resolve_provider_id("together/meta-llama/Llama-3.3-70B-Instruct-Turbo", std::nullopt));
}
BENCHMARK(BM_ResolveProviderId);

void BM_GetOverrideHit(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(registry::get_override("commandcode/deepseek/deepseek-v4-pro"));
}
BENCHMARK(BM_GetOverrideHit);

void BM_GetOverrideMiss(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(registry::get_override("openrouter/anthropic/claude-sonnet-4.6"));
}
BENCHMARK(BM_GetOverrideMiss);

// Registry miss, cache hit: the middle path of the context-window lookup, under the cache's read lock.
void BM_CachedMaxContext(benchmark::State& state) {
  ModelInfo model;
  model.id = "openrouter/anthropic/claude-sonnet-4.6";
  model.provider = "openrouter";
  model.max_context_length = 1000000;
  cache_models("openrouter", {model});
  for (auto _ : state)
    benchmark::DoNotOptimize(get_cached_max_context("openrouter/anthropic/claude-sonnet-4.6"));
}
BENCHMARK(BM_CachedMaxContext);

void BM_ModelCost(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(
        commands::get_model_cost("gemini/gemini-3.1-pro-preview", 250000, 4000, 120000, std::string("priority")));
}
BENCHMARK(BM_ModelCost);

} // namespace

BENCHMARK_MAIN();
