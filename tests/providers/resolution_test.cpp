// Provider lookup and resolution, the fallback provider, service tiers, context windows with the model cache, and the
// addresses of the providers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "providers/catalog.hpp"
#include "providers/endpoints.hpp"
#include "providers/model_cache.hpp"
#include "providers/service_tiers.hpp"
#include "support/scoped_env.hpp"

namespace morvane::providers {
namespace {

using test_support::ScopedEnv;

// An id matches only letter for letter: another case, a leading space or an empty id gives null,
// not a near match.
TEST(Resolution, ProviderById) {
  ASSERT_NE(get_provider("xai"), nullptr);
  EXPECT_EQ(get_provider("xai")->display_name, "xAI Grok");
  EXPECT_EQ(get_provider("xai"), get_provider("xai")); // one record for the life of the process
  EXPECT_EQ(get_provider("XAI"), nullptr);
  EXPECT_EQ(get_provider(" xai"), nullptr);
  EXPECT_EQ(get_provider(""), nullptr);
}

// The cases fix the order of choice. A known explicit provider beats the model's own prefix, so
// "xai" wins over "openrouter/..."; an unknown one is ignored and the prefix decides. A prefix
// counts only with its slash and in the exact case of a provider id, so "Ollama/x", the bare
// "ollama" and "opencode/gpt-5" all end at "gemini".
TEST(Resolution, ProviderOfModel) {
  struct Case {
    std::string model;
    std::optional<std::string> explicit_provider;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {"openrouter/anthropic/claude-sonnet-4.6", std::nullopt, "openrouter"},
           {"openrouter/anthropic/claude-sonnet-4.6", "xai", "xai"},
           {"gpt-4o-mini", "not-a-provider", "gemini"},
           {"openai-responses/gpt-5", "not-a-provider", "openai-responses"},
           {"Ollama/x", std::nullopt, "gemini"},
           {"ollama/llama3", std::nullopt, "ollama"},
           {"ollama", std::nullopt, "gemini"},
           {"opencode-zen/gpt-5", std::nullopt, "opencode-zen"},
           {"opencode/gpt-5", std::nullopt, "gemini"},
       }) {
    // Left empty, this means no provider was asked for. When set, it views the case's own string,
    // which lives as long as the loop's vector and so outlasts the call.
    std::optional<std::string_view> given;
    if (c.explicit_provider)
      given = *c.explicit_provider;
    EXPECT_EQ(resolve_provider_id(c.model, given), c.expected) << c.model;
  }
}

TEST(Resolution, FallbackProvider) {
  const ProviderDef* fallback = get_default_fallback_provider();
  ASSERT_NE(fallback, nullptr);
  // The id follows from the catalog's contents, so a catalog edit that changes which provider
  // qualifies first has to change this line too.
  EXPECT_EQ(fallback->id, "commandcode");
  // Neither the local server (no key field, no default model) nor a Gemini-kind provider ever qualifies.
  std::vector<ProviderDef> rest;
  // With only these two in the list nothing qualifies, and the answer must be null, not some last
  // resort.
  for (const ProviderDef& p : provider_list()) {
    if (p.id == "ollama" || p.id == "gemini")
      rest.push_back(p);
  }
  EXPECT_EQ(first_fallback_provider(rest), nullptr);
}

// Known tiers are matched in lower case only. Any other value comes back as its own label with an
// empty description, as "PRIORITY" and "batch" show, so a caller still has something to display.
TEST(ServiceTiers, Information) {
  struct Case {
    std::string value, label, description;
  };
  for (const Case& c : std::vector<Case>{
           {"standard", "Standard", "Balanced performance"},
           {"priority", "Priority", "Lowest latency, highest cost"},
           {"default", "Default", "Provider's default routing"},
           {"flex", "Flex", "Cost-efficient, variable latency"},
           {"auto", "Auto", "Let the provider decide"},
           {"PRIORITY", "PRIORITY", ""},
           {"batch", "batch", ""},
           {"", "", ""},
       }) {
    // The parentheses around the braced value are needed: without them the preprocessor would
    // split it at its commas into extra macro arguments.
    EXPECT_EQ(service_tier_info(c.value), (ServiceTierInfo{c.value, c.label, c.description})) << c.value;
  }
}

TEST(ServiceTiers, OfProvider) {
  std::vector<std::string> values;
  // Joining value and label lets one comparison check both together with the order of the tiers.
  for (const ServiceTierInfo& tier : get_service_tiers("moonshot"))
    values.push_back(tier.value + "=" + tier.label);
  EXPECT_EQ(values, (std::vector<std::string>{"auto=Auto", "flex=Flex", "default=Default", "priority=Priority"}));
  // A known provider without tiers and an unknown id look the same to the caller: both give an
  // empty list.
  EXPECT_TRUE(get_service_tiers("xai").empty());
  EXPECT_TRUE(get_service_tiers("nobody").empty());
}

// Only the part up to the first slash is cut, so "a/b/c" keeps "b/c". A leading slash counts as an
// empty prefix, and an id without a slash comes back unchanged.
TEST(GlobalRegistry, Lookups) {
  struct Case {
    std::string id, stripped;
  };
  for (const Case& c : std::vector<Case>{{"a/b/c", "b/c"}, {"x/", ""}, {"plain", "plain"}, {"/lead", "lead"}})
    EXPECT_EQ(global_registry::strip_provider_prefix(c.id), c.stripped) << c.id;
  // These two ids differ only in their last word but not at all in the same range of length, so a
  // match on a shared prefix would show up here.
  EXPECT_EQ(global_registry::get_context_length("gpt-5.4-nano"), 128000u);
  EXPECT_EQ(global_registry::get_context_length("gpt-5.4-mini"), 1050000u);
  // The registry is case-sensitive: the lower-case "kimi-k3" has an entry, which the first cache
  // test relies on.
  EXPECT_EQ(global_registry::get_context_length("Kimi-K3"), std::nullopt);
}

// The id is built as provider/name because that full form is what the cache is asked for later; a
// context of nullopt stands for a listed model that states no length.
ModelInfo model(const std::string& provider, const std::string& name, std::optional<std::uint64_t> context) {
  ModelInfo m;
  m.provider = provider;
  m.id = provider + "/" + name;
  m.display_name = name;
  m.max_context_length = context;
  return m;
}

// The cached 5 for kimi-k3 is far from the registry's 1048576, so the result shows which source
// answered.
TEST(ModelCache, RegistryFirstThenCacheThenOverride) {
  cache_models("openrouter", {model("openrouter", "kimi-k3", 5), model("openrouter", "cache-only-a", 4096),
                              model("openrouter", "no-context-a", std::nullopt)});
  // The registry's value for the bare id wins over the cached one.
  EXPECT_EQ(get_cached_max_context("openrouter/kimi-k3"), 1048576u);
  EXPECT_EQ(get_cached_max_context("openrouter/cache-only-a"), 4096u);
  // A cached model without a context length falls through to the override under the same id, which has none.
  EXPECT_EQ(get_cached_max_context("openrouter/no-context-a"), std::nullopt);
  // A model that no source knows gives nullopt, so callers can tell it from a real length.
  EXPECT_EQ(get_cached_max_context("openrouter/unknown-model"), std::nullopt);
  // The full id is the cache key: the same name under another provider is not found.
  EXPECT_EQ(get_cached_max_context("together/cache-only-a"), std::nullopt);
}

// Caching a provider's list replaces its earlier entries instead of merging with them, so old-c is
// gone after the second call. Within one list the last entry of an id wins: dup goes from 1 to 3,
// not 2.
TEST(ModelCache, RefreshingOneProviderKeepsTheOthers) {
  cache_models("together", {model("together", "keep-b", 2000)});
  cache_models("fireworks", {model("fireworks", "old-c", 3000), model("fireworks", "dup", 1)});
  cache_models("fireworks",
               {model("fireworks", "new-c", 3100), model("fireworks", "dup", 2), model("fireworks", "dup", 3)});
  EXPECT_EQ(get_cached_max_context("together/keep-b"), 2000u);
  EXPECT_EQ(get_cached_max_context("fireworks/old-c"), std::nullopt);
  EXPECT_EQ(get_cached_max_context("fireworks/new-c"), 3100u);
  EXPECT_EQ(get_cached_max_context("fireworks/dup"), 3u);
  // An empty list empties only its own provider.
  cache_models("fireworks", {});
  EXPECT_EQ(get_cached_max_context("fireworks/new-c"), std::nullopt);
  EXPECT_EQ(get_cached_max_context("together/keep-b"), 2000u);
}

// Letters become upper case, digits stay, and the other characters in these ids (dash, dot, slash)
// each become an underscore: "opencode.go/x" ends in OPENCODE_GO_X.
TEST(Endpoints, VariableNames) {
  struct Case {
    std::string id, name;
  };
  for (const Case& c : std::vector<Case>{{"openrouter", "MORVANE_BASE_URL_OPENROUTER"},
                                         {"openai-responses", "MORVANE_BASE_URL_OPENAI_RESPONSES"},
                                         {"opencode.go/x", "MORVANE_BASE_URL_OPENCODE_GO_X"},
                                         {"Gemini2", "MORVANE_BASE_URL_GEMINI2"}})
    EXPECT_EQ(base_url_variable(c.id), c.name);
}

TEST(Endpoints, EnvironmentReplacesAddresses) {
  // Held by reference to the catalog's own records, so the later check on openai.base_url would
  // notice if an override had been written into the catalog.
  const ProviderDef& openai = *get_provider("openai-responses");
  const ProviderDef& ollama = *get_provider("ollama");
  {
    // Null unsets the variables for this block; otherwise a value in the developer's shell would
    // hide the built-in addresses.
    ScopedEnv a("MORVANE_BASE_URL_OPENAI_RESPONSES", nullptr);
    ScopedEnv b("MORVANE_BASE_URL_GEMINI", nullptr);
    ScopedEnv c("MORVANE_BASE_URL_OLLAMA", nullptr);
    EXPECT_EQ(base_url(openai), "https://api.openai.com/v1");
    EXPECT_EQ(gemini_origin(), "https://generativelanguage.googleapis.com");
    EXPECT_EQ(gemini_origin(), get_provider("gemini")->base_url);
    EXPECT_EQ(ollama_origin(), "http://127.0.0.1:11434");
    EXPECT_EQ(base_url(ollama), std::nullopt);
  }
  {
    // Three different ports show which variable reached which address.
    ScopedEnv a("MORVANE_BASE_URL_OPENAI_RESPONSES", "http://127.0.0.1:9/v1");
    ScopedEnv b("MORVANE_BASE_URL_GEMINI", "http://127.0.0.1:8");
    ScopedEnv c("MORVANE_BASE_URL_OLLAMA", "http://127.0.0.1:7");
    // The variable replaces the whole address, path included, so it has to carry the /v1 itself.
    EXPECT_EQ(base_url(openai), "http://127.0.0.1:9/v1");
    EXPECT_EQ(base_url(*get_provider("gemini")), "http://127.0.0.1:8");
    EXPECT_EQ(gemini_origin(), "http://127.0.0.1:8");
    EXPECT_EQ(ollama_origin(), "http://127.0.0.1:7");
    // The local server keeps having no catalog base URL; its address is ollama_origin().
    EXPECT_EQ(base_url(ollama), std::nullopt);
    // The catalog itself never changes.
    EXPECT_EQ(openai.base_url, "https://api.openai.com/v1");
  }
  {
    // An empty variable counts as unset and does not produce an empty address.
    ScopedEnv a("MORVANE_BASE_URL_OPENAI_RESPONSES", "");
    EXPECT_EQ(base_url(openai), "https://api.openai.com/v1");
  }
}

} // namespace
} // namespace morvane::providers
