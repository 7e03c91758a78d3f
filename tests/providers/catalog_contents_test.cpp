// The built-in catalog as loaded: providers, overrides and registry entries against the intended tables, and an
// independent reading of the embedded texts with PyYAML.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "providers/catalog.hpp"
#include "providers/endpoints.hpp"
#include "providers/yaml_loader.hpp"
#include "support/build_paths.hpp"

namespace morvane::providers {
namespace {

using Levels = std::vector<ThinkingLevel>;
using Texts = std::vector<std::string>;
// Compares the catalog handed out by provider_list and the lookups in registry, yaml_loader and
// global_registry with tables written out by hand. The provider and registry tables are complete,
// the first tied to the list by its size and the second by a running total of ids. The override
// table is a sample, backed by a count of overrides for each provider. The last test starts a
// Python script over the catalog folder and a dump program, and judges it by its exit status and
// its summary line. The tests only read loaded data, so they need no order among themselves.
constexpr auto E = "flex";
// The level lists are compared as vectors, so order counts as well as membership: an entry with
// these four levels in another order fails.
const Levels kFour{ThinkingLevel::Minimal, ThinkingLevel::Low, ThinkingLevel::Medium, ThinkingLevel::High};
// Same as kFour with Max appended. An entry that gains or loses only Max therefore moves between
// the two constants.
const Levels kFive{ThinkingLevel::Minimal, ThinkingLevel::Low, ThinkingLevel::Medium, ThinkingLevel::High,
                   ThinkingLevel::Max};

// Counts the overrides whose key starts with the provider id followed by a slash. The slash stops
// an id from matching a longer one with the same beginning: without it, "openai" would also count
// "openai-responses/gpt-4o". A provider with no overrides, such as ollama, gives 0.
std::size_t override_count(const std::string& provider_id) {
  std::size_t count = 0;
  // Model names may contain slashes of their own, as in
  // "fireworks/accounts/fireworks/models/glm-5p2", so the key is tested by its beginning and is
  // not split.
  for (const auto& [key, entry] : registry::load_overrides())
    count += key.starts_with(provider_id + "/") ? 1 : 0;
  return count;
}

// Pins the sizes, so an added or dropped entry shows even when no sample row names it. The 210 is
// also the sum of the overrides column in the Providers test: 43+14+19+4+16+0+29+22+53+0+0+10.
// With both tests passing, no override belongs to a provider outside that table. A catalog change
// has to update both places.
TEST(BuiltinCatalog, Counts) {
  EXPECT_EQ(provider_list().size(), 12u);
  EXPECT_EQ(registry::load_overrides().size(), 210u);
  EXPECT_EQ(yaml_loader::load_registry().size(), 74u);
}

// Walks the table and the loaded list in step by index, so the order of the providers is part of
// what is checked. The rows stand in ascending order of id, and a new provider has to be inserted
// at its sorted place.
TEST(BuiltinCatalog, Providers) {
  struct Row {
    std::string id, display_name;
    ProviderKind kind;
    std::string icon;
    // An empty optional and an empty string are different values here: a provider that loads ""
    // where the row says nullopt fails the comparison.
    std::optional<std::string> key_field, endpoint, default_model;
    // Compared in order, so {"default", "priority"} and {"priority", "default"} differ. An empty
    // list is the expected value for ollama and xai.
    Texts tiers;
    std::string cost_format;
    bool energy;
    // Not a field of ProviderDef. It is compared with what override_count finds in the separate
    // override table.
    std::size_t overrides;
  };
  using K = ProviderKind;
  const std::vector<Row> rows{
      {"commandcode",
       "Command Code AI",
       K::OpenaiCompat,
       "sparkles",
       "commandcode_api_key",
       "/models",
       "zai-org/GLM-5.2",
       {"default"},
       "none",
       false,
       43},
      {"fireworks",
       "Fireworks AI",
       K::OpenaiCompat,
       "flame",
       "fireworks_api_key",
       "/models",
       "accounts/fireworks/models/deepseek-v4-pro",
       {"default", "priority"},
       "none",
       false,
       14},
      {"gemini",
       "Google Gemini",
       K::Gemini,
       "sparkles",
       "gemini_api_key",
       std::nullopt,
       "gemini-3.1-flash-lite",
       {E, "standard", "priority"},
       "none",
       false,
       19},
      {"moonshot",
       "Moonshot Kimi",
       K::OpenaiCompat,
       "moon",
       "moonshot_api_key",
       "/models",
       "kimi-k2.6",
       {"auto", E, "default", "priority"},
       "none",
       false,
       4},
      {"neuralwatt",
       "NeuralWatt Cloud",
       K::OpenaiCompat,
       "zap",
       "neuralwatt_api_key",
       "/models",
       "qwen3.6-35b-fast",
       {"auto", E, "standard", "priority"},
       "neuralwatt_comment",
       true,
       16},
      {"ollama",
       "Local Ollama",
       K::OpenaiCompat,
       "hard-drive",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {},
       "none",
       false,
       0},
      {"openai-responses",
       "OpenAI",
       K::OpenaiResponses,
       "brain",
       "openai_responses_api_key",
       "/models",
       "gpt-4o-mini",
       {"default", E, "priority"},
       "none",
       false,
       29},
      {"opencode-go",
       "OpenCode Go",
       K::OpenaiCompat,
       "rocket",
       "opencode_api_key",
       "/models",
       "deepseek-v4-4208",
       {"standard", "priority"},
       "opencode_data",
       false,
       22},
      {"opencode-zen",
       "OpenCode Zen",
       K::OpenaiCompat,
       "sparkles",
       "opencode_api_key",
       "/models",
       "gpt-5.6-sol",
       {"standard", "priority"},
       "opencode_data",
       false,
       53},
      {"openrouter",
       "OpenRouter AI",
       K::OpenaiCompat,
       "sparkles",
       "openrouter_api_key",
       "/models",
       "anthropic/claude-sonnet-4.6",
       {"default", "auto", E, "standard", "priority"},
       "none",
       false,
       0},
      {"together",
       "Together AI",
       K::OpenaiCompat,
       "users",
       "together_api_key",
       "/models",
       "meta-llama/Llama-3.3-70B-Instruct-Turbo",
       {"standard", "priority"},
       "none",
       false,
       0},
      {"xai",
       "xAI Grok",
       K::OpenaiCompat,
       "rocket",
       "xai_api_key",
       "/models",
       "grok-4.20-non-reasoning",
       {},
       "xai_usage_ticks",
       false,
       10},
  };
  const auto& list = provider_list();
  // Fatal on purpose: the loop indexes both containers with the same i, and a shorter list would
  // be read past its end.
  ASSERT_EQ(list.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    const ProviderDef& p = list[i];
    // The checks below run once for each row from the same source lines, so the id in the trace is
    // what tells which provider failed.
    SCOPED_TRACE(r.id);
    EXPECT_EQ(p.id, r.id);
    EXPECT_EQ(p.display_name, r.display_name);
    EXPECT_EQ(p.kind, r.kind);
    EXPECT_EQ(p.icon, r.icon);
    // This and the next two lines compare optionals directly: two empty ones are equal, while one
    // empty and one filled are not. No presence check is needed first.
    EXPECT_EQ(p.api_key_db_field, r.key_field);
    EXPECT_EQ(p.models_endpoint, r.endpoint);
    EXPECT_EQ(p.default_model, r.default_model);
    EXPECT_EQ(p.supported_service_tiers, r.tiers);
    EXPECT_EQ(p.cost_format, r.cost_format);
    EXPECT_EQ(p.energy_billing, r.energy);
    // Ties the override keys to this provider's id. Renaming a provider without renaming the
    // prefix of its overrides gives 0 here instead of the expected count.
    EXPECT_EQ(override_count(r.id), r.overrides);
    // Only presence is checked. The wording is not held in the table, but catalog_dump.cpp writes
    // it out for the comparison with the independent reading.
    EXPECT_FALSE(p.description.empty());
    // Every provider but the local server has an HTTPS base URL: the bare origin for Gemini, ".../v1" otherwise.
    if (r.id == "ollama") {
      EXPECT_EQ(p.base_url, std::nullopt);
    } else if (r.id == "gemini") {
      // The comparison between an optional and a plain string fails for an empty optional too, so
      // a missing address is caught without a separate assertion.
      EXPECT_EQ(p.base_url, std::string(kGeminiOrigin));
    } else {
      // The next line dereferences the optional, so an empty one has to end the test here.
      ASSERT_TRUE(p.base_url);
      EXPECT_TRUE(p.base_url->starts_with("https://") && p.base_url->ends_with("/v1")) << *p.base_url;
    }
  }
}

// Loops over the loaded providers and not over the expected table. A provider that the table does
// not name must have no headers at all, so a header added to one of the others fails as well.
TEST(BuiltinCatalog, CustomHeaders) {
  using Headers = std::map<std::string, std::string>;
  // The "{chat_id}" marker is expected literally: the loaded catalog still holds the pattern, and
  // nothing has filled it in at this point.
  const std::map<std::string, Headers> expected{
      {"commandcode", {{"x-cmd-zdr", "1"}}},
      {"fireworks", {{"x-session-affinity", "velvet-chat-{chat_id}"}}},
      {"neuralwatt",
       {{"X-Session-ID", "velvet-chat-{chat_id}"},
        {"X-Session-Allowance-USD", "20.00"},
        {"X-Request-Allowance-USD", "5.00"}}},
  };
  for (const ProviderDef& p : provider_list()) {
    // Copying into a std::map sorts the headers by name, so the order in which the catalog lists
    // them does not matter to the comparison.
    const Headers headers(p.custom_headers.begin(), p.custom_headers.end());
    const auto it = expected.find(p.id);
    // The provider id is streamed into the failure message because this loop sets no trace.
    EXPECT_EQ(headers, it == expected.end() ? Headers{} : it->second) << p.id;
  }
}

// Looks up a sample of overrides by full key and compares the fields that most entries differ in.
// The rows cover free, static and estimated prices, entries with no prices, each kind of thinking
// value including none stated, and entries that are not chat models.
TEST(BuiltinCatalog, Overrides) {
  struct Row {
    std::string key;
    // Empty when the override itself gives no name, as for "moonshot/kimi-k2.6". The test expects
    // that absence and no substitute made from the key.
    std::optional<std::string> display_name;
    // input/output/cached input; none for an override without prices.
    std::optional<std::array<double, 3>> prices;
    // Has to be stated for each row, since it does not follow from the prices:
    // "opencode-go/hy3-preview" has prices and is still Estimated, while the rows without prices
    // are Estimated too.
    PricingSource source;
    // Three situations are kept apart: an empty optional means the override says nothing about
    // thinking, T::None is a stated value, and the other modes are stated as well. The commandcode
    // rows use the empty form and "openai-responses/gpt-4o" uses T::None.
    std::optional<ThinkingMode> thinking;
    // An empty optional is not the same as an empty list. The rows with T::Basic or T::None expect
    // no list at all.
    std::optional<Levels> levels;
    // Defaults to true, so only the rows for models that do not chat spell it out, such as the two
    // lyria entries.
    bool is_chat = true;
  };
  using S = PricingSource;
  using T = ThinkingMode;
  const std::vector<Row> rows{
      {"commandcode/tencent/Hy3", "Tencent Hy3", {{0.0, 0.0, 0.0}}, S::Free, {}, {}},
      {"commandcode/zai-org/GLM-5.2-Fast", "GLM-5.2 Fast", {{3.0, 10.25, 0.5}}, S::Static, {}, {}},
      {"commandcode/deepseek/deepseek-v4-pro", "DeepSeek V4 Pro", {{0.435, 0.87, 0.003625}}, S::Static, {}, {}},
      {"commandcode/moonshotai/Kimi-K2.7-Code-Highspeed",
       "Kimi K2.7 Code HighSpeed",
       {{1.9, 8.0, 0.38}},
       S::Static,
       {},
       {}},
      {"commandcode/xiaomi/mimo-v2.5-pro", "MiMo V2.5 Pro", {{0.435, 0.87, 0.0036}}, S::Static, {}, {}},
      {"commandcode/xai/grok-4.5", "Grok 4.5", {{2.0, 6.0, 0.5}}, S::Static, {}, {}},
      {"fireworks/accounts/fireworks/models/glm-5p2", std::nullopt, {{1.4, 4.4, 0.14}}, S::Static, {}, {}},
      {"fireworks/accounts/fireworks/models/gpt-oss-20b", std::nullopt, {{0.07, 0.3, 0.035}}, S::Static, {}, {}},
      {"fireworks/accounts/fireworks/routers/glm-5p1-fast", std::nullopt, {{2.8, 8.8, 0.52}}, S::Static, {}, {}},
      {"gemini/gemini-3.6-flash", "Gemini 3.6 Flash", {{1.5, 7.5, 0.15}}, S::Static, T::Full, kFour},
      {"gemini/gemini-3.1-flash-lite",
       "Gemini 3.1 Flash-Lite",
       {{0.1, 0.4, 0.01}},
       S::Static,
       T::Full,
       Levels{ThinkingLevel::Low, ThinkingLevel::High}},
      {"gemini/gemini-3-pro-image-preview", "Gemini 3 Pro Image", std::nullopt, S::Estimated, T::None, {}},
      {"gemini/lyria-3-pro-preview", "Lyria 3 Pro", std::nullopt, S::Estimated, T::None, {}, false},
      {"gemini/lyria-3-clip-preview", "Lyria 3 Clip", std::nullopt, S::Estimated, T::None, {}, false},
      {"gemini/deep-research-pro-preview-12-2025", "Deep Research Pro", {{10.0, 30.0, 0.0}}, S::Static, T::Full, kFour},
      {"gemini/gemma-4-31b-it", "Gemma 4 31B Dense (Free)", {{0.0, 0.0, 0.0}}, S::Free, T::Basic, {}},
      {"moonshot/kimi-k2.6", std::nullopt, {{0.95, 4.0, 0.16}}, S::Static, T::Basic, {}},
      {"moonshot/kimi-k3", std::nullopt, {{3.0, 15.0, 0.3}}, S::Static, T::Full, Levels{ThinkingLevel::Max}},
      {"neuralwatt/glm-5.2-flex", "GLM-5.2 (flex)", std::nullopt, S::Estimated, T::Full, kFive},
      {"neuralwatt/glm-5.2-short-fast-flex", "GLM-5.2 (short, fast, flex)", std::nullopt, S::Estimated, T::None, {}},
      {"neuralwatt/kimi-k2.6-flex", std::nullopt, std::nullopt, S::Estimated, T::Basic, {}},
      {"openai-responses/gpt-5.5", "GPT-5.5", {{5.0, 30.0, 0.5}}, S::Static, T::Full, kFive},
      {"openai-responses/gpt-5.2-pro", "GPT-5.2 Pro", {{21.0, 168.0, 0.0}}, S::Static, T::Full, kFour},
      {"openai-responses/gpt-4o", "GPT-4o", {{2.5, 10.0, 1.25}}, S::Static, T::None, {}},
      {"openai-responses/o4-mini", "o4 Mini", {{1.1, 4.4, 0.275}}, S::Static, T::Full, kFour},
      {"opencode-go/hy3-preview", std::nullopt, {{0.35, 1.38, 0.0}}, S::Estimated, {}, {}},
      {"opencode-go/qwen3.7-max", std::nullopt, {{2.5, 7.5, 0.5}}, S::Static, {}, {}},
      {"opencode-zen/gpt-5.5-pro", std::nullopt, {{30.0, 180.0, 30.0}}, S::Static, {}, {}},
      {"opencode-zen/gpt-5.1", std::nullopt, {{1.07, 8.5, 0.107}}, S::Static, {}, {}},
      {"opencode-zen/north-mini-code-free", std::nullopt, {{0.0, 0.0, 0.0}}, S::Free, {}, {}},
      {"xai/grok-4.20-multi-agent-0309", std::nullopt, std::nullopt, S::Estimated, T::Full, kFour},
      {"xai/grok-build-0.1", std::nullopt, std::nullopt, S::Estimated, T::None, {}},
      {"xai/grok-imagine-video-1.5", std::nullopt, std::nullopt, S::Estimated, T::None, {}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.key);
    const ModelOverride* o = registry::get_override(r.key);
    // The lookup yields a null pointer for an unknown key, and the lines below dereference the
    // result.
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->display_name, r.display_name);
    // An entry without prices must have no pricing object, which differs from a free entry:
    // "commandcode/tencent/Hy3" has a pricing object holding three zeros.
    if (r.prices) {
      ASSERT_TRUE(o->pricing);
      // Prices are compared exactly and not within a tolerance. This holds as long as a price
      // stays the double nearest to its decimal text; arithmetic on the way, such as scaling to
      // another unit and back, could shift the last bit and fail here.
      EXPECT_EQ(o->pricing->input_per_million, (*r.prices)[0]);
      EXPECT_EQ(o->pricing->output_per_million, (*r.prices)[1]);
      // The cached price in pricing is a plain number. "openai-responses/gpt-5.2-pro" therefore
      // expects 0.0 here, while the long-context cached price can be absent.
      EXPECT_EQ(o->pricing->cached_input_per_million, (*r.prices)[2]);
      EXPECT_EQ(o->pricing->currency, "USD");
    } else {
      EXPECT_FALSE(o->pricing);
    }
    EXPECT_EQ(o->pricing_source, r.source);
    EXPECT_EQ(o->thinking, r.thinking);
    EXPECT_EQ(o->thinking_levels, r.levels);
    EXPECT_EQ(o->is_chat, r.is_chat);
  }
}

// Covers the fields that the Overrides rows have no column for: long-context prices, feature flags
// and optional capabilities. It also checks how strict the key lookup is.
TEST(BuiltinCatalog, OverrideDetails) {
  // Long-context prices: above 200000 prompt tokens for the Gemini Pro entries, 272000 for the large GPT entries.
  const ModelOverride* pro = registry::get_override("gemini/gemini-3.1-pro-preview");
  // The pointer is tested before its pricing, and the assertion ends the test if either is
  // missing, because the following lines use both.
  ASSERT_TRUE(pro && pro->pricing);
  EXPECT_EQ(pro->pricing->long_context_threshold, 200000u);
  EXPECT_EQ(pro->pricing->long_context_input_per_million, 4.0);
  EXPECT_EQ(pro->pricing->long_context_output_per_million, 18.0);
  EXPECT_EQ(pro->pricing->long_context_cached_input_per_million, 0.4);
  EXPECT_TRUE(pro->computer_use && pro->search && pro->google_maps && pro->tiers);
  // Near misses must find nothing: a shortened model name, a different letter case and a key
  // without its provider prefix. The first is a valid id in the global registry, which shows that
  // the two tables are looked up separately.
  EXPECT_EQ(registry::get_override("gemini/gemini-3.1-pro"), nullptr);
  EXPECT_EQ(registry::get_override("Gemini/gemini-3.1-pro-preview"), nullptr);
  EXPECT_EQ(registry::get_override("gemini-3.1-pro-preview"), nullptr);

  const ModelOverride* sol = registry::get_override("openai-responses/gpt-5.6-sol");
  ASSERT_TRUE(sol && sol->pricing);
  // The registry table below expects kFour for the bare id "gpt-5.6-sol", while this override adds
  // Max. The two sources may differ for one model, so one must not be edited to match the other
  // without need.
  EXPECT_EQ(sol->thinking_levels, kFive);
  EXPECT_EQ(sol->pricing->long_context_threshold, 272000u);
  EXPECT_EQ(sol->pricing->long_context_cached_input_per_million, 1.0);
  const ModelOverride* pro55 = registry::get_override("openai-responses/gpt-5.5-pro");
  ASSERT_TRUE(pro55 && pro55->pricing);
  EXPECT_EQ(pro55->pricing->long_context_input_per_million, 60.0);
  // A long-context cached price that the catalog leaves out stays absent. Filling in zero would
  // turn an unknown price into a free one.
  EXPECT_EQ(pro55->pricing->long_context_cached_input_per_million, std::nullopt);

  const ModelOverride* o1 = registry::get_override("openai-responses/o1");
  ASSERT_TRUE(o1);
  // The capability flags of an override are optional booleans with three states. Here false is a
  // stated refusal, whereas the gpt-4 entry below leaves reasoning unset, and the two must not be
  // merged.
  EXPECT_EQ(o1->tools, false);
  EXPECT_EQ(o1->reasoning, true);
  const ModelOverride* gpt4 = registry::get_override("openai-responses/gpt-4");
  ASSERT_TRUE(gpt4);
  EXPECT_EQ(gpt4->tools, true);
  EXPECT_EQ(gpt4->reasoning, std::nullopt);

  const ModelOverride* k3 = registry::get_override("moonshot/kimi-k3");
  ASSERT_TRUE(k3);
  EXPECT_EQ(k3->vision, true);
  EXPECT_EQ(k3->reasoning_effort, true);
  const ModelOverride* fast = registry::get_override("neuralwatt/glm-5.2-fast");
  ASSERT_TRUE(fast);
  // Reasoning is unset although reasoning_effort is true, so the loader must not derive one flag
  // from the other.
  EXPECT_EQ(fast->reasoning, std::nullopt);
  EXPECT_EQ(fast->reasoning_effort, true);
}

// Checks the registry entries by bare model id. Ids whose values are the same share a row, but
// each is looked up and compared alone, so splitting or joining rows does not change what is
// checked.
TEST(BuiltinCatalog, Registry) {
  struct Row {
    // An id must stand in just one row. A duplicate would be counted twice and could hide a
    // registry entry that has no row.
    Texts ids;
    std::uint64_t context;
    ThinkingMode thinking;
    // A plain list here, unlike in an override: the rows with T::None and T::Basic expect it to be
    // empty, not absent.
    Levels levels;
    // In this table reasoning_effort is true exactly where thinking is T::Full. The reasoning flag
    // is wider and is also true in the T::Basic rows.
    bool reasoning, reasoning_effort, vision;
    std::string description;
  };
  using T = ThinkingMode;
  // For a model whose only selectable level is Max. It is a list of one, so neither kFour nor
  // kFive can stand in for it.
  const Levels max{ThinkingLevel::Max};
  const std::vector<Row> rows{
      {{"claude-haiku-4-5", "claude-opus-4-1", "claude-opus-4-5", "claude-sonnet-4-5"},
       200000,
       T::Full,
       kFour,
       true,
       true,
       true,
       "Anthropic Claude model with extended thinking."},
      {{"claude-fable-5", "claude-opus-4-6", "claude-opus-4-7", "claude-opus-4-8", "claude-sonnet-4",
        "claude-sonnet-4-6", "claude-sonnet-5"},
       1000000,
       T::Full,
       kFour,
       true,
       true,
       true,
       "Anthropic Claude model with 1M context and extended thinking."},
      {{"gemini-3-flash"}, 1000000, T::Full, kFour, true, true, true, "Google fast multimodal model."},
      {{"gemini-3.1-pro"}, 1000000, T::Full, kFour, true, true, true, "Google SOTA reasoning model."},
      {{"gemini-3.5-flash"}, 1000000, T::Full, kFour, true, true, true, "Google most intelligent speed model."},
      {{"grok-4.5"}, 500000, T::Full, kFour, true, true, false, "xAI Grok reasoning model with massive context."},
      {{"grok-build-0.1"}, 128000, T::None, {}, false, false, false, "xAI code-fast model without reasoning."},
      {{"deepseek-v4-pro", "deepseek-v4-flash"},
       1000000,
       T::Basic,
       {},
       true,
       false,
       false,
       "DeepSeek open coding model."},
      {{"deepseek-v4-flash-free"}, 1000000, T::Basic, {}, true, false, false, "DeepSeek open model (free tier)."},
      {{"glm-5", "glm-5.1", "glm-5.2"},
       1000000,
       T::Full,
       kFive,
       true,
       true,
       false,
       "Zhipu AI GLM model with full thinking and max reasoning level."},
      {{"kimi-k2.5", "kimi-k2.6", "kimi-k2.7-code"},
       262144,
       T::Basic,
       {},
       true,
       false,
       true,
       "Moonshot AI Kimi model with vision."},
      {{"kimi-k3"},
       1048576,
       T::Full,
       max,
       true,
       true,
       true,
       "Moonshot AI flagship model with 1M context and deep reasoning."},
      {{"qwen3.5-plus", "qwen3.6-plus", "qwen3.7-max", "qwen3.7-plus"},
       1000000,
       T::Basic,
       {},
       true,
       false,
       false,
       "Alibaba Qwen open coding model."},
      {{"minimax-m2.5", "minimax-m2.7"}, 204800, T::Basic, {}, true, false, false, "MiniMax open coding model."},
      {{"minimax-m3"}, 1000000, T::Basic, {}, true, false, false, "MiniMax flagship model with 1M context."},
      {{"mimo-v2-omni", "mimo-v2-pro", "mimo-v2.5", "mimo-v2.5-pro"},
       1000000,
       T::Basic,
       {},
       true,
       false,
       false,
       "Xiaomi MiMo open coding model."},
      {{"mimo-v2.5-free"}, 1000000, T::Basic, {}, true, false, false, "Xiaomi MiMo model (free tier)."},
      {{"hy3-free"}, 256000, T::Basic, {}, true, false, false, "Tencent HY3 model (free tier)."},
      {{"hy3-preview"}, 256000, T::Basic, {}, true, false, false, "Tencent HY3 model (preview)."},
      {{"nemotron-3-ultra-free"}, 1000000, T::Basic, {}, true, false, false, "NVIDIA Nemotron model (free tier)."},
      {{"north-mini-code-free"}, 256000, T::Basic, {}, true, false, false, "Cohere coding model (free tier)."},
      {{"big-pickle"}, 200000, T::Basic, {}, true, false, false, "Stealth model (free tier on OpenCode)."},
      {{"glm-5p2", "glm-5p2-fast"},
       1048576,
       T::Full,
       kFive,
       true,
       true,
       false,
       "Fireworks AI hosted GLM model with full thinking."},
      {{"glm-5p1", "glm-5p1-fast"},
       202752,
       T::Full,
       kFive,
       true,
       true,
       false,
       "Fireworks AI hosted GLM model with full thinking."},
      {{"kimi-k2p6", "kimi-k2p7-code", "kimi-k2p6-fast", "kimi-k2p7-code-fast"},
       262144,
       T::Basic,
       {},
       true,
       false,
       true,
       "Fireworks AI hosted Kimi model with vision."},
      {{"gpt-oss-120b", "gpt-oss-20b"},
       131072,
       T::Basic,
       {},
       true,
       false,
       false,
       "OpenAI open-source model hosted on Fireworks AI."},
      {{"minimax-m2p7"}, 204800, T::Basic, {}, true, false, false, "Fireworks AI hosted MiniMax model."},
      {{"gpt-5", "gpt-5-codex", "gpt-5-nano", "gpt-5.1", "gpt-5.1-codex", "gpt-5.1-codex-max", "gpt-5.1-codex-mini",
        "gpt-5.2", "gpt-5.2-codex", "gpt-5.3-codex", "gpt-5.3-codex-spark"},
       128000,
       T::Full,
       kFour,
       true,
       true,
       false,
       "OpenAI frontier reasoning model."},
      {{"gpt-5.4", "gpt-5.4-pro", "gpt-5.4-mini", "gpt-5.5", "gpt-5.5-pro", "gpt-5.6-sol", "gpt-5.6-terra",
        "gpt-5.6-luna"},
       1050000,
       T::Full,
       kFour,
       true,
       true,
       false,
       "OpenAI frontier reasoning model with extended context."},
      {{"gpt-5.4-nano"}, 128000, T::Full, kFour, true, true, false, "OpenAI cost-efficient reasoning model."},
  };
  // Counts ids, not rows. Together with the size of 74 from the Counts test it shows that the
  // table leaves out no registry entry.
  std::size_t total = 0;
  for (const Row& r : rows) {
    for (const std::string& id : r.ids) {
      SCOPED_TRACE(id);
      ++total;
      const RegistryModel* m = global_registry::get_model_info(id);
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->context_length, r.context);
      EXPECT_EQ(m->thinking, r.thinking);
      EXPECT_EQ(m->thinking_levels, r.levels);
      EXPECT_EQ(m->reasoning, r.reasoning);
      EXPECT_EQ(m->reasoning_effort, r.reasoning_effort);
      EXPECT_EQ(m->vision, r.vision);
      // This line and the next four check values that are the same for all the entries, which is
      // why they have no column in the table. An entry that departs from them needs a new column.
      EXPECT_TRUE(m->tools && m->streaming && m->system_role);
      EXPECT_FALSE(m->json_mode);
      EXPECT_EQ(m->max_output_tokens, std::nullopt);
      EXPECT_EQ(m->temperature_min, 0.0);
      EXPECT_EQ(m->temperature_max, 2.0);
      EXPECT_EQ(m->description, r.description);
      EXPECT_FALSE(m->display_name.empty());
    }
  }
  EXPECT_EQ(total, 74u);
  // Dereferenced without a check because "kimi-k3" is in the table: had its lookup failed, the
  // assertion in the loop would have ended the test already.
  EXPECT_EQ(global_registry::get_model_info("kimi-k3")->display_name, "Kimi K3");
  // Registry ids carry no provider prefix. The bare "grok-4.5" is found above, and the prefixed
  // form must not be reduced to it.
  EXPECT_EQ(global_registry::get_model_info("xai/grok-4.5"), nullptr);
}

// The embedded texts read by PyYAML, with the defaults and vocabularies applied by a separate implementation, must
// give exactly what the loader built.
TEST(BuiltinCatalog, IndependentReadingAgrees) {
  // The script receives the dump program first and the catalog folder second. The string goes
  // through a shell, which splits it at spaces, so the configured paths must contain none. Joining
  // standard error to standard output brings a Python traceback into the failure message.
  const std::string command = std::string("/usr/bin/python3 ") + morvane::test_support::kCatalogCheckScript + " " +
                              morvane::test_support::kCatalogDump + " " + morvane::test_support::kCatalogFolder +
                              " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  // A read gives 0 at the end of the output, which ends the loop. The buffer is not
  // zero-terminated, so the append takes the byte count.
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
    output.append(buffer, n);
  // Called after the pipe is drained, since closing it early could break the script's writing. It
  // waits for the shell to end and returns the wait status, which is 0 only for a normal exit with
  // code 0.
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << output;
  // Guards against a script that ends with success but compared nothing or too little. The numbers
  // repeat those of the Counts test and have to change with them.
  EXPECT_NE(output.find("checked 12 providers, 210 overrides, 74 registry entries"), std::string::npos) << output;
}

} // namespace
} // namespace morvane::providers
