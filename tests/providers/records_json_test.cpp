// The JSON forms of the provider and model records.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "providers/model_records.hpp"
#include "json/write.hpp"

namespace morvane::providers {
namespace {

using json::write_compact;

TEST(RecordsJson, Pricing) {
  // An unset cached output price is written as null, while the unset long-context keys are left
  // out altogether. Whole prices keep a decimal part, as in 0.0.
  EXPECT_EQ(write_compact(ModelPricing::estimated()),
            R"({"input_per_million":0.35,"output_per_million":1.38,"cached_input_per_million":0.0,)"
            R"("cached_output_per_million":null,"currency":"USD"})");
  // Each long-context key is decided on its own: setting the threshold adds that key and none of
  // the three prices. The threshold is an integer, so it is written as 200000 and not 200000.0.
  ModelPricing threshold_only = ModelPricing::free();
  threshold_only.long_context_threshold = 200000;
  EXPECT_EQ(write_compact(threshold_only),
            R"({"input_per_million":0.0,"output_per_million":0.0,"cached_input_per_million":0.0,)"
            R"("cached_output_per_million":null,"currency":"USD","long_context_threshold":200000})");
  ModelPricing full = ModelPricing::free();
  // JSON has no infinity or NaN, so both are written as null.
  full.input_per_million = std::numeric_limits<double>::infinity();
  full.cached_output_per_million = 0.1;
  full.long_context_input_per_million = 4;
  // Set but not a number: the key stays and holds null, unlike an unset long-context price, whose
  // key is missing.
  full.long_context_output_per_million = std::nan("");
  full.long_context_cached_input_per_million = 0.4;
  full.long_context_threshold = 1;
  EXPECT_EQ(write_compact(full),
            R"({"input_per_million":null,"output_per_million":0.0,"cached_input_per_million":0.0,)"
            R"("cached_output_per_million":0.1,"currency":"USD","long_context_input_per_million":4.0,)"
            R"("long_context_output_per_million":null,"long_context_cached_input_per_million":0.4,)"
            R"("long_context_threshold":1})");
}

TEST(RecordsJson, ModelInfo) {
  // Fields not set below show their defaults in the expected text: an empty description, null
  // limits, is_chat true and deprecated false. Since the whole string is compared, the key order
  // is fixed too, and a new field in the record has to be added here.
  ModelInfo m;
  m.id = "xai/grok-4.5";
  m.provider = "xai";
  m.display_name = "Grok 4.5";
  m.max_output_tokens = 8192;
  m.capabilities.thinking = ThinkingMode::Full;
  // Levels are written in the order they are stored, in lower case.
  m.capabilities.supported_thinking_levels = {ThinkingLevel::Minimal, ThinkingLevel::Max};
  m.capabilities.tools = true;
  m.pricing = ModelPricing::estimated();
  m.pricing_source = PricingSource::Estimated;
  EXPECT_EQ(write_compact(m),
            R"({"id":"xai/grok-4.5","provider":"xai","display_name":"Grok 4.5","description":"",)"
            R"("max_context_length":null,"max_output_tokens":8192,"max_images":null,)"
            R"("capabilities":{"thinking":"full","supported_thinking_levels":["minimal","max"],"search":false,)"
            R"("caching":false,"structured":false,"tiers":false,"code_execution":false,"url_context":false,)"
            R"("google_maps":false,"computer_use":false,"image_generation":false,"audio_output":false,"tools":true,)"
            R"("vision":false,"streaming":false,"reasoning":false,"reasoning_effort":false,"json_mode":false,)"
            R"("system_role":false,"developer_role":false},)"
            R"("pricing":{"input_per_million":0.35,"output_per_million":1.38,"cached_input_per_million":0.0,)"
            R"("cached_output_per_million":null,"currency":"USD"},"pricing_source":"estimated","is_chat":true,)"
            R"("deprecated":false,"deprecated_message":null})");
  // With no levels the key is still written, as an empty list, so a consumer always finds an
  // array.
  ModelCapabilities none;
  EXPECT_NE(write_compact(none).find(R"("supported_thinking_levels":[])"), std::string::npos);
}

TEST(RecordsJson, ProviderTierAndCost) {
  // The values are matched to fields by position, so reordering the struct's members changes what
  // this builds. The neighbouring flags has_api_key and requires_api_key get different values,
  // true and false, so swapping them would show in the output.
  ProviderInfo p{"ollama",
                 "Local Ollama",
                 "d",
                 "hard-drive",
                 true,
                 false,
                 "openai_compat",
                 {ServiceTierInfo{"flex", "Flex", "Cost-efficient, variable latency"}},
                 "https://example.invalid/keys",
                 true};
  EXPECT_EQ(write_compact(p),
            R"({"id":"ollama","display_name":"Local Ollama","description":"d","icon":"hard-drive",)"
            R"("has_api_key":true,"requires_api_key":false,"kind":"openai_compat","supported_service_tiers":)"
            R"([{"value":"flex","label":"Flex","description":"Cost-efficient, variable latency"}],)"
            R"("key_url":"https://example.invalid/keys","popular":true})");
  // The four numbers are input, cache, output and total, with 0.35 + 0 + 1.38 = 1.73. The total is
  // passed in here, not worked out by the record, and the integer 0 is written as 0.0.
  EXPECT_EQ(write_compact(CostBreakdown{0.35, 0, 1.38, 1.73}),
            R"({"input":0.35,"cache":0.0,"output":1.38,"total":1.73})");
  // Checks only that each source gives some text; the exact spelling of two of them follows.
  for (PricingSource s : {PricingSource::Api, PricingSource::Static, PricingSource::Estimated, PricingSource::Free})
    EXPECT_FALSE(write_compact(s).empty());
  EXPECT_EQ(write_compact(PricingSource::Api), R"("api")");
  EXPECT_EQ(write_compact(PricingSource::Free), R"("free")");
}

} // namespace
} // namespace morvane::providers
