#pragma once

// Providers, models, prices, service tiers and request costs as the interface receives them. These records are
// only ever written as JSON (keys in declaration order), never read back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "json/record.hpp"

namespace morvane::providers {

// How a model reasons.
enum class ThinkingMode : std::uint8_t { None, Basic, Full };

constexpr auto json_enum(ThinkingMode) {
  using enum ThinkingMode;
  return morvane::json::enum_table<ThinkingMode>({{"none", None}, {"basic", Basic}, {"full", Full}});
}

// A reasoning depth a model supports. Unlike the request builder's level there is no "default": a model either
// accepts a depth or it does not.
enum class ThinkingLevel : std::uint8_t { Minimal, Low, Medium, High, Max };

constexpr auto json_enum(ThinkingLevel) {
  using enum ThinkingLevel;
  return morvane::json::enum_table<ThinkingLevel>(
      {{"minimal", Minimal}, {"low", Low}, {"medium", Medium}, {"high", High}, {"max", Max}});
}

// Where a model's prices come from: the provider's own list, the catalog, the estimated set, or free of charge.
enum class PricingSource : std::uint8_t { Api, Static, Estimated, Free };

constexpr auto json_enum(PricingSource) {
  using enum PricingSource;
  return morvane::json::enum_table<PricingSource>(
      {{"api", Api}, {"static", Static}, {"estimated", Estimated}, {"free", Free}});
}

// Prices per million tokens in `currency`. The long-context prices apply once a prompt is larger than
// `long_context_threshold`; a missing long-context price keeps the base price for that part.
struct ModelPricing {
  double input_per_million = 0;
  double output_per_million = 0;
  double cached_input_per_million = 0;
  std::optional<double> cached_output_per_million;
  std::string currency = "USD";
  std::optional<double> long_context_input_per_million;
  std::optional<double> long_context_output_per_million;
  std::optional<double> long_context_cached_input_per_million;
  std::optional<std::uint64_t> long_context_threshold;

  // Zero everywhere: local and free models.
  static ModelPricing free();
  // The prices assumed for a model no source prices.
  static ModelPricing estimated();

  static constexpr std::string_view json_name = "ModelPricing";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{
        field("input_per_million", &ModelPricing::input_per_million),
        field("output_per_million", &ModelPricing::output_per_million),
        field("cached_input_per_million", &ModelPricing::cached_input_per_million),
        field("cached_output_per_million", &ModelPricing::cached_output_per_million),
        field("currency", &ModelPricing::currency),
        field("long_context_input_per_million", &ModelPricing::long_context_input_per_million).skip_if_absent(),
        field("long_context_output_per_million", &ModelPricing::long_context_output_per_million).skip_if_absent(),
        field("long_context_cached_input_per_million", &ModelPricing::long_context_cached_input_per_million)
            .skip_if_absent(),
        field("long_context_threshold", &ModelPricing::long_context_threshold).skip_if_absent(),
    };
  }
  friend bool operator==(const ModelPricing&, const ModelPricing&) = default;
};

// A model's capability flags, named once for the record the interface reads (every flag a bool), a catalog entry's
// corrections and their YAML form. `Plain` types the flags a catalog entry always states (unsaid is false); `Stated`
// those it may leave unsaid, so that only what it says replaces what a live model list reports.
template <class Plain, class Stated> struct CapabilityFlags {
  Plain search{};
  Plain caching{};
  Plain structured{};
  Plain tiers{};
  Plain code_execution{};
  Plain url_context{};
  Plain google_maps{};
  Plain computer_use{};
  Plain image_generation{};
  Plain audio_output{};
  Stated tools{};
  Stated vision{};
  Stated streaming{};
  Stated reasoning{};
  Stated reasoning_effort{};
  Stated json_mode{};
  Stated system_role{};
  Stated developer_role{};

  // Every flag's name and member, in the order the interface's record lists them.
  static constexpr auto flags() {
    using F = CapabilityFlags;
    return std::tuple{
        std::pair{std::string_view("search"), &F::search},
        std::pair{std::string_view("caching"), &F::caching},
        std::pair{std::string_view("structured"), &F::structured},
        std::pair{std::string_view("tiers"), &F::tiers},
        std::pair{std::string_view("code_execution"), &F::code_execution},
        std::pair{std::string_view("url_context"), &F::url_context},
        std::pair{std::string_view("google_maps"), &F::google_maps},
        std::pair{std::string_view("computer_use"), &F::computer_use},
        std::pair{std::string_view("image_generation"), &F::image_generation},
        std::pair{std::string_view("audio_output"), &F::audio_output},
        std::pair{std::string_view("tools"), &F::tools},
        std::pair{std::string_view("vision"), &F::vision},
        std::pair{std::string_view("streaming"), &F::streaming},
        std::pair{std::string_view("reasoning"), &F::reasoning},
        std::pair{std::string_view("reasoning_effort"), &F::reasoning_effort},
        std::pair{std::string_view("json_mode"), &F::json_mode},
        std::pair{std::string_view("system_role"), &F::system_role},
        std::pair{std::string_view("developer_role"), &F::developer_role},
    };
  }
  friend bool operator==(const CapabilityFlags&, const CapabilityFlags&) = default;
};

// Calls `visit(name, to's flag, from's flag)` for every flag of two flag sets, in order.
template <class To, class From, class Visit> void each_flag(To& to, const From& from, Visit&& visit) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (visit(std::get<I>(To::flags()).first, to.*(std::get<I>(To::flags()).second),
           from.*(std::get<I>(From::flags()).second)),
     ...);
  }
  (std::make_index_sequence<std::tuple_size_v<decltype(To::flags())>>{});
}

struct ModelCapabilities : CapabilityFlags<bool, bool> {
  ThinkingMode thinking = ThinkingMode::None;
  std::vector<ThinkingLevel> supported_thinking_levels;

  static constexpr std::string_view json_name = "ModelCapabilities";
  static auto json_fields() {
    using morvane::json::field;
    using C = ModelCapabilities;
    return std::tuple_cat(
        std::tuple{field("thinking", &C::thinking), field("supported_thinking_levels", &C::supported_thinking_levels)},
        std::apply([](const auto&... flag) { return std::tuple{field(flag.first, flag.second)...}; }, flags()));
  }
  friend bool operator==(const ModelCapabilities&, const ModelCapabilities&) = default;
};

// One model of one provider. `id` is "<provider id>/<the provider's model id>" and keys the model cache.
struct ModelInfo {
  std::string id;
  std::string provider;
  std::string display_name;
  std::string description;
  std::optional<std::uint64_t> max_context_length;
  std::optional<std::uint64_t> max_output_tokens;
  std::optional<std::uint64_t> max_images;
  ModelCapabilities capabilities;
  ModelPricing pricing;
  PricingSource pricing_source = PricingSource::Estimated;
  bool is_chat = true;
  bool deprecated = false;
  std::optional<std::string> deprecated_message;

  static constexpr std::string_view json_name = "ModelInfo";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{
        field("id", &ModelInfo::id),
        field("provider", &ModelInfo::provider),
        field("display_name", &ModelInfo::display_name),
        field("description", &ModelInfo::description),
        field("max_context_length", &ModelInfo::max_context_length),
        field("max_output_tokens", &ModelInfo::max_output_tokens),
        field("max_images", &ModelInfo::max_images),
        field("capabilities", &ModelInfo::capabilities),
        field("pricing", &ModelInfo::pricing),
        field("pricing_source", &ModelInfo::pricing_source),
        field("is_chat", &ModelInfo::is_chat),
        field("deprecated", &ModelInfo::deprecated),
        field("deprecated_message", &ModelInfo::deprecated_message),
    };
  }
  friend bool operator==(const ModelInfo&, const ModelInfo&) = default;
};

// One service tier of a provider: the wire value and how the interface shows it.
struct ServiceTierInfo {
  std::string value;
  std::string label;
  std::string description;

  static constexpr std::string_view json_name = "ServiceTierInfo";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{
        field("value", &ServiceTierInfo::value),
        field("label", &ServiceTierInfo::label),
        field("description", &ServiceTierInfo::description),
    };
  }
  friend bool operator==(const ServiceTierInfo&, const ServiceTierInfo&) = default;
};

// One catalog provider as the interface lists it. `has_api_key` is also true for a provider that needs no key.
struct ProviderInfo {
  std::string id;
  std::string display_name;
  std::string description;
  std::string icon;
  bool has_api_key = false;
  bool requires_api_key = false;
  std::string kind;
  std::vector<ServiceTierInfo> supported_service_tiers;
  std::string key_url;
  bool popular = false;

  static constexpr std::string_view json_name = "ProviderInfo";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{
        field("id", &ProviderInfo::id),
        field("display_name", &ProviderInfo::display_name),
        field("description", &ProviderInfo::description),
        field("icon", &ProviderInfo::icon),
        field("has_api_key", &ProviderInfo::has_api_key),
        field("requires_api_key", &ProviderInfo::requires_api_key),
        field("kind", &ProviderInfo::kind),
        field("supported_service_tiers", &ProviderInfo::supported_service_tiers),
        field("key_url", &ProviderInfo::key_url),
        field("popular", &ProviderInfo::popular),
    };
  }
  friend bool operator==(const ProviderInfo&, const ProviderInfo&) = default;
};

// The cost of one request in the pricing's currency; `total` is the sum of the other three.
struct CostBreakdown {
  double input = 0;
  double cache = 0;
  double output = 0;
  double total = 0;

  static constexpr std::string_view json_name = "CostBreakdown";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{
        field("input", &CostBreakdown::input),
        field("cache", &CostBreakdown::cache),
        field("output", &CostBreakdown::output),
        field("total", &CostBreakdown::total),
    };
  }
  friend bool operator==(const CostBreakdown&, const CostBreakdown&) = default;
};

} // namespace morvane::providers
