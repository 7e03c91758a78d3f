#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.hpp"
#include "settings/settings_dir.hpp"
#include "json/record.hpp"

// The generation settings of one workspace profile, or of the global profile, stored split over the small files of
// the profile's folder. Every key is camelCase; every field may be missing and then takes its default; an absent
// optional is written as null. All seven records accept a short positional array: missing elements take defaults.

namespace morvane::commands::workspace_settings {

std::string default_thinking_level();            // "default"
std::string default_thinking_summaries();        // "auto"
std::string default_service_tier();              // "flex": the providers' half-price, variable-latency tier
std::vector<std::string> default_search_types(); // {"web_search"}

struct GoogleSearchConfig {
  // Search grounding is on exactly when this list is not empty.
  std::vector<std::string> search_types = default_search_types();

  static constexpr std::string_view json_name = "GoogleSearchConfig";
  static constexpr bool json_short_array_defaults = true;
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("searchTypes", &GoogleSearchConfig::search_types).defaulted()};
  }
  friend bool operator==(const GoogleSearchConfig&, const GoogleSearchConfig&) = default;
};

struct GoogleMapsConfig {
  bool enabled = false;
  bool use_override = false;
  double latitude = 0.0;
  double longitude = 0.0;

  static constexpr std::string_view json_name = "GoogleMapsConfig";
  static constexpr bool json_short_array_defaults = true;
  static auto json_fields() {
    using morvane::json::field;
    using R = GoogleMapsConfig;
    return std::tuple{field("enabled", &R::enabled).defaulted(), field("useOverride", &R::use_override).defaulted(),
                      field("latitude", &R::latitude).defaulted(), field("longitude", &R::longitude).defaulted()};
  }
  friend bool operator==(const GoogleMapsConfig&, const GoogleMapsConfig&) = default;
};

struct ToolsConfig {
  bool code_execution = false;
  bool url_context = false;
  GoogleSearchConfig google_search;
  GoogleMapsConfig google_maps;

  static constexpr std::string_view json_name = "ToolsConfig";
  static constexpr bool json_short_array_defaults = true;
  static auto json_fields() {
    using morvane::json::field;
    using R = ToolsConfig;
    return std::tuple{
        field("codeExecution", &R::code_execution).defaulted(), field("urlContext", &R::url_context).defaulted(),
        field("googleSearch", &R::google_search).defaulted(), field("googleMaps", &R::google_maps).defaulted()};
  }
  friend bool operator==(const ToolsConfig&, const ToolsConfig&) = default;
};

// Options of the local Ollama server.
struct LocalProviderConfig {
  std::optional<std::string> base_url;
  std::optional<std::uint32_t> num_ctx;
  std::optional<std::uint32_t> top_k;
  std::optional<double> top_p;
  std::optional<std::uint32_t> num_predict;
  std::optional<std::uint32_t> num_gpu;
  std::optional<std::string> keep_alive;

  static constexpr std::string_view json_name = "LocalProviderConfig";
  static constexpr bool json_short_array_defaults = true;
  static auto json_fields() {
    using morvane::json::field;
    using R = LocalProviderConfig;
    return std::tuple{
        field("baseUrl", &R::base_url),    field("numCtx", &R::num_ctx),         field("topK", &R::top_k),
        field("topP", &R::top_p),          field("numPredict", &R::num_predict), field("numGpu", &R::num_gpu),
        field("keepAlive", &R::keep_alive)};
  }
  friend bool operator==(const LocalProviderConfig&, const LocalProviderConfig&) = default;
};

struct WebSearchConfig {
  bool enabled = false;
  std::optional<std::string> search_context_size;
  std::optional<std::string> country;
  std::optional<std::string> region;
  std::optional<std::string> city;
  std::optional<std::vector<std::string>> allowed_domains;

  static constexpr std::string_view json_name = "WebSearchConfig";
  static constexpr bool json_short_array_defaults = true;
  static auto json_fields() {
    using morvane::json::field;
    using R = WebSearchConfig;
    return std::tuple{field("enabled", &R::enabled).defaulted(),
                      field("searchContextSize", &R::search_context_size),
                      field("country", &R::country),
                      field("region", &R::region),
                      field("city", &R::city),
                      field("allowedDomains", &R::allowed_domains)};
  }
  friend bool operator==(const WebSearchConfig&, const WebSearchConfig&) = default;
};

struct OpenAIResponsesSettings {
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> reasoning_mode;
  std::optional<std::string> reasoning_summary;
  std::optional<std::string> text_verbosity;
  WebSearchConfig web_search;

  static constexpr std::string_view json_name = "OpenAIResponsesSettings";
  static constexpr bool json_short_array_defaults = true;
  static auto json_fields() {
    using morvane::json::field;
    using R = OpenAIResponsesSettings;
    return std::tuple{field("reasoningEffort", &R::reasoning_effort), field("reasoningMode", &R::reasoning_mode),
                      field("reasoningSummary", &R::reasoning_summary), field("textVerbosity", &R::text_verbosity),
                      field("webSearch", &R::web_search).defaulted()};
  }
  friend bool operator==(const OpenAIResponsesSettings&, const OpenAIResponsesSettings&) = default;
};

struct WorkspaceSettings {
  // Any text; a run reads it leniently as a thinking level.
  std::string thinking_level = default_thinking_level();
  std::string thinking_summaries = default_thinking_summaries();
  double temperature = 0.8;
  std::uint32_t max_output_tokens = 8192;
  // The empty text asks for no tier.
  std::string service_tier = default_service_tier();
  bool stream = true;
  ToolsConfig tools_config;
  std::optional<LocalProviderConfig> ollama_settings;
  std::optional<OpenAIResponsesSettings> openai_responses_settings;
  std::optional<std::string> title_generation_provider;
  std::optional<std::string> title_generation_model;
  bool title_generation_enabled = true;
  std::optional<std::string> summarization_provider;
  std::optional<std::string> summarization_model;

  static constexpr std::string_view json_name = "WorkspaceSettings";
  static constexpr bool json_short_array_defaults = true;
  static auto json_fields() {
    using morvane::json::field;
    using R = WorkspaceSettings;
    return std::tuple{field("thinkingLevel", &R::thinking_level).defaulted(),
                      field("thinkingSummaries", &R::thinking_summaries).defaulted(),
                      field("temperature", &R::temperature).defaulted(),
                      field("maxOutputTokens", &R::max_output_tokens).defaulted(),
                      field("serviceTier", &R::service_tier).defaulted(),
                      field("stream", &R::stream).defaulted(),
                      field("toolsConfig", &R::tools_config).defaulted(),
                      field("ollamaSettings", &R::ollama_settings),
                      field("openaiResponsesSettings", &R::openai_responses_settings),
                      field("titleGenerationProvider", &R::title_generation_provider),
                      field("titleGenerationModel", &R::title_generation_model),
                      field("titleGenerationEnabled", &R::title_generation_enabled).defaulted(),
                      field("summarizationProvider", &R::summarization_provider),
                      field("summarizationModel", &R::summarization_model)};
  }
  friend bool operator==(const WorkspaceSettings&, const WorkspaceSettings&) = default;

  // The stored settings of a profile (nullopt: the global folder). Each file missing from the profile's folder is
  // taken from the global folder. Never fails: anything missing or broken gives the default record.
  static WorkspaceSettings from_db(const user_settings::AppData& app, std::optional<std::int32_t> profile_id);

  // Stores the record in the profile's folder (nullopt: the global folder), one atomic replacement per file. A file
  // there that no longer parses is kept aside (time-stamped name) before it is replaced.
  Result<void> to_db(const user_settings::AppData& app, std::optional<std::int32_t> profile_id) const;
};

// Command handler: the settings of the profile, or of the global folder. Always succeeds.
Result<WorkspaceSettings> get_workspace_settings(const user_settings::AppData& app,
                                                 std::optional<std::int32_t> workspace_profile_id);

// Command handler: stores `settings` (answered with null by the command table).
Result<void> set_workspace_settings(const user_settings::AppData& app, std::optional<std::int32_t> workspace_profile_id,
                                    const WorkspaceSettings& settings);

} // namespace morvane::commands::workspace_settings
