#pragma once

// The request body of the Interactions API (POST /v1beta/interactions) and its parts.
//
// Records are written in declaration order by the record engine; the body that goes on the wire is the generic
// value tree of to_value(), whose keys come out in ascending order. Absent optional fields are left out, never null.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "json/thinking.hpp"

namespace morvane::commands::payload_builder {

// The reasoning settings: the shared lenient enumerations (unknown texts read as "default" and "auto").
using ThinkingLevel = morvane::json::ThinkingLevel;
using ThinkingSummaries = morvane::json::ThinkingSummaries;

struct GenerationConfig {
  // A temperature that is not finite is written as null.
  std::optional<double> temperature;
  std::optional<ThinkingLevel> thinking_level;
  std::optional<ThinkingSummaries> thinking_summaries;
  std::optional<std::uint32_t> max_output_tokens;

  static constexpr std::string_view json_name = "GenerationConfig";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("temperature", &GenerationConfig::temperature).skip_if_absent(),
                      field("thinking_level", &GenerationConfig::thinking_level).skip_if_absent(),
                      field("thinking_summaries", &GenerationConfig::thinking_summaries).skip_if_absent(),
                      field("max_output_tokens", &GenerationConfig::max_output_tokens).skip_if_absent()};
  }
};

namespace input_content {

struct Text {
  std::string text;

  static constexpr std::string_view json_name = "InputContent::Text";
  static auto json_fields() { return std::tuple{morvane::json::field("text", &Text::text)}; }
};

// The media items share their fields: inline base64 `data`, or the `uri` of an uploaded file, and the media type.
// An item may carry none of them.
template <int Kind> struct Media {
  std::optional<std::string> data;
  std::optional<std::string> uri;
  std::optional<std::string> mime_type;

  static constexpr std::string_view json_name = "InputContent::Media";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("data", &Media::data).skip_if_absent(), field("uri", &Media::uri).skip_if_absent(),
                      field("mime_type", &Media::mime_type).skip_if_absent()};
  }
};

using Image = Media<0>;
using Document = Media<1>;
using Video = Media<2>;
using Audio = Media<3>;

// The result of one tool call, answering the call's id. All three members are always written.
struct FunctionResult {
  std::string call_id;
  std::string name;
  nlohmann::json result;

  static constexpr std::string_view json_name = "InputContent::FunctionResult";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("call_id", &FunctionResult::call_id), field("name", &FunctionResult::name),
                      field("result", &FunctionResult::result)};
  }
};

} // namespace input_content

struct InputContent : std::variant<input_content::Text, input_content::Image, input_content::Document,
                                   input_content::Video, input_content::Audio, input_content::FunctionResult> {
  using variant::variant;
  static constexpr std::string_view json_name = "InputContent";
  static constexpr std::string_view json_tag = "type";
  static constexpr std::array<std::string_view, 6> json_tags{"text",  "image", "document",
                                                             "video", "audio", "function_result"};
};

// Fill model, input, stream and generation_config directly; set the other fields through the with_* steps, which
// apply the rules for empty values.
struct InteractionPayload {
  std::string model;
  // A text (the latest user message) or an array of items.
  nlohmann::json input;
  std::optional<std::string> system_instruction;
  std::optional<GenerationConfig> generation_config;
  std::optional<nlohmann::json> tools;
  std::optional<std::string> previous_interaction_id;
  std::optional<bool> stream;
  std::optional<std::string> service_tier;

  // Absent, empty or white space only: no field (an earlier value is dropped). Any other text is kept untrimmed.
  InteractionPayload with_system_instruction(std::optional<std::string> text) &&;
  InteractionPayload with_previous_interaction_id(std::optional<std::string> id) &&;
  // The same, and "default" (exactly) means no field: the provider's own default tier.
  InteractionPayload with_service_tier(std::optional<std::string> tier) &&;
  // Null and an empty array leave the field as it was; anything else replaces it.
  InteractionPayload with_tools(nlohmann::json tools) &&;

  static constexpr std::string_view json_name = "InteractionPayload";
  static auto json_fields() {
    using morvane::json::field;
    using P = InteractionPayload;
    return std::tuple{field("model", &P::model),
                      field("input", &P::input),
                      field("system_instruction", &P::system_instruction).skip_if_absent(),
                      field("generation_config", &P::generation_config).skip_if_absent(),
                      field("tools", &P::tools).skip_if_absent(),
                      field("previous_interaction_id", &P::previous_interaction_id).skip_if_absent(),
                      field("stream", &P::stream).skip_if_absent(),
                      field("service_tier", &P::service_tier).skip_if_absent()};
  }
};

// The generic value trees that go on the wire (keys in ascending order).
nlohmann::json to_value(const InteractionPayload& payload);
nlohmann::json to_value(const InputContent& item);

} // namespace morvane::commands::payload_builder
