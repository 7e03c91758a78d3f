// The readers of this folder's records, compiled once here instead of in every command and tool that reads them.

#include "providers/interaction_records.hpp"
#include "providers/ollama_replies.hpp"
#include "providers/proxy_request.hpp"
#include "json/read.hpp"

namespace morvane::json {
template Result<commands::interactions::InteractionResponse>
    read_text<commands::interactions::InteractionResponse>(std::string_view);
template Result<commands::interactions::ProxyRequest>
read_value<commands::interactions::ProxyRequest>(const nlohmann::json&);
template Result<providers::OllamaTagsResponse<providers::OllamaTag>>
    read_text<providers::OllamaTagsResponse<providers::OllamaTag>>(std::string_view);
template Result<providers::OllamaTagsResponse<providers::OllamaModel>>
    read_text<providers::OllamaTagsResponse<providers::OllamaModel>>(std::string_view);
template Result<providers::OllamaShowResponse> read_text<providers::OllamaShowResponse>(std::string_view);
template Result<providers::OllamaEmbeddingResponse> read_text<providers::OllamaEmbeddingResponse>(std::string_view);
} // namespace morvane::json
