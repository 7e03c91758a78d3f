/*
 * Asks a language model for a short chat title, and checks that a provider and model answer at
 * all. A title request settles whom to ask, finds that provider in the catalog, reads its key,
 * then sends either a Gemini request or a chat-completions one, depending on the provider's kind.
 * The connection check shares the key, endpoint and request helpers but takes its provider from
 * the caller. The title paths differ on trouble: a failed Gemini request is returned as a failure,
 * while a failed chat-completions request yields the locally made title. No state is kept here
 * between calls.
 */
#include "llm/title_commands.hpp"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "http/client.hpp"
#include "llm/title_generation.hpp"
#include "logging/log.hpp"
#include "providers/api_keys.hpp"
#include "providers/catalog.hpp"
#include "providers/endpoints.hpp"
#include "providers/wire.hpp"
#include "settings/credentials.hpp"
#include "settings/workspace_settings.hpp"
#include "json/parse.hpp"

namespace morvane::commands::title_generation {

namespace {

using ordered = nlohmann::ordered_json;
using providers::ProviderDef;
using providers::ProviderKind;

// Starting value of a Gemini title, kept when the answer parses but has no text at the expected
// place.
constexpr std::string_view kNewConversation = "New Conversation";
// Used by choose() only when the catalog has no Gemini entry or that entry names no default model.
constexpr std::string_view kGeminiDefaultModel = "gemini-3.1-flash-lite";
constexpr std::string_view kApiRevision = "2026-05-20";
// "{text}" must stay in the template: prompt_for() looks it up without checking, and replace()
// throws when the position is not found.
constexpr std::string_view kPromptTemplate =
    "Summarize the following user message into a concise 3-5 word title. Return ONLY the plain text title. No "
    "quotes, no period, no 'Title: ' prefix.\n\nUser Message: \"{text}\"";
// Neither request may hang a chat's title or the settings page on an unreachable host.
constexpr std::chrono::seconds kTitleTimeout{30};
constexpr std::chrono::seconds kTestTimeout{20};
// Set on title and test requests alike by post_json(), next to the overall limit that each caller
// passes in.
constexpr std::chrono::seconds kConnectTimeout{10};

// Model names may be stored as "provider/model", while the request needs the bare model. With
// provider "gemini", "gemini/abc" becomes "abc"; a name with another prefix, or none, is returned
// unchanged. Only one leading prefix is removed, so "gemini/gemini/abc" keeps its second one.
std::string without_provider_prefix(const std::string& model, std::string_view provider_id) {
  const std::string prefix = fmt::format("{}/", provider_id);
  return std::string_view(model).starts_with(prefix) ? model.substr(prefix.size()) : model;
}

std::string erase_all(std::string text, char unwanted) {
  std::erase(text, unwanted);
  return text;
}

// The callers append a path that begins with a slash, so a base ending in "/" would otherwise give
// a double slash. A text made of slashes alone becomes empty.
std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/')
    url.pop_back();
  return url;
}

// The key of a provider: none for a provider without a key field; the stored one (or none) otherwise.
Result<std::optional<std::string>> provider_key(const user_settings::AppData& app, const ProviderDef& provider) {
  if (!provider.api_key_db_field)
    return std::optional<std::string>{};
  auto key = user_settings::credentials::get_provider_key(app, provider.id);
  if (!key)
    return fail("Failed to read API key: {}", key.error().message);
  // A stored empty key is reported as no key, so callers need only test whether a value is
  // present. A store that cannot be read is a failure instead, and is not mistaken for a missing
  // key.
  if (*key && (*key)->empty())
    return std::optional<std::string>{};
  return *key;
}

// The part common to both request forms; authentication and provider headers are added by the
// callers. dump() throws on strings that are not valid UTF-8, so the body's texts must be valid
// before they get here.
http::Request post_json(std::string url, const ordered& body, std::chrono::seconds limit) {
  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = body.dump();
  request.timeout = limit;
  request.connect_timeout = kConnectTimeout;
  return request;
}

// A Gemini generateContent request. The key travels in its header, never in the address.
http::Request gemini_request(const ProviderDef& provider, const std::string& model, const std::string& key,
                             const ordered& body, std::chrono::seconds limit) {
  // The catalog's base URL wins; the built-in Gemini origin serves only when the catalog has none.
  const std::string base = without_trailing_slashes(providers::base_url(provider).value_or(providers::gemini_origin()));
  auto request = post_json(fmt::format("{}/v1beta/models/{}:generateContent", base, model), body, limit);
  request.headers.push_back({"Api-Revision", std::string(kApiRevision)});
  // Without a key the header is left out altogether rather than sent empty.
  if (!key.empty())
    request.headers.push_back({std::string(providers::kGeminiKeyHeader), key});
  return request;
}

// Where a chat-completions provider is reached: its base URL as chosen (for the verdict) and the request URL.
struct ChatEndpoint {
  std::string base;
  std::string url;
};

// Picks the address in three steps: a catalog base URL is used as it is; a provider that has a key
// field but no base URL is a failure; what remains, with neither, is taken for the local model
// server. The order matters, since a keyless provider with a base URL must not be sent to the
// local server.
Result<ChatEndpoint> chat_endpoint(const user_settings::AppData& app, const ProviderDef& provider) {
  if (auto base = providers::base_url(provider))
    return ChatEndpoint{*base, without_trailing_slashes(*base) + "/chat/completions"};
  if (provider.api_key_db_field)
    return fail("Provider '{}' has no base URL configured", provider.id);
  // The local model server: no key, its own address from the settings.
  const auto settings = workspace_settings::WorkspaceSettings::from_db(app, std::nullopt);
  std::string base = providers::ollama_origin();
  // An address saved as empty text counts as unset, so the default origin stays in force.
  if (settings.ollama_settings && settings.ollama_settings->base_url && !settings.ollama_settings->base_url->empty())
    base = *settings.ollama_settings->base_url;
  return ChatEndpoint{base, without_trailing_slashes(base) + "/v1/chat/completions"};
}

http::Request chat_request(const ProviderDef& provider, const ChatEndpoint& endpoint, const std::string& key,
                           const ordered& body, std::chrono::seconds limit) {
  auto request = post_json(endpoint.url, body, limit);
  if (!key.empty())
    request.headers.push_back({"Authorization", "Bearer " + key});
  // Catalog headers are appended after the Authorization header and do not replace an entry
  // already in the list.
  for (const auto& [name, value] : provider.custom_headers)
    request.headers.push_back({name, value});
  return request;
}

std::string prompt_for(const std::string& text) {
  std::string prompt(kPromptTemplate);
  // The 6 is the length of "{text}". Only the template's own placeholder is replaced: the inserted
  // message is not scanned again, so a message that itself contains "{text}" goes through
  // unchanged.
  prompt.replace(prompt.find("{text}"), 6, text);
  return prompt;
}

Result<std::string> gemini_title(http::Client& client, const ProviderDef& provider, const std::string& model,
                                 const std::string& key, const std::string& prompt, const CancellationToken& token) {
  // The explicit array() calls keep the one-element lists as JSON arrays: contents holds one
  // object, whose parts holds one object with the prompt.
  const ordered body = {{"contents", ordered::array({{{"parts", ordered::array({{{"text", prompt}}})}}})},
                        {"generationConfig",
                         {{"temperature", 1},
                          {"topK", 40},
                          {"topP", 0.95},
                          {"maxOutputTokens", 20},
                          {"responseMimeType", "text/plain"}}}};
  // A send error leaves the function here as a failure, and so do a status outside 200-299 and a
  // body that is not JSON; none of them turns into a local title.
  auto response = MORVANE_TRY(client.send(gemini_request(provider, model, key, body, kTitleTimeout), token));
  if (response.status < 200 || response.status > 299)
    return fail("Title generation failed: {}", response.body);
  auto answer = json::parse(response.body);
  if (!answer)
    return fail("error decoding response body: {}", answer.error().message);
  std::string title(kNewConversation);
  const auto pointer = nlohmann::json::json_pointer("/candidates/0/content/parts/0/text");
  // at() throws on a path that is not there, so contains() has to be asked first.
  if (answer->contains(pointer) && answer->at(pointer).is_string())
    title = answer->at(pointer).get<std::string>();
  // Double quotes are removed throughout the text, not only at its ends. An answer of nothing but
  // quotes or spaces gives an empty title, which is returned as it is.
  return erase_all(std::string(trim_ascii_space(title)), '"');
}

// Returns a plain string because it cannot report failure: when the request fails or the answer is
// unusable, the title is made from text, the user's message, and not from prompt, which would put
// the instruction's words into the title.
std::string chat_title(http::Client& client, const ProviderDef& provider, const ChatEndpoint& endpoint,
                       const std::string& model, const std::string& key, const std::string& prompt,
                       const std::string& text, const CancellationToken& token) {
  const ordered body = {{"model", model},
                        {"messages", ordered::array({{{"role", "user"}, {"content", prompt}}})},
                        {"max_tokens", 20},
                        {"temperature", 0.5},
                        {"stream", false}};
  auto response = client.send(chat_request(provider, endpoint, key, body, kTitleTimeout), token);
  // The response must be tested before its status is read, as a failed send holds no response.
  // Only this branch logs; an answer without usable text falls back silently below.
  if (!response || response->status < 200 || response->status > 299) {
    logger::warn("app_lib::commands::title_generation", "Title request to provider '{}' failed; using the local title",
                 provider.id);
    return generate_local_fallback_title(text);
  }
  auto answer = json::parse(response->body);
  const auto pointer = nlohmann::json::json_pointer("/choices/0/message/content");
  if (!answer || !answer->contains(pointer) || !answer->at(pointer).is_string())
    return generate_local_fallback_title(text);
  // Quotes go before the trailing periods because a period often stands inside them: "Trip to
  // Rome." in quotes ends with a quote mark first, and only once that is gone does the loop see
  // the period.
  std::string title =
      erase_all(erase_all(std::string(trim_ascii_space(answer->at(pointer).get<std::string>())), '"'), '\'');
  while (!title.empty() && title.back() == '.')
    title.pop_back();
  // An answer such as "..." has nothing left by now, and the local title takes its place.
  return title.empty() ? generate_local_fallback_title(text) : title;
}

// The provider and model a title is asked of; nullopt when none can be asked (the local title is the answer).
struct Choice {
  std::string provider;
  std::string model;
};

// Tries the sources in order and stops at the first that applies. A title provider set explicitly
// but unusable is a failure, so the user learns of the bad setting; the automatic choices after it
// are passed over quietly when they lack a key or model.
Result<std::optional<Choice>> choose(const user_settings::AppData& app,
                                     const workspace_settings::WorkspaceSettings& settings,
                                     const std::optional<std::string>& chat_model,
                                     const std::optional<std::string>& chat_provider) {
  if (settings.title_generation_provider) {
    const std::string& id = *settings.title_generation_provider;
    // With a model set, the provider is not looked up here; generate_chat_title() does that for
    // whichever choice comes back.
    if (settings.title_generation_model)
      return Choice{id, without_provider_prefix(*settings.title_generation_model, id)};
    const ProviderDef* provider = providers::get_provider(id);
    if (!provider)
      return fail("Unknown provider for title generation: {}", id);
    if (!provider->default_model)
      return fail("Provider '{}' has no default model for title generation", id);
    return Choice{id, *provider->default_model};
  }
  // Both values are needed: a chat that knows only its model or only its provider moves on to the
  // automatic choices.
  if (chat_provider && chat_model)
    return Choice{*chat_provider, without_provider_prefix(*chat_model, *chat_provider)};
  // Three checks in a row: the read succeeded, a key exists, and it is not empty. A read error
  // here just moves on to the next candidate.
  if (auto gemini_key = api_keys::get_provider_api_key(app, "gemini");
      gemini_key && *gemini_key && !(*gemini_key)->empty()) {
    const ProviderDef* gemini = providers::get_provider("gemini");
    return Choice{"gemini",
                  gemini && gemini->default_model ? *gemini->default_model : std::string(kGeminiDefaultModel)};
  }
  const ProviderDef* fallback = providers::get_default_fallback_provider();
  // The fallback provider qualifies only if it uses a stored key and names a default model, so a
  // keyless one is never picked here.
  if (!fallback || !fallback->api_key_db_field || !fallback->default_model)
    return std::optional<Choice>{};
  auto key = user_settings::credentials::get_provider_key(app, fallback->id);
  if (!key || !*key || (*key)->empty())
    return std::optional<Choice>{};
  return Choice{fallback->id, *fallback->default_model};
}

} // namespace

Result<std::string> generate_chat_title(const user_settings::AppData& app, http::Client& client,
                                        const std::string& text, const std::optional<std::string>& chat_model,
                                        const std::optional<std::string>& chat_provider,
                                        const CancellationToken& token) {
  const auto settings = workspace_settings::WorkspaceSettings::from_db(app, std::nullopt);
  // Tested before anything else, so with titles switched off no provider is looked up, no key is
  // read and nothing is sent.
  if (!settings.title_generation_enabled)
    return generate_local_fallback_title(text);
  auto choice = MORVANE_TRY(choose(app, settings, chat_model, chat_provider));
  if (!choice)
    return generate_local_fallback_title(text);
  const ProviderDef* provider = providers::get_provider((choice)->provider);
  if (!provider)
    return fail("Provider '{}' not found in registry", (choice)->provider);
  auto key = MORVANE_TRY(provider_key(app, *provider));
  // A provider that needs a key but has none is not contacted. One without a key field passes on,
  // and its empty key_text makes the request helpers leave out the key header.
  if (provider->api_key_db_field && !key)
    return generate_local_fallback_title(text);
  const std::string prompt = prompt_for(text);
  const std::string key_text = key.value_or("");
  if (provider->kind == ProviderKind::Gemini)
    return gemini_title(client, *provider, (choice)->model, key_text, prompt, token);
  // Every kind other than Gemini is spoken to as chat completions.
  auto endpoint = MORVANE_TRY(chat_endpoint(app, *provider));
  return chat_title(client, *provider, endpoint, (choice)->model, key_text, prompt, text, token);
}

Result<std::string> test_title_generation_connection(const user_settings::AppData& app, http::Client& client,
                                                     const std::string& provider_id,
                                                     const std::optional<std::string>& model,
                                                     const CancellationToken& token) {
  const ProviderDef* provider = providers::get_provider(provider_id);
  if (!provider)
    return fail("Unknown provider: {}", provider_id);
  std::string chosen_model;
  // The caller's model takes precedence over the catalog default. The prefix is removed as in
  // title generation, so the test asks for the same model name that a title request would.
  if (model)
    chosen_model = without_provider_prefix(*model, provider->id);
  else if (provider->default_model)
    chosen_model = *provider->default_model;
  else
    return fail("Provider '{}' has no default model", provider->id);
  auto key = MORVANE_TRY(provider_key(app, *provider));
  // A missing key does not stop the test, unlike title generation: the request goes out without
  // one and the provider's own answer decides the verdict.
  const std::string key_text = key.value_or("");

  if (provider->kind == ProviderKind::Gemini) {
    const ordered body = {{"contents", ordered::array({{{"parts", ordered::array({{{"text", "Say 'OK'"}}})}}})},
                          {"generationConfig", {{"maxOutputTokens", 5}, {"responseMimeType", "text/plain"}}}};
    auto response = client.send(gemini_request(*provider, chosen_model, key_text, body, kTestTimeout), token);
    // Having no response at all is worded apart from an error status, so the user can tell an
    // unreachable host from a provider that refused the request.
    if (!response)
      return fail("Connection failed: {}", response.error().message);
    if (response->status < 200 || response->status > 299)
      return fail("Gemini API error {}: {}", providers::wire::status_line(response->status), response->body);
    return fmt::format("✅ Gemini API reachable (model: {})", chosen_model);
  }

  auto endpoint = MORVANE_TRY(chat_endpoint(app, *provider));
  const ordered body = {{"model", chosen_model},
                        {"messages", ordered::array({{{"role", "user"}, {"content", "Say OK"}}})},
                        {"max_tokens", 5},
                        {"stream", false}};
  auto response = client.send(chat_request(*provider, endpoint, key_text, body, kTestTimeout), token);
  if (!response)
    return fail("Connection failed: {}", response.error().message);
  if (response->status < 200 || response->status > 299)
    return fail("{} API error {}: {}", provider->display_name, providers::wire::status_line(response->status),
                response->body);
  // Shows the base URL as configured, before its trailing slashes were removed, so the user can
  // recognise the setting.
  return fmt::format("✅ {} reachable at {} (model: {})", provider->display_name, endpoint.base, chosen_model);
}

} // namespace morvane::commands::title_generation
