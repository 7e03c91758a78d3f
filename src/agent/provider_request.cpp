/*
 * Turns a run's parameters, its window messages and its key into one ready HTTP request.
 * build_provider_request picks the catalog provider, derives the dialect flags from it, then
 * resolves the endpoint, headers and model id before any body is written. The chat-completions
 * body is built for every dialect because its size is reported, but it is sent only when that is
 * the run's dialect. Tier choice goes through request_tier alone, so the bodies and
 * sent_service_tier agree. No state is kept between calls; each result follows from the input, the
 * catalog and the configured origins.
 */
#include "agent/provider_request.hpp"
#include "agent/log_target.hpp"

#include <cmath>
#include <string>
#include <utility>

#include <fmt/core.h>

#include "core/text.hpp"
#include "llm/payload_builder.hpp"
#include "logging/log.hpp"
#include "providers/catalog.hpp"
#include "providers/endpoints.hpp"
#include "providers/service_tiers.hpp"

namespace morvane::commands::agent::orchestrator {

namespace {

using nlohmann::json;
using providers::ProviderDef;
using providers::ProviderKind;

// The Gemini API's request revision this body follows.
constexpr std::string_view kApiRevision = "2026-05-20";
// The local model server does not check the bearer token; some clients in between insist on one.
constexpr std::string_view kLocalServerToken = "Bearer ollama";
// Only for a keyed OpenAI-kind provider that somehow has no base URL of its own.
constexpr std::string_view kOpenAiBase = "https://api.openai.com/v1";
// Sent when the run sets no temperature of its own.
constexpr double kDefaultTemperature = 0.7;
// Stands in only for an absent limit; an explicit 0 is kept and makes the bodies leave the limit
// out.
constexpr std::uint32_t kDefaultMaxOutputTokens = 8192;

// The pointer refers into `value`, so it lasts only as long as that value does. A key holding JSON
// null still gives a non-null pointer: callers that test the pointer test for presence, not for
// content.
const json* member(const json& value, std::string_view key) {
  if (!value.is_object())
    return nullptr;
  auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

// Takes the result of member() directly, null included, so a missing member and one of another
// type both read as empty text.
std::string string_or_empty(const json* value) {
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// Optional settings count as unset when they hold an empty string, so that an empty value is never
// written to a URL, header or body field.
bool present(const std::optional<std::string>& text) {
  return text && !text->empty();
}

// Keeps the join with "/path" from doubling the slash: "host/v1//" becomes "host/v1". Text made
// only of slashes ends up empty.
std::string trim_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/')
    text.pop_back();
  return text;
}

// JSON has no NaN or infinity, so such a value is sent as null rather than as a number.
json temperature_value(const AgentWorkflowParams& params) {
  const double temperature = params.temperature.value_or(kDefaultTemperature);
  return std::isfinite(temperature) ? json(temperature) : json(nullptr);
}

std::uint32_t max_output_tokens(const AgentWorkflowParams& params) {
  return params.max_output_tokens.value_or(kDefaultMaxOutputTokens);
}

// Null when the run names no provider or names one the catalog lacks. Unlike request_provider, it
// does not fall back to the model's prefix, so a tier is sent only for a provider the run chose by
// name.
const ProviderDef* explicit_provider(const AgentWorkflowParams& params) {
  return params.provider ? providers::get_provider(*params.provider) : nullptr;
}

// The OpenAI API through the Responses dialect, whose models differ in the request fields they accept.
bool openai_models(const ProviderDef* provider) {
  return provider && provider->id == "openai-responses";
}

// A dated snapshot ("o3-2025-04-16") belongs to its model's family.
bool model_or_snapshot(std::string_view model_id, std::string_view model) {
  // With model "o3", the id "o3-2025-04-16" leaves "-2025-04-16" and matches, while "o3-mini"
  // leaves "-mini" and does not. A plain prefix test would take both.
  return model_id == model || (model_id.starts_with(model) && model_id.substr(model.size()).starts_with("-20"));
}

// OpenAI processes the flex tier for some models only, and refuses the request for the others (400
// invalid_request_error) instead of falling back: its published list is the GPT-5 family, o3 and o4-mini.
bool accepts_flex(std::string_view model_id) {
  return model_id.starts_with("gpt-5") || model_or_snapshot(model_id, "o3") || model_or_snapshot(model_id, "o4-mini");
}

// OpenAI's reasoning models (the o-series and the GPT-5 family) refuse "temperature": the catalog says which
// models reason; a model it does not hold is judged by its family.
bool is_reasoning_model(std::string_view provider_id, std::string_view model_id) {
  // Three sources in order: the override for "provider/model", used only if it states a reasoning
  // flag, then the global catalog entry, then the id's shape.
  if (const auto* entry = providers::registry::get_override(fmt::format("{}/{}", provider_id, model_id));
      entry && entry->reasoning)
    return *entry->reasoning;
  if (const auto* model = providers::global_registry::get_model_info(model_id))
    return model->reasoning;
  // A digit must follow the "o": "o3" passes, "omni" does not, and the size test keeps a
  // one-letter id from being read past its end.
  const bool o_series = model_id.size() > 1 && model_id[0] == 'o' && model_id[1] >= '1' && model_id[1] <= '9';
  return o_series || model_id.starts_with("gpt-5");
}

// The live tier as a "service_tier": only a real tier that the explicitly named provider lists, and that the model
// is served at.
std::optional<std::string> supported_tier(const ProviderRequestInput& input, std::string_view model_id, bool log_skip) {
  // Each test gives up quietly except the last: only a tier missing from the provider's list is
  // worth a log line, and only when the caller asks for it.
  const auto& tier = input.live_service_tier;
  if (!present(tier) || *tier == "default")
    return std::nullopt;
  const ProviderDef* provider = explicit_provider(*input.params);
  if (!provider)
    return std::nullopt;
  // This comes before the list search because the provider may list the economy tier while the
  // particular model is refused at it.
  if (openai_models(provider) && *tier == providers::kEconomyTier && !accepts_flex(model_id))
    return std::nullopt;
  for (const auto& supported : provider->supported_service_tiers)
    if (supported == *tier)
      return tier;
  if (log_skip) {
    // Builds the list as it should read in the log, for example ["a", "b"], or [] when the
    // provider lists no tier.
    std::string list = "[";
    for (std::size_t i = 0; i < provider->supported_service_tiers.size(); ++i)
      list += fmt::format("{}\"{}\"", i == 0 ? "" : ", ", provider->supported_service_tiers[i]);
    list += "]";
    logger::debug(kOrchestratorLogTarget,
                  "[SlidingWindow] Skipping service_tier='{}' for provider '{}' (not in supported list: {})", *tier,
                  provider->id, list);
  }
  return std::nullopt;
}

// A keyed provider's chat-completions dialect: the one whose chat-completions body carries a service tier and a
// reasoning effort (the local server takes neither; the other dialects send their own bodies).
bool keyed_chat_completions(const ProviderDialect& dialect) {
  return dialect.is_openai_compatible && !dialect.is_no_key_provider && !dialect.is_openai_responses;
}

// Which tier a request of the dialect carries for the chat's live tier, decided here alone for the bodies and for
// sent_service_tier: the Interactions API is sent any tier but "default"; the Responses API and a keyed
// chat-completions provider only what supported_tier lets through; the local server none.
std::optional<std::string> request_tier(const ProviderRequestInput& input, const ProviderDialect& dialect,
                                        std::string_view model_id, bool log_skip) {
  switch (dialect.dialect) {
  case Dialect::interactions:
    // An absent tier compares unequal to the text and is returned as it is, still absent.
    return input.live_service_tier == "default" ? std::nullopt : input.live_service_tier;
  case Dialect::responses:
    return supported_tier(input, model_id, log_skip);
  case Dialect::chat_completions:
    return keyed_chat_completions(dialect) ? supported_tier(input, model_id, log_skip) : std::nullopt;
  }
  return std::nullopt;
}

// The model id the bodies carry: the prefix removed is the provider the run names, as named, or else the one its
// model names.
std::string body_model_id(const AgentWorkflowParams& params) {
  // The run's provider name is used even when the catalog does not hold it. A run naming "a" with
  // model "b/x" therefore keeps "b/x"; with no provider named, the prefix is judged from the model
  // itself.
  return request_model_id(params.model, params.provider ? std::string_view(*params.provider)
                                                        : providers::resolve_provider_id(params.model, std::nullopt));
}

// Absent and Default both mean that the field is left out, which leaves the effort to the
// provider.
std::optional<std::string_view> reasoning_effort(std::optional<morvane::json::ThinkingLevel> level) {
  if (!level || *level == morvane::json::ThinkingLevel::Default)
    return std::nullopt;
  return morvane::json::name_of(*level);
}

// Where an attempt goes and which key it may carry.
struct Endpoint {
  // The complete address, path and query included.
  std::string url;
  // The Authorization value or the Gemini key; none when no key may or can be sent.
  std::optional<std::string> credential;
  // Null when the catalog has no provider for the run; then no custom headers are added and no
  // stored key matches.
  const ProviderDef* provider = nullptr;
};

// The branches are ordered: the no-key server is settled first and returns before any stored key
// is considered, then the Interactions API, then the two OpenAI-style paths, which share their
// base URL and key rules.
Endpoint resolve_endpoint(const ProviderRequestInput& input, const ProviderDialect& dialect) {
  const AgentWorkflowParams& params = *input.params;
  Endpoint endpoint;
  endpoint.provider = request_provider(params);
  const ProviderDef* provider = endpoint.provider;
  // The stored key belongs to exactly one provider; it follows only that provider's own base URL.
  const auto key_of = [&](std::string_view owner) -> std::optional<std::string> {
    // The empty-owner test matters: without it, a null provider's empty id would equal the empty
    // provider_id of a run that made no key lookup.
    if (owner.empty() || input.key.provider_id != owner || input.key.key.empty())
      return std::nullopt;
    return input.key.key;
  };

  if (dialect.is_no_key_provider) {
    std::string base = params.ollama_settings && present(params.ollama_settings->base_url)
                           ? *params.ollama_settings->base_url
                           : providers::ollama_origin();
    endpoint.url = fmt::format("{}/v1/chat/completions", trim_trailing_slashes(std::move(base)));
    endpoint.credential = std::string(kLocalServerToken);
    return endpoint;
  }

  if (dialect.dialect == Dialect::interactions) {
    endpoint.url = providers::gemini_origin() + "/v1beta/interactions";
    // Asks for the answer as server-sent events; the plain URL is used when the run does not
    // stream.
    if (dialect.stream)
      endpoint.url += "?alt=sse";
    endpoint.credential = key_of("gemini");
    return endpoint;
  }

  const std::string_view path = dialect.is_openai_responses ? "responses" : "chat/completions";
  const auto& settings = params.openai_settings;
  // The run's own endpoint settings apply only when it names no provider; their key is the user's, given for
  // this run, and is the only key that may go to their address.
  const bool own_settings = !params.provider && settings.has_value();
  std::string base;
  // With an address from the run's settings, key_of is never consulted. If those settings hold no
  // key, the request goes out without an Authorization header rather than with the stored one.
  if (own_settings && present(settings->base_url)) {
    base = *settings->base_url;
    if (present(settings->api_key))
      endpoint.credential = "Bearer " + *settings->api_key;
  } else {
    // The address is the catalog's here, so either key may go to it; a key in the run's own
    // settings wins over the stored one.
    std::optional<std::string> catalog_base = provider ? providers::base_url(*provider) : std::nullopt;
    base = catalog_base ? *catalog_base : std::string(kOpenAiBase);
    if (own_settings && present(settings->api_key))
      endpoint.credential = "Bearer " + *settings->api_key;
    else if (auto key = key_of(provider ? std::string_view(provider->id) : std::string_view()))
      endpoint.credential = "Bearer " + *key;
  }
  endpoint.url = fmt::format("{}/{}", trim_trailing_slashes(std::move(base)), path);
  return endpoint;
}

// Content-Type comes first for every dialect. The Interactions branch returns early, so the
// catalog's custom headers reach only the other two dialects.
http::Headers request_headers(const ProviderRequestInput& input, const ProviderDialect& dialect,
                              const Endpoint& endpoint) {
  http::Headers headers{{"Content-Type", "application/json"}};
  if (dialect.dialect == Dialect::interactions) {
    if (endpoint.credential)
      headers.push_back({std::string(providers::kGeminiKeyHeader), *endpoint.credential});
    headers.push_back({"Api-Revision", std::string(kApiRevision)});
    return headers;
  }
  if (endpoint.credential)
    headers.push_back({"Authorization", *endpoint.credential});
  if (endpoint.provider) {
    for (const auto& [name, value] : endpoint.provider->custom_headers) {
      std::string filled = value;
      // The search resumes behind the inserted id, so a chat id that itself contains the
      // placeholder cannot loop forever. In "a-{chat_id}" the match is at 2; with a 3-character id
      // the next search starts at 5. The 9 in the replacement is the placeholder's length.
      for (std::size_t at = filled.find("{chat_id}"); at != std::string::npos;
           at = filled.find("{chat_id}", at + input.params->chat_id.size())) {
        filled.replace(at, 9, input.params->chat_id);
      }
      headers.push_back({name, std::move(filled)});
    }
  }
  return headers;
}

// The optional parts are handed to the payload builder, and to_value turns the finished payload
// into JSON. The tier is asked for without logging.
json interactions_body(const ProviderRequestInput& input, const ProviderDialect& dialect, const json& input_value,
                       const std::string& model_id) {
  const AgentWorkflowParams& params = *input.params;
  payload_builder::InteractionPayload payload;
  payload.model = model_id;
  payload.input = input_value;
  payload.stream = dialect.stream;
  payload = std::move(payload)
                .with_system_instruction(params.system_prompt)
                .with_tools(params.tools_schema)
                .with_previous_interaction_id(input.previous_interaction_id)
                .with_service_tier(request_tier(input, dialect, model_id, false));
  return payload_builder::to_value(payload);
}

// Translates the output of interactions_input into Responses items. Plain text becomes one user
// message; an array is walked item by item, and anything else gives an empty list.
json responses_input(const json& input_value) {
  if (input_value.is_string())
    return json::array({json{{"type", "message"}, {"role", "user"}, {"content", input_value}}});
  json items = json::array();
  if (!input_value.is_array())
    return items;
  for (const json& item : input_value) {
    // Only tool results differ between the two APIs; other items pass through unchanged.
    if (string_or_empty(member(item, "type")) != "function_result") {
      items.push_back(item);
      continue;
    }
    std::string output;
    // Takes the text of the first result part, which is where interactions_input puts a tool's
    // whole output. A missing, empty or non-text result still yields an item with empty output, so
    // the call stays answered.
    if (const json* result = member(item, "result"); result && result->is_array() && !result->empty())
      output = string_or_empty(member(result->front(), "text"));
    items.push_back(json{{"type", "function_call_output"},
                         {"call_id", string_or_empty(member(item, "call_id"))},
                         {"output", std::move(output)}});
  }
  return items;
}

// Keeps a missing member visible as an explicit null in the rebuilt tool.
json member_or_null(const json& value, std::string_view key) {
  const json* found = member(value, key);
  return found ? *found : json(nullptr);
}

bool is_function_item(const json& item) {
  return string_or_empty(member(item, "type")) == "function";
}

json responses_body(const ProviderRequestInput& input, const ProviderDialect& dialect, const json& input_value,
                    const std::string& model_id) {
  const AgentWorkflowParams& params = *input.params;
  json body = json::object();
  body["input"] = responses_input(input_value);
  body["model"] = model_id;
  // The provider has to keep the response, because a later request continues from it by id instead
  // of resending the conversation.
  body["store"] = true;
  body["stream"] = dialect.stream;
  // Trimming only decides whether there is anything to send; the prompt itself goes out with its
  // spaces.
  if (params.system_prompt && !trim_ascii_space(*params.system_prompt).empty())
    body["instructions"] = *params.system_prompt;
  // The order of the two tests matters: a null provider already satisfies the first, so
  // `provider->id` is read only when the provider is known.
  if (const ProviderDef* provider = request_provider(params);
      !openai_models(provider) || !is_reasoning_model(provider->id, model_id))
    body["temperature"] = temperature_value(params);
  if (const auto limit = max_output_tokens(params); limit != 0)
    body["max_output_tokens"] = limit;
  if (const auto& previous = input.previous_interaction_id; present(previous) && !previous->starts_with("local_"))
    body["previous_response_id"] = *previous;

  json tools = json::array();
  if (params.tools_schema.is_array()) {
    for (const json& item : params.tools_schema) {
      if (!is_function_item(item))
        continue;
      // Responses tools are flat, with the name beside the type. An item already in that form is
      // copied; the nested chat-completions form is unpacked, and an item with neither member is
      // dropped.
      if (member(item, "name")) {
        tools.push_back(item);
      } else if (const json* function = member(item, "function")) {
        tools.push_back(json{{"type", "function"},
                             {"name", member_or_null(*function, "name")},
                             {"description", member_or_null(*function, "description")},
                             {"parameters", member_or_null(*function, "parameters")}});
      }
    }
  }
  if (auto tier = request_tier(input, dialect, model_id, false))
    body["service_tier"] = *tier;

  if (const auto& settings = input.responses_settings) {
    json reasoning = json::object();
    if (present(settings->reasoning_effort))
      reasoning["effort"] = *settings->reasoning_effort;
    if (present(settings->reasoning_mode))
      reasoning["mode"] = *settings->reasoning_mode;
    if (present(settings->reasoning_summary))
      reasoning["summary"] = *settings->reasoning_summary;
    // An empty "reasoning" object is not sent; the member appears only if at least one of its
    // settings has text.
    if (!reasoning.empty())
      body["reasoning"] = std::move(reasoning);
    if (present(settings->text_verbosity))
      body["text"] = json{{"verbosity", *settings->text_verbosity}};
    const auto& search = settings->web_search;
    if (search.enabled) {
      json tool{{"type", "web_search"}};
      json location{{"type", "approximate"}};
      if (present(search.country))
        location["country"] = *search.country;
      if (present(search.region))
        location["region"] = *search.region;
      if (present(search.city))
        location["city"] = *search.city;
      // The type is always in the object, so a size of 1 means that no place was given; a country
      // alone makes it 2 and the location is sent.
      if (location.size() > 1)
        tool["user_location"] = std::move(location);
      if (present(search.search_context_size))
        tool["search_context_size"] = *search.search_context_size;
      if (search.allowed_domains && !search.allowed_domains->empty())
        tool["filters"] = json{{"allowed_domains", *search.allowed_domains}};
      tools.push_back(std::move(tool));
    }
  }
  // Set last because the web search tool is appended after the function tools; an empty list is
  // left out altogether.
  if (!tools.empty())
    body["tools"] = std::move(tools);
  return body;
}

json chat_completions_body(const ProviderRequestInput& input, const ProviderDialect& dialect,
                           const std::string& model_id) {
  const AgentWorkflowParams& params = *input.params;
  const bool keyed = keyed_chat_completions(dialect);
  json body = json::object();
  body["model"] = model_id;
  body["messages"] = input.messages;
  body["temperature"] = temperature_value(params);
  body["stream"] = dialect.stream;
  // The local server (Ollama's, llama.cpp's) reports usage only when asked, like the keyed providers.
  if ((keyed || dialect.is_no_key_provider) && dialect.stream)
    body["stream_options"] = json{{"include_usage", true}};
  if (keyed) {
    // The one call that logs a skipped tier, which keeps the message to one per built request.
    if (auto tier = request_tier(input, dialect, model_id, true))
      body["service_tier"] = *tier;
    // The effort is sent only for models whose catalog entry accepts it; an unknown model gets
    // none, whatever thinking level the run asks for.
    const auto* model =
        providers::global_registry::get_model_info(providers::global_registry::strip_provider_prefix(model_id));
    if (model && model->reasoning_effort) {
      if (auto effort = reasoning_effort(params.thinking_level))
        body["reasoning_effort"] = *effort;
    }
  }
  // A limit of 0 drops the member, which leaves the output unbounded by this request.
  if (const auto limit = max_output_tokens(params); limit != 0)
    body["max_tokens"] = limit;

  json tools = json::array();
  if (params.tools_schema.is_array()) {
    for (const json& item : params.tools_schema) {
      if (!is_function_item(item))
        continue;
      // The reverse of the Responses case: nested tools are copied and flat ones are wrapped in
      // "function", with the schema read from "parameters" or else from "inputSchema".
      if (member(item, "function")) {
        tools.push_back(item);
      } else if (const json* name = member(item, "name")) {
        const json* parameters = member(item, "parameters");
        if (!parameters)
          parameters = member(item, "inputSchema");
        tools.push_back(json{{"type", "function"},
                             {"function",
                              {{"name", *name},
                               {"description", member_or_null(item, "description")},
                               {"parameters", parameters ? *parameters : json(nullptr)}}}});
      }
    }
  }
  if (!tools.empty())
    body["tools"] = std::move(tools);
  return body;
}

// Text that is not valid UTF-8 (a tool's raw output, say) must not stop the request.
std::string compact_text(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

} // namespace

// A null provider is treated as the Gemini kind, yet is not a no-key provider, since that flag
// needs a catalog entry to say so.
ProviderDialect provider_dialect(const providers::ProviderDef* provider, std::optional<bool> stream) {
  ProviderDialect flags;
  const ProviderKind kind = provider ? provider->kind : ProviderKind::Gemini;
  flags.dialect = kind == ProviderKind::Gemini            ? Dialect::interactions
                  : kind == ProviderKind::OpenaiResponses ? Dialect::responses
                                                          : Dialect::chat_completions;
  flags.is_no_key_provider = provider && !provider->api_key_db_field;
  flags.is_stateful = kind != ProviderKind::OpenaiCompat;
  flags.is_openai_compatible = kind != ProviderKind::Gemini;
  flags.is_openai_responses = kind == ProviderKind::OpenaiResponses;
  flags.stream = stream.value_or(true);
  return flags;
}

const providers::ProviderDef* request_provider(const AgentWorkflowParams& params) {
  std::optional<std::string_view> named;
  if (params.provider)
    named = *params.provider;
  return providers::get_provider(providers::resolve_provider_id(params.model, named));
}

// The slash must follow the id directly: with "gemini", the model "gemini/x" becomes "x", while
// "geminix/y" and a bare "gemini" stay whole. The size test comes first so that the slash is
// looked for inside the text.
std::string request_model_id(std::string_view model, std::string_view provider_id) {
  if (!provider_id.empty() && model.size() > provider_id.size() && model.starts_with(provider_id) &&
      model[provider_id.size()] == '/')
    return std::string(model.substr(provider_id.size() + 1));
  return std::string(model);
}

json interactions_input(const std::vector<json>& messages, bool is_stateful, std::string_view initial_input) {
  if (!is_stateful)
    return json(messages);
  const auto role_of = [](const json& message) { return string_or_empty(member(message, "role")); };

  if (!messages.empty() && role_of(messages.back()) == "tool") {
    // Walks back over the tool messages at the end. For user, assistant, tool, tool it goes from 4
    // to 2, so message 1 is the assistant turn that made the calls and messages 2 and 3 are the
    // results.
    std::size_t first = messages.size();
    while (first > 0 && role_of(messages[first - 1]) == "tool")
      --first;
    // Tool messages are matched by call id only, so the function names come from the preceding
    // message's "tool_calls". A result whose id is not found there is still sent, with an empty
    // name.
    std::map<std::string, std::string> names;
    if (first > 0) {
      if (const json* calls = member(messages[first - 1], "tool_calls"); calls && calls->is_array()) {
        for (const json& call : *calls) {
          const json* id = member(call, "id");
          if (!id || !id->is_string())
            continue;
          const json* function = member(call, "function");
          names[id->get<std::string>()] = function ? string_or_empty(member(*function, "name")) : std::string();
        }
      }
    }
    json items = json::array();
    for (std::size_t i = first; i < messages.size(); ++i) {
      const std::string call_id = string_or_empty(member(messages[i], "tool_call_id"));
      auto name = names.find(call_id);
      items.push_back(json{{"type", "function_result"},
                           {"name", name == names.end() ? std::string() : name->second},
                           {"call_id", call_id},
                           {"result", json::array({json{{"type", "text"},
                                                        {"text", string_or_empty(member(messages[i], "content"))}}})}});
    }
    return items;
  }

  for (auto message = messages.rbegin(); message != messages.rend(); ++message) {
    if (role_of(*message) != "user")
      continue;
    const json* content = member(*message, "content");
    if (content && content->is_string())
      return *content;
    // Only the newest user message counts: if its content is not plain text, the search stops and
    // the run's initial input is used, not an older message.
    break;
  }
  return json(std::string(initial_input));
}

// Fills in only the parameters and the tier, which is all that request_tier reads; key and
// messages stay empty. A change that makes the tier depend on another input member must set it
// here too.
std::optional<std::string> sent_service_tier(const AgentWorkflowParams& params, std::optional<std::string> tier) {
  ProviderRequestInput input;
  input.params = &params;
  input.live_service_tier = std::move(tier);
  return request_tier(input, provider_dialect(request_provider(params), params.stream), body_model_id(params), false);
}

std::string request_url(const ProviderRequestInput& input) {
  const ProviderDialect dialect = provider_dialect(request_provider(*input.params), input.params->stream);
  return resolve_endpoint(input, dialect).url;
}

ProviderRequest build_provider_request(const ProviderRequestInput& input) {
  const AgentWorkflowParams& params = *input.params;
  const ProviderDef* provider = request_provider(params);
  const ProviderDialect dialect = provider_dialect(provider, params.stream);
  const Endpoint endpoint = resolve_endpoint(input, dialect);
  const std::string model_id = body_model_id(params);

  const json input_value = interactions_input(input.messages, dialect.is_stateful, params.initial_input);

  ProviderRequest request;
  request.dialect = dialect.dialect;
  request.url = endpoint.url;
  request.headers = request_headers(input, dialect, endpoint);
  request.stream = dialect.stream;

  // Built before the switch so that every dialect reports the same measure of prompt size, and
  // written to text before the body is moved into the request.
  json chat_body = chat_completions_body(input, dialect, model_id);
  std::string chat_text = compact_text(chat_body);
  request.prompt_size = {chat_text.size(), input.messages.size()};
  switch (dialect.dialect) {
  case Dialect::interactions:
    request.body = interactions_body(input, dialect, input_value, model_id);
    break;
  case Dialect::responses:
    request.body = responses_body(input, dialect, input_value, model_id);
    break;
  case Dialect::chat_completions:
    request.body = std::move(chat_body);
    // The size is read before the text is moved on the next line. The local server is exempt from
    // the warning.
    request.large_payload = !dialect.is_no_key_provider && chat_text.size() > kLargePayloadBytes;
    request.body_text = std::move(chat_text);
    break;
  }
  return request;
}

void log_large_payload(std::size_t bytes, std::uint64_t active_turns, std::uint64_t total_tokens) {
  // The kilobyte figure is rounded down: 350001 bytes are shown as ~341KB.
  logger::warn(kOrchestratorLogTarget,
               "[SlidingWindow] Large payload detected: {} bytes (~{}KB). Provider may reject this. Active turns: {}, "
               "total tokens: {}",
               bytes, bytes / 1024, active_turns, total_tokens);
}

} // namespace morvane::commands::agent::orchestrator
