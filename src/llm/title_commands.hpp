#pragma once

// The chat-title commands: a short title for a chat's first user message from a language model, with the local
// fallback title whenever no model can be asked, and a one-line connection check of a provider and model.

#include <optional>
#include <string>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "settings/settings_dir.hpp"

namespace morvane::http {
class Client;
}

namespace morvane::commands::title_generation {

// The chat title (possibly empty; "New Conversation" when a Gemini answer holds no text), or the failure text.
// The provider is the title provider of the global settings, else the chat's provider and model, else Gemini when
// it has a key, else the default fallback provider when it has a key.
Result<std::string> generate_chat_title(const user_settings::AppData& app, http::Client& client,
                                        const std::string& text, const std::optional<std::string>& chat_model,
                                        const std::optional<std::string>& chat_provider,
                                        const CancellationToken& token = never_cancelled());

// "✅ … reachable …" when the provider answers a minimal request with success, else the failure text.
Result<std::string> test_title_generation_connection(const user_settings::AppData& app, http::Client& client,
                                                     const std::string& provider_id,
                                                     const std::optional<std::string>& model,
                                                     const CancellationToken& token = never_cancelled());

} // namespace morvane::commands::title_generation
