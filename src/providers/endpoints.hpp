#pragma once

// Where the providers are reached. Every address can be replaced from the environment, which is how tests and
// benchmarks point the whole core at loopback stand-ins: MORVANE_BASE_URL_<ID>, ID being the provider's catalog id
// upper-cased with every character that is not a letter or digit turned into "_".

#include <optional>
#include <string>
#include <string_view>

namespace morvane::providers {

struct ProviderDef;

// The Gemini API's public origin (scheme and host), also the catalog's base URL for "gemini".
inline constexpr std::string_view kGeminiOrigin = "https://generativelanguage.googleapis.com";
// The header that carries the Gemini key. The key never goes into a URL, where proxies and logs would keep it.
inline constexpr std::string_view kGeminiKeyHeader = "x-goog-api-key";
// The local Ollama server.
inline constexpr std::string_view kOllamaOrigin = "http://127.0.0.1:11434";

// "MORVANE_BASE_URL_OPENAI_RESPONSES" for "openai-responses".
std::string base_url_variable(std::string_view provider_id);

// The provider's API base URL: the environment's replacement when set and not empty, else the catalog's. A provider
// the catalog gives no base URL (the local Ollama server) has none here either.
std::optional<std::string> base_url(const ProviderDef& provider);

// The origin of the Gemini model-list, Interactions and proxy requests: MORVANE_BASE_URL_GEMINI, else kGeminiOrigin.
std::string gemini_origin();

// The local model server's origin: MORVANE_BASE_URL_OLLAMA, else kOllamaOrigin.
std::string ollama_origin();

} // namespace morvane::providers
