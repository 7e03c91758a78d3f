#pragma once

// Replies of the local Ollama server's /api routes, reading only the keys the core uses.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "json/record.hpp"

namespace morvane::providers {

// An installed model as the model listing reads it.
struct OllamaTag {
  std::string name;

  static constexpr std::string_view json_name = "OllamaTag";
  static auto json_fields() { return std::tuple{morvane::json::field("name", &OllamaTag::name)}; }
};

// The same entry as the local-models command reads it; a distinct record because failures name it.
struct OllamaModel {
  std::string name;

  static constexpr std::string_view json_name = "OllamaModel";
  static auto json_fields() { return std::tuple{morvane::json::field("name", &OllamaModel::name)}; }
};

// The list of installed models: OllamaTagsResponse<OllamaTag> or OllamaTagsResponse<OllamaModel>.
template <class Entry> struct OllamaTagsResponse {
  std::vector<Entry> models;

  static constexpr std::string_view json_name = "OllamaTagsResponse";
  static auto json_fields() { return std::tuple{morvane::json::field("models", &OllamaTagsResponse::models)}; }
};

// One model's description; the caller looks for the context length inside `model_info`.
struct OllamaShowResponse {
  std::optional<nlohmann::json> model_info;
  std::optional<nlohmann::json> details;

  static constexpr std::string_view json_name = "OllamaShowResponse";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("model_info", &OllamaShowResponse::model_info),
                      field("details", &OllamaShowResponse::details)};
  }
};

// Integers in the vector read as floats; the length is the caller's to check.
struct OllamaEmbeddingResponse {
  std::vector<float> embedding;

  static constexpr std::string_view json_name = "OllamaEmbeddingResponse";
  static auto json_fields() {
    return std::tuple{morvane::json::field("embedding", &OllamaEmbeddingResponse::embedding)};
  }
};

} // namespace morvane::providers

// The readers are compiled once, in providers/records.cpp.
namespace morvane::json {
template <class T> Result<T> read_text(std::string_view text);
extern template Result<providers::OllamaTagsResponse<providers::OllamaTag>>
    read_text<providers::OllamaTagsResponse<providers::OllamaTag>>(std::string_view);
extern template Result<providers::OllamaTagsResponse<providers::OllamaModel>>
    read_text<providers::OllamaTagsResponse<providers::OllamaModel>>(std::string_view);
extern template Result<providers::OllamaShowResponse> read_text<providers::OllamaShowResponse>(std::string_view);
extern template Result<providers::OllamaEmbeddingResponse>
    read_text<providers::OllamaEmbeddingResponse>(std::string_view);
} // namespace morvane::json
