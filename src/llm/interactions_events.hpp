#pragma once

// The Interactions API as the core reads it: one streamed event per data line (SseEvent) and the interaction
// record of a non-streamed answer (InteractionDef). Every tagged family here ends with a catch-all `Other`, so an
// event, step, delta or content type the service adds later is skipped instead of failing the stream.
//
// The alternatives of each family live in a namespace named after it (sse_event::StepStart, content_def::Image, ...)
// because several share names (Text, Thought, Other, Error).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "json/record.hpp"

namespace morvane::commands::response_handler {

// The media type of a content part. Compared byte for byte; anything else (capitals included) is `Other`.
enum class MimeType {
  ImagePng,
  ImageJpeg,
  ImageWebp,
  ImageHeic,
  ImageHeif,
  ApplicationPdf,
  TextPlain,
  VideoXFlv,
  VideoQuicktime,
  VideoMpeg,
  VideoMpegs,
  VideoMpg,
  VideoMp4,
  VideoWebm,
  VideoWmv,
  Video3gpp,
  AudioXAac,
  AudioFlac,
  AudioMp3,
  AudioM4a,
  AudioMpeg,
  AudioMpga,
  AudioMp4,
  AudioOgg,
  AudioPcm,
  AudioWav,
  AudioWebm,
  Other,
};

constexpr auto json_enum(MimeType) {
  using enum MimeType;
  return morvane::json::enum_table<MimeType>(
      {
          {"image/png", ImagePng},   {"image/jpeg", ImageJpeg},   {"image/webp", ImageWebp},
          {"image/heic", ImageHeic}, {"image/heif", ImageHeif},   {"application/pdf", ApplicationPdf},
          {"text/plain", TextPlain}, {"video/x-flv", VideoXFlv},  {"video/quicktime", VideoQuicktime},
          {"video/mpeg", VideoMpeg}, {"video/mpegs", VideoMpegs}, {"video/mpg", VideoMpg},
          {"video/mp4", VideoMp4},   {"video/webm", VideoWebm},   {"video/wmv", VideoWmv},
          {"video/3gpp", Video3gpp}, {"audio/x-aac", AudioXAac},  {"audio/flac", AudioFlac},
          {"audio/mp3", AudioMp3},   {"audio/m4a", AudioM4a},     {"audio/mpeg", AudioMpeg},
          {"audio/mpga", AudioMpga}, {"audio/mp4", AudioMp4},     {"audio/ogg", AudioOgg},
          {"audio/pcm", AudioPcm},   {"audio/wav", AudioWav},     {"audio/webm", AudioWebm},
          {"Other", Other},
      },
      Other);
}

// --- content parts -----------------------------------------------------------------------------------------------

namespace content_def {

struct Text {
  std::optional<std::string> text;

  static constexpr std::string_view json_name = "ContentDef::Text";
  static auto json_fields() { return std::tuple{morvane::json::field("text", &Text::text)}; }
};

// The four media parts carry the same three keys.
struct Image {
  std::optional<std::string> data;
  std::optional<MimeType> mime_type;
  std::optional<std::string> uri;

  static constexpr std::string_view json_name = "ContentDef::Image";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("data", &Image::data), field("mime_type", &Image::mime_type), field("uri", &Image::uri)};
  }
};

struct Audio {
  std::optional<std::string> data;
  std::optional<MimeType> mime_type;
  std::optional<std::string> uri;

  static constexpr std::string_view json_name = "ContentDef::Audio";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("data", &Audio::data), field("mime_type", &Audio::mime_type), field("uri", &Audio::uri)};
  }
};

// Declares its keys in another order than the other media parts (it matters only to the positional form).
struct Video {
  std::optional<std::string> uri;
  std::optional<std::string> data;
  std::optional<MimeType> mime_type;

  static constexpr std::string_view json_name = "ContentDef::Video";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("uri", &Video::uri), field("data", &Video::data), field("mime_type", &Video::mime_type)};
  }
};

struct Document {
  std::optional<std::string> data;
  std::optional<MimeType> mime_type;
  std::optional<std::string> uri;

  static constexpr std::string_view json_name = "ContentDef::Document";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("data", &Document::data), field("mime_type", &Document::mime_type),
                      field("uri", &Document::uri)};
  }
};

struct Other {};

} // namespace content_def

struct ContentDef : std::variant<content_def::Text, content_def::Image, content_def::Audio, content_def::Video,
                                 content_def::Document, content_def::Other> {
  using variant::variant;
  static constexpr std::string_view json_name = "ContentDef";
  static constexpr std::string_view json_tag = "type";
  static constexpr std::array<std::string_view, 6> json_tags{"text", "image", "audio", "video", "document", "Other"};
  static constexpr bool json_catch_all = true;
};

// --- steps -------------------------------------------------------------------------------------------------------

namespace step_def {

struct FunctionCall {
  std::optional<std::string> id;
  std::optional<std::string> name;
  // Whatever value the service sent (object, text, ...); null reads as absent.
  std::optional<nlohmann::json> arguments;

  static constexpr std::string_view json_name = "StepDef::FunctionCall";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("id", &FunctionCall::id), field("name", &FunctionCall::name),
                      field("arguments", &FunctionCall::arguments)};
  }
};

struct ModelOutput {
  std::optional<std::vector<ContentDef>> content;

  static constexpr std::string_view json_name = "StepDef::ModelOutput";
  static auto json_fields() { return std::tuple{morvane::json::field("content", &ModelOutput::content)}; }
};

struct Thought {
  std::optional<std::vector<ContentDef>> content;

  static constexpr std::string_view json_name = "StepDef::Thought";
  static auto json_fields() { return std::tuple{morvane::json::field("content", &Thought::content)}; }
};

struct Other {};

} // namespace step_def

struct StepDef : std::variant<step_def::FunctionCall, step_def::ModelOutput, step_def::Thought, step_def::Other> {
  using variant::variant;
  static constexpr std::string_view json_name = "StepDef";
  static constexpr std::string_view json_tag = "type";
  static constexpr std::array<std::string_view, 4> json_tags{"function_call", "model_output", "thought", "Other"};
  static constexpr bool json_catch_all = true;
};

// --- step deltas -------------------------------------------------------------------------------------------------

namespace delta_def {

// The three text-like deltas share their two fields; `content` is one part, not a list.
struct Text {
  std::optional<std::string> text;
  std::optional<ContentDef> content;

  static constexpr std::string_view json_name = "DeltaDef::Text";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("text", &Text::text), field("content", &Text::content)};
  }
};

struct Thought {
  std::optional<std::string> text;
  std::optional<ContentDef> content;

  static constexpr std::string_view json_name = "DeltaDef::Thought";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("text", &Thought::text), field("content", &Thought::content)};
  }
};

struct ThoughtSummary {
  std::optional<std::string> text;
  std::optional<ContentDef> content;

  static constexpr std::string_view json_name = "DeltaDef::ThoughtSummary";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("text", &ThoughtSummary::text), field("content", &ThoughtSummary::content)};
  }
};

// A piece of the call's argument text, kept as text even when the piece alone is not JSON.
struct ArgumentsDelta {
  std::optional<std::string> arguments;

  static constexpr std::string_view json_name = "DeltaDef::ArgumentsDelta";
  static auto json_fields() { return std::tuple{morvane::json::field("arguments", &ArgumentsDelta::arguments)}; }
};

struct Other {};

} // namespace delta_def

struct DeltaDef : std::variant<delta_def::Text, delta_def::Thought, delta_def::ThoughtSummary,
                               delta_def::ArgumentsDelta, delta_def::Other> {
  using variant::variant;
  static constexpr std::string_view json_name = "DeltaDef";
  static constexpr std::string_view json_tag = "type";
  static constexpr std::array<std::string_view, 5> json_tags{"text", "thought", "thought_summary", "arguments_delta",
                                                             "Other"};
  static constexpr bool json_catch_all = true;
};

// --- interactions ------------------------------------------------------------------------------------------------

// A count above u32 fails the usage and with it the interaction and its event.
struct UsageDef {
  std::optional<std::uint32_t> total_input_tokens;
  std::optional<std::uint32_t> total_output_tokens;
  std::optional<std::uint32_t> total_tokens;
  std::optional<std::uint32_t> total_thought_tokens;
  std::optional<std::uint32_t> total_cached_tokens;

  static constexpr std::string_view json_name = "UsageDef";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{
        field("total_input_tokens", &UsageDef::total_input_tokens),
        field("total_output_tokens", &UsageDef::total_output_tokens),
        field("total_tokens", &UsageDef::total_tokens),
        field("total_thought_tokens", &UsageDef::total_thought_tokens),
        field("total_cached_tokens", &UsageDef::total_cached_tokens),
    };
  }
};

// The code is text; a numeric code fails the event.
struct ErrorDef {
  std::string code;
  std::string message;

  static constexpr std::string_view json_name = "ErrorDef";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("code", &ErrorDef::code), field("message", &ErrorDef::message)};
  }
};

struct InteractionDef {
  std::optional<std::string> id;
  std::optional<UsageDef> usage;
  std::optional<std::vector<StepDef>> steps;

  static constexpr std::string_view json_name = "InteractionDef";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("id", &InteractionDef::id), field("usage", &InteractionDef::usage),
                      field("steps", &InteractionDef::steps)};
  }
};

// --- events ------------------------------------------------------------------------------------------------------

namespace sse_event {

struct InteractionCreated {
  InteractionDef interaction;

  static constexpr std::string_view json_name = "SseEvent::InteractionCreated";
  static auto json_fields() {
    return std::tuple{morvane::json::field("interaction", &InteractionCreated::interaction)};
  }
};

// `status` is plain text here, not an InteractionStatus: any text is accepted.
struct InteractionStatusUpdate {
  std::string interaction_id;
  std::string status;

  static constexpr std::string_view json_name = "SseEvent::InteractionStatusUpdate";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("interaction_id", &InteractionStatusUpdate::interaction_id),
                      field("status", &InteractionStatusUpdate::status)};
  }
};

// `index` numbers the step the event concerns.
struct StepStart {
  std::uint64_t index = 0;
  StepDef step;

  static constexpr std::string_view json_name = "SseEvent::StepStart";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("index", &StepStart::index), field("step", &StepStart::step)};
  }
};

struct StepDelta {
  std::uint64_t index = 0;
  DeltaDef delta;

  static constexpr std::string_view json_name = "SseEvent::StepDelta";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("index", &StepDelta::index), field("delta", &StepDelta::delta)};
  }
};

struct StepStop {
  std::uint64_t index = 0;

  static constexpr std::string_view json_name = "SseEvent::StepStop";
  static auto json_fields() { return std::tuple{morvane::json::field("index", &StepStop::index)}; }
};

struct InteractionCompleted {
  InteractionDef interaction;

  static constexpr std::string_view json_name = "SseEvent::InteractionCompleted";
  static auto json_fields() {
    return std::tuple{morvane::json::field("interaction", &InteractionCompleted::interaction)};
  }
};

struct Error {
  ErrorDef error;
  std::optional<std::string> event_id;

  static constexpr std::string_view json_name = "SseEvent::Error";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("error", &Error::error), field("event_id", &Error::event_id)};
  }
};

struct Other {};

} // namespace sse_event

// One event of a streamed answer: the JSON object of one data line, read from its parsed value tree.
struct SseEvent : std::variant<sse_event::InteractionCreated, sse_event::InteractionStatusUpdate, sse_event::StepStart,
                               sse_event::StepDelta, sse_event::StepStop, sse_event::InteractionCompleted,
                               sse_event::Error, sse_event::Other> {
  using variant::variant;
  static constexpr std::string_view json_name = "SseEvent";
  static constexpr std::string_view json_tag = "event_type";
  static constexpr std::array<std::string_view, 8> json_tags{
      "interaction.created", "interaction.status_update", "step.start", "step.delta",
      "step.stop",           "interaction.completed",     "error",      "Other"};
  static constexpr bool json_catch_all = true;
};

} // namespace morvane::commands::response_handler

// The readers are compiled once, in llm/records.cpp.
namespace morvane::json {
template <class T> Result<T> read_value(const nlohmann::json& value);
extern template Result<commands::response_handler::SseEvent>
read_value<commands::response_handler::SseEvent>(const nlohmann::json&);
extern template Result<commands::response_handler::InteractionDef>
read_value<commands::response_handler::InteractionDef>(const nlohmann::json&);
} // namespace morvane::json
