/*
 * Builds a provider's model list in stages: fetch the provider's own list, merge each entry with
 * the registry and the catalog overrides, then append the catalog models that the list lacks.
 * Three fetchers reduce differing JSON answers to one FetchedModel record, so a single merge
 * serves them all. A provider that needs a key but has none gets its catalog models without any
 * request, and a failed fetch counts as an empty list. get_models also feeds the context-window
 * cache, whereas get_all_models runs one task per provider and leaves that cache alone.
 */
#include "providers/model_lists.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <utility>

#include "core/runtime.hpp"
#include "core/text.hpp"
#include "http/client.hpp"
#include "logging/log.hpp"
#include "providers/endpoints.hpp"
#include "providers/model_cache.hpp"
#include "providers/ollama_replies.hpp"
#include "providers/wire.hpp"
#include "settings/credentials.hpp"
#include "json/parse.hpp"
#include "json/read.hpp"

namespace morvane::providers {

using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "morvane::providers::model_lists";
// Applies to each request, not to the whole fetch: a list request and ten show requests, sent one
// after another and each answered just inside the limit, take almost 55 seconds.
constexpr auto kLocalTimeout = std::chrono::seconds(5);
constexpr auto kRemoteTimeout = std::chrono::seconds(10);

// --- typed member readers: a value of another type counts as absent ---------------------------------------------

const json* member(const json* object, std::string_view key) {
  // Accepting null lets lookups be chained: a missing outer object yields null, and whatever is
  // then read from it is absent too, with no check in between. The pointer returned refers into
  // the parsed document, which must outlive it.
  if (object == nullptr || !object->is_object())
    return nullptr;
  auto found = object->find(key);
  return found == object->end() ? nullptr : &*found;
}

const json* object_member(const json* object, std::string_view key) {
  const json* value = member(object, key);
  return value != nullptr && value->is_object() ? value : nullptr;
}

std::optional<std::string> text_at(const json* object, std::string_view key) {
  const json* value = member(object, key);
  if (value == nullptr || !value->is_string())
    return std::nullopt;
  return value->get<std::string>();
}

// A non-negative integer written without fraction or exponent.
std::optional<std::uint64_t> whole_count(const json* value) {
  if (value == nullptr || !value->is_number_integer())
    return std::nullopt;
  // The JSON library keeps a parsed non-negative integer as unsigned, so the signed path below
  // meets negative numbers and values built in code. 4096 is accepted, while 4096.0 is stored as a
  // floating-point number and counts as absent.
  if (value->is_number_unsigned())
    return value->get<std::uint64_t>();
  const auto signed_value = value->get<std::int64_t>();
  return signed_value < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(signed_value));
}

std::optional<std::uint64_t> unsigned_at(const json* object, std::string_view key) {
  const json* value = member(object, key);
  return whole_count(value);
}

std::optional<bool> bool_at(const json* object, std::string_view key) {
  const json* value = member(object, key);
  if (value == nullptr || !value->is_boolean())
    return std::nullopt;
  return value->get<bool>();
}

std::optional<double> number_at(const json* object, std::string_view key) {
  const json* value = member(object, key);
  if (value == nullptr || !value->is_number())
    return std::nullopt;
  return value->get<double>();
}

std::optional<double> number_or_text_at(const json* object, std::string_view key) {
  const json* value = member(object, key);
  return value == nullptr ? std::nullopt : morvane::json::as_f64_or_string(*value);
}

// The earliest source that holds a value wins, even if that value is false or 0: {none, false,
// true} gives false, not true. The order of the arguments is therefore the order of trust.
template <class T> std::optional<T> first_of(std::initializer_list<std::optional<T>> sources) {
  for (const auto& source : sources)
    if (source)
      return source;
  return std::nullopt;
}

// NaN and infinity have no JSON form, so they become null like a missing price, and number_at
// later reads that null as absent.
json nullable(const std::optional<double>& value) {
  return value && std::isfinite(*value) ? json(*value) : json(nullptr);
}

// "vendor/model-x" gives "model-x", and an id without a slash comes back whole. The result is a
// view into the argument, so it must not outlive that text.
std::string_view last_segment(std::string_view id) {
  const auto slash = id.rfind('/');
  return slash == std::string_view::npos ? id : id.substr(slash + 1);
}

bool contains(const std::vector<std::string>& texts, std::string_view wanted) {
  return std::find(texts.begin(), texts.end(), wanted) != texts.end();
}

// --- the local Ollama server -------------------------------------------------------------------------------------

struct ShownModel {
  std::vector<std::string> capabilities;
  std::optional<std::uint64_t> context_length;
};

// A body that does not parse leaves `answer` null, and each read below then finds nothing, so the
// result is an empty record, not an error.
ShownModel read_show(const std::string& body) {
  ShownModel shown;
  auto parsed = morvane::json::parse(body);
  const json* answer = parsed ? &*parsed : nullptr;
  if (const json* capabilities = member(answer, "capabilities"); capabilities && capabilities->is_array())
    for (const auto& capability : *capabilities)
      if (capability.is_string())
        shown.capabilities.push_back(capability.get<std::string>());
  // The object's keys are in ascending order, so the first matching key is the one that sorts first.
  if (const json* info = object_member(answer, "model_info"))
    for (const auto& [key, value] : info->items())
      if (std::string_view(key).ends_with("context_length") && whole_count(&value)) {
        // A key with the right ending but a value that is not a whole count is passed over, so a
        // later matching key can still supply the length.
        shown.context_length = whole_count(&value);
        break;
      }
  // Consulted only when "model_info" gave no usable length.
  if (!shown.context_length)
    shown.context_length = unsigned_at(object_member(answer, "details"), "context_length");
  return shown;
}

// Works in two rounds: one request lists the installed models by name, then one request per model
// asks for its capabilities and context length, which the first answer is not read for.
Result<std::vector<commands::FetchedModel>> fetch_local(http::Client& client, const CancellationToken& token) {
  const std::string origin = ollama_origin();
  auto listed = client.send(
      {.method = "GET", .url = origin + "/api/tags", .timeout = kLocalTimeout, .body_limit = http::kToolBodyLimit},
      token);
  // No answer or a status outside 2xx counts as having no models. Only a 2xx list that cannot be
  // read is passed on as an error.
  if (!listed || listed->status < 200 || listed->status > 299)
    return std::vector<commands::FetchedModel>{};
  auto tags = MORVANE_TRY(morvane::json::read_text<OllamaTagsResponse<OllamaTag>>(listed->body));

  std::vector<commands::FetchedModel> models;
  for (const auto& tag : tags.models) {
    // Checked by name first, which saves the show request; the capability check further down
    // catches embedding models whose name does not say so.
    if (tag.name.find("embed") != std::string::npos) // also "embedding"
      continue;
    http::Request show{.method = "POST",
                       .url = origin + "/api/show",
                       .headers = {{"Content-Type", "application/json"}},
                       .body = json{{"name", tag.name}}.dump(),
                       .timeout = kLocalTimeout,
                       .body_limit = http::kToolBodyLimit};
    ShownModel shown;
    // A failed show request does not drop the model: it stays in the list with an empty record,
    // hence without a context length and with every capability, chat included, off.
    if (auto answer = client.send(std::move(show), token); answer && answer->status >= 200 && answer->status <= 299)
      shown = read_show(answer->body);
    if (contains(shown.capabilities, "embedding"))
      continue;
    commands::FetchedModel model;
    model.id = tag.name;
    model.display_name = tag.name;
    model.description = "Local model via Ollama";
    model.context_length = shown.context_length;
    model.thinking = contains(shown.capabilities, "thinking");
    model.is_chat = contains(shown.capabilities, "completion");
    // merge_one reads the has_ keys by these exact names, and a missing key reads as false, so a
    // key renamed on one side only would silently switch that capability off.
    model.attributes = json{{"capabilities", shown.capabilities},
                            {"has_tools", contains(shown.capabilities, "tools")},
                            {"has_thinking", model.thinking},
                            {"has_vision", contains(shown.capabilities, "vision")}};
    models.push_back(std::move(model));
  }
  return models;
}

// --- the Gemini API ----------------------------------------------------------------------------------------------

void read_gemini_page(const json& page, std::vector<commands::FetchedModel>& models) {
  const json* entries = member(&page, "models");
  if (entries == nullptr || !entries->is_array())
    return;
  constexpr std::string_view kPrefix = "models/";
  for (const auto& entry : *entries) {
    // An entry that is not an object, or whose name is unusable, is skipped by itself; the rest of
    // the page still counts.
    if (!entry.is_object())
      continue;
    auto name = text_at(&entry, "name");
    // The size test rejects a name that is just the prefix, which would leave an empty id;
    // "models/abc" becomes "abc".
    if (!name || !name->starts_with(kPrefix) || name->size() == kPrefix.size())
      continue;
    commands::FetchedModel model;
    model.id = name->substr(kPrefix.size());
    model.display_name = text_at(&entry, "displayName");
    model.description = text_at(&entry, "description");
    model.context_length = unsigned_at(&entry, "inputTokenLimit");
    model.max_output_tokens = unsigned_at(&entry, "outputTokenLimit");
    model.thinking = bool_at(&entry, "thinking").value_or(false);
    if (const json* methods = member(&entry, "supportedGenerationMethods"); methods && methods->is_array()) {
      for (const auto& method : *methods) {
        // Both flags accumulate over the array, so the order of the methods does not matter. An
        // element that is not a string simply compares unequal, which is why its type is not
        // tested.
        model.is_chat = model.is_chat || method == "generateContent";
        model.caching = model.caching || method == "createCachedContent";
      }
    }
    model.attributes = entry;
    models.push_back(std::move(model));
  }
}

// Collects all pages into one list. A transport failure, a status outside 2xx or an unreadable
// body on any page returns the error and drops the pages read before it.
Result<std::vector<commands::FetchedModel>> fetch_gemini(http::Client& client, const std::optional<std::string>& key,
                                                         const CancellationToken& token) {
  if (!key || key->empty())
    return fail_text("Gemini API key required");
  std::vector<commands::FetchedModel> models;
  std::set<std::string> seen_tokens;
  std::string page_token;
  // The list comes in pages; a token that is empty, or one already followed, ends it, and so does the page bound.
  for (int page = 0; page < commands::kMaxGeminiPages; ++page) {
    std::string url = gemini_origin() + "/v1beta/models";
    // The token comes from the server and may hold characters with a meaning in a query, such as
    // "&" or "+"; unencoded, they would change the request.
    if (!page_token.empty())
      url += "?pageToken=" + wire::percent_encode(page_token);
    auto answer = MORVANE_TRY(client.send({.method = "GET",
                                           .url = url,
                                           .headers = {{std::string(kGeminiKeyHeader), *key}},
                                           .timeout = kRemoteTimeout,
                                           .body_limit = http::kToolBodyLimit},
                                          token));
    if (answer.status < 200 || answer.status > 299)
      return fail("Gemini API error: {}", wire::status_line(answer.status));
    auto parsed = MORVANE_TRY(morvane::json::parse(answer.body));
    read_gemini_page(parsed, models);
    auto next = text_at(&parsed, "nextPageToken");
    // If the answers name A, B and then A again, the third insert reports a duplicate and the loop
    // ends after three pages, with the models of all three kept.
    if (!next || next->empty() || !seen_tokens.insert(*next).second)
      break;
    page_token = std::move(*next);
  }
  return models;
}

// --- OpenAI-compatible lists -------------------------------------------------------------------------------------

commands::FetchedModel read_openai_entry(const json& entry, std::string id) {
  // These objects belong to several dialects of the same list, and an entry usually has only some
  // of them. The missing ones are null, which the typed readers below treat as having no members.
  const json* metadata = object_member(&entry, "metadata");
  const json* capabilities = object_member(metadata, "capabilities");
  const json* prices = object_member(metadata, "pricing");
  const json* limits = object_member(metadata, "limits");
  const json* pricing = object_member(&entry, "pricing");
  const json* efforts = object_member(&entry, "reasoning_efforts");

  auto scaled = [](std::optional<double> value, double factor) {
    return value ? std::optional<double>(*value * factor) : std::nullopt;
  };
  // Brings four ways of stating a price to one unit, per million tokens, and takes the first that
  // is present. A "prompt_text_token_price" of 500 gives 500 * 1e-3 = 0.5, and a "prompt" price of
  // 0.0000005 per token gives 0.0000005 * 1e6 = 0.5 as well.
  auto price = [&](std::string_view per_million, std::string_view per_thousand_tokens, std::string_view per_token,
                   std::string_view plain) {
    return first_of<double>({number_at(prices, per_million), scaled(number_at(&entry, per_thousand_tokens), 1e-3),
                             scaled(number_or_text_at(pricing, per_token), 1e6), number_or_text_at(pricing, plain)});
  };

  commands::FetchedModel model;
  // Routers name a model for people under "name" ("Vendor: Model"); the id is the fallback, not the first choice.
  model.display_name = first_of<std::string>(
      {text_at(metadata, "display_name"), text_at(&entry, "display_name"), text_at(&entry, "name")});
  model.description = text_at(metadata, "description");
  // The limit in the metadata goes before the two names used directly on the entry; a value that
  // is not a whole non-negative number falls through to the next source.
  model.context_length =
      first_of<std::uint64_t>({unsigned_at(limits, "max_context_length"), unsigned_at(&entry, "max_model_len"),
                               unsigned_at(&entry, "context_length")});
  model.max_output_tokens = unsigned_at(limits, "max_output_tokens");
  const auto max_images = unsigned_at(limits, "max_images");
  const bool tools = first_of<bool>({bool_at(capabilities, "tools"), bool_at(&entry, "supports_dynamic_tools"),
                                     bool_at(&entry, "supports_tools")})
                         .value_or(false);
  const bool vision = first_of<bool>({bool_at(capabilities, "vision"), bool_at(&entry, "supports_image_in"),
                                      bool_at(&entry, "supports_image_input")})
                          .value_or(false);
  const bool reasoning =
      first_of<bool>({bool_at(capabilities, "reasoning"), bool_at(&entry, "supports_reasoning")}).value_or(false);
  const bool reasoning_effort =
      first_of<bool>({bool_at(capabilities, "reasoning_effort"), bool_at(efforts, "support")}).value_or(false);
  const auto deprecated_message = text_at(metadata, "deprecated_message");

  // merge_one and take_prices read these keys back, so the spelling must agree on both sides.
  // Where the server says nothing, streaming and the system role are assumed to work, while the
  // other capabilities are assumed missing.
  model.attributes = json{
      {"tools", tools},
      {"vision", vision},
      {"reasoning", reasoning},
      {"reasoning_effort", reasoning_effort},
      {"streaming", bool_at(capabilities, "streaming").value_or(true)},
      {"json_mode", bool_at(capabilities, "json_mode").value_or(false)},
      {"system_role", bool_at(capabilities, "system_role").value_or(true)},
      {"developer_role", bool_at(capabilities, "developer_role").value_or(false)},
      {"pricing",
       {{"input_per_million", nullable(price("input_per_million", "prompt_text_token_price", "prompt", "input"))},
        {"output_per_million",
         nullable(price("output_per_million", "completion_text_token_price", "completion", "output"))},
        {"cached_input_per_million", nullable(price("cached_input_per_million", "cached_prompt_text_token_price",
                                                    "input_cache_read", "cached_input"))}}},
      {"max_images", max_images ? json(*max_images) : json(nullptr)},
      {"deprecated", bool_at(metadata, "deprecated").value_or(false)},
      {"deprecated_message", deprecated_message ? json(*deprecated_message) : json(nullptr)},
  };
  model.thinking = reasoning;
  // An explicit statement wins, then the entry's type, and only without either do words in the id
  // decide. "image" and "imagine" are tested separately because neither contains the other.
  if (auto supports_chat = bool_at(&entry, "supports_chat"))
    model.is_chat = *supports_chat;
  else if (auto type = text_at(&entry, "type"))
    model.is_chat = *type == "chat";
  else
    model.is_chat = id.find("imagine") == std::string::npos && id.find("image") == std::string::npos &&
                    id.find("video") == std::string::npos;
  // Moved only here, because the chat test above still reads the id.
  model.id = std::move(id);
  return model;
}

Result<std::vector<commands::FetchedModel>> fetch_openai(http::Client& client, const ProviderDef& provider,
                                                         const std::string& key, const CancellationToken& token) {
  auto base = base_url(provider);
  if (!base)
    return fail_text("No base URL for provider");
  // The endpoint is appended without adding a separator, so a provider's own value needs its
  // leading slash just as the default has one.
  const std::string url = *base + provider.models_endpoint.value_or("/v1/models");
  // The client never writes header values into its failure texts or logs.
  auto answer = MORVANE_TRY(client.send({.method = "GET",
                                         .url = url,
                                         .headers = {{"Authorization", "Bearer " + key}},
                                         .timeout = kRemoteTimeout,
                                         .body_limit = http::kToolBodyLimit},
                                        token));
  if (answer.status < 200 || answer.status > 299)
    return fail("API error: {}", wire::status_line(answer.status));
  auto parsed = MORVANE_TRY(morvane::json::parse(answer.body));
  // Accepts both a bare array and an object with the array under "data". A 2xx answer of another
  // shape yields an empty list, not an error; only text that is not JSON fails.
  const json* entries = parsed.is_array() ? &parsed : member(&parsed, "data");
  std::vector<commands::FetchedModel> models;
  if (entries == nullptr || !entries->is_array())
    return models;
  for (const auto& entry : *entries) {
    if (!entry.is_object())
      continue;
    auto id = text_at(&entry, "id");
    if (!id || id->empty())
      continue;
    models.push_back(read_openai_entry(entry, std::move(*id)));
  }
  return models;
}

// --- the merge ---------------------------------------------------------------------------------------------------

bool flag(const json& attributes, std::string_view key) {
  return bool_at(&attributes, key).value_or(false);
}

// Fills what the registry knows and the model does not; `fetched_id` is the id the registry entry was found for.
void apply_registry(ModelInfo& model, const RegistryModel& entry, std::string_view fetched_id) {
  // The registry only adds: limits are filled where the provider gave none, and flags are or-ed,
  // so it can switch a capability on but not off. Switching one off is left to the catalog
  // override, which is applied afterwards.
  if (!model.max_context_length)
    model.max_context_length = entry.context_length;
  if (!model.max_output_tokens)
    model.max_output_tokens = entry.max_output_tokens;
  auto& caps = model.capabilities;
  caps.tools = caps.tools || entry.tools;
  caps.vision = caps.vision || entry.vision;
  caps.streaming = caps.streaming || entry.streaming;
  caps.reasoning = caps.reasoning || entry.reasoning;
  caps.reasoning_effort = caps.reasoning_effort || entry.reasoning_effort;
  caps.json_mode = caps.json_mode || entry.json_mode;
  caps.system_role = caps.system_role || entry.system_role;
  // Mode and levels are taken together and only when the model has no mode yet, so the registry's
  // levels are not attached to a thinking mode that the provider reported.
  if (caps.thinking == ThinkingMode::None && entry.thinking != ThinkingMode::None) {
    caps.thinking = entry.thinking;
    caps.supported_thinking_levels = entry.thinking_levels;
  }
  // Both callers use the id as the display name when there is none, so a name equal to the id is
  // treated as no name.
  if (model.display_name == fetched_id)
    model.display_name = entry.display_name;
  if (model.description.empty())
    model.description = entry.description;
}

// Tries the id as the provider wrote it, then without its leading parts, so "vendor/model-x" can
// still find an entry stored as "model-x".
const RegistryModel* registry_entry(std::string_view id) {
  if (const auto* entry = global_registry::get_model_info(id))
    return entry;
  return global_registry::get_model_info(last_segment(id));
}

// The last resort for prices, to be called after the final display name is set, because the name
// decides: "Model X (Free)" is lower-cased and matches "free", so it gets free prices. When
// `priced` is already true, nothing is touched.
void set_unset_prices(ModelInfo& model, bool priced, bool free_provider) {
  if (priced)
    return;
  const std::string name = ascii_lowercase(model.display_name);
  const bool free = free_provider || name.find("free") != std::string::npos || name.find("gemma") != std::string::npos;
  model.pricing = free ? ModelPricing::free() : ModelPricing::estimated();
  model.pricing_source = free ? PricingSource::Free : PricingSource::Estimated;
}

// Needs both the input and the output price. With only one of them the model stays unpriced and
// `priced` keeps its value, so an override or the fallback can supply a complete set.
void take_prices(ModelInfo& model, const json& attributes, bool& priced) {
  const json* pricing = object_member(&attributes, "pricing");
  const auto input = number_at(pricing, "input_per_million");
  const auto output = number_at(pricing, "output_per_million");
  if (!input || !output)
    return;
  ModelPricing prices;
  prices.input_per_million = *input;
  prices.output_per_million = *output;
  // A cached price the provider did not state becomes 0, so cached tokens then add nothing to a
  // cost computed from these prices.
  prices.cached_input_per_million = number_at(pricing, "cached_input_per_million").value_or(0.0);
  model.pricing = std::move(prices);
  model.pricing_source = PricingSource::Api;
  priced = true;
}

// Applies the sources in a fixed order: the provider's answer, the registry for what is still
// missing, the override that replaces both, and last the fallback prices. Changing the order
// changes which source wins.
ModelInfo merge_one(const ProviderDef& provider, commands::FetchedModel fetched) {
  ModelInfo model;
  // The provider's id is put in front even if the fetched id has slashes of its own:
  // "vendor/model-x" from provider "p" becomes "p/vendor/model-x". Overrides and the cache are
  // looked up by this full form.
  model.id = provider.id + "/" + fetched.id;
  model.provider = provider.id;
  model.display_name = fetched.display_name.value_or(fetched.id);
  model.description = fetched.description.value_or("");
  model.max_context_length = fetched.context_length;
  model.max_output_tokens = fetched.max_output_tokens;
  model.is_chat = fetched.is_chat;
  bool priced = false;
  auto& caps = model.capabilities;
  const json& attributes = fetched.attributes;

  if (provider.kind == ProviderKind::Gemini) {
    caps.thinking = fetched.thinking ? ThinkingMode::Full : ThinkingMode::None;
    caps.caching = fetched.caching;
  } else if (provider.api_key_db_field) {
    caps.tools = flag(attributes, "tools");
    caps.vision = flag(attributes, "vision");
    caps.reasoning = flag(attributes, "reasoning");
    caps.reasoning_effort = flag(attributes, "reasoning_effort");
    caps.streaming = flag(attributes, "streaming");
    caps.json_mode = flag(attributes, "json_mode");
    caps.system_role = flag(attributes, "system_role");
    caps.developer_role = flag(attributes, "developer_role");
    // Reasoning with adjustable effort gives Full and reasoning alone gives Basic; an effort flag
    // without reasoning still gives None.
    caps.thinking = !caps.reasoning         ? ThinkingMode::None
                    : caps.reasoning_effort ? ThinkingMode::Full
                                            : ThinkingMode::Basic;
    take_prices(model, attributes, priced);
    model.max_images = unsigned_at(&attributes, "max_images");
    model.deprecated = flag(attributes, "deprecated");
    model.deprecated_message = text_at(&attributes, "deprecated_message");
  } else {
    caps.tools = flag(attributes, "has_tools");
    caps.vision = flag(attributes, "has_vision");
    caps.thinking = flag(attributes, "has_thinking") ? ThinkingMode::Basic : ThinkingMode::None;
    // The attributes from the local server carry neither of these two, so they are set outright
    // instead of being read as false.
    caps.streaming = true;
    caps.system_role = true;
    model.pricing = ModelPricing::free();
    model.pricing_source = PricingSource::Free;
    priced = true;
  }

  // Uses the fetched id, not the prefixed one in `model.id`; the same id is passed on so that a
  // display name that merely repeats it can be recognised.
  if (const auto* entry = registry_entry(fetched.id))
    apply_registry(model, *entry, fetched.id);

  // Comes after the registry so that the override has the last word: each value it holds replaces
  // the one found so far, and each optional it leaves empty keeps it.
  if (const ModelOverride* found = registry::get_override(model.id)) {
    registry::apply_override_capabilities(caps, *found);
    if (found->display_name)
      model.display_name = *found->display_name;
    if (found->description)
      model.description = *found->description;
    if (found->pricing) {
      model.pricing = *found->pricing;
      model.pricing_source = found->pricing_source;
      priced = true;
    }
    // An override can only withdraw chat: a model that the provider's answer ruled out stays ruled
    // out.
    model.is_chat = model.is_chat && found->is_chat;
    if (found->max_context_length)
      model.max_context_length = found->max_context_length;
    if (found->max_output_tokens)
      model.max_output_tokens = found->max_output_tokens;
    if (found->max_images)
      model.max_images = found->max_images;
  }
  // Runs after the override because that may have set both the prices and the display name this
  // step looks at.
  set_unset_prices(model, priced, !provider.api_key_db_field);
  return model;
}

// The provider's merged list followed by its catalog models that the list lacks (by full id or by last segment).
std::vector<ModelInfo> assemble(const ProviderDef& provider, std::vector<commands::FetchedModel> fetched) {
  auto models = commands::merge_models(provider, std::move(fetched));
  std::set<std::string, std::less<>> ids;
  std::set<std::string, std::less<>> bare_ids;
  for (const auto& model : models) {
    // Two sets are needed because a provider may list a model under a longer path than the
    // catalog: with "p/vendor/model-x" in the list, the catalog's "p/model-x" matches by its last
    // segment and is not added a second time.
    ids.insert(model.id);
    bare_ids.insert(std::string(last_segment(model.id)));
  }
  // The slash belongs to the prefix: without it, provider "open" would also take the catalog
  // entries of a provider called "openmore".
  const std::string prefix = provider.id + "/";
  for (const auto& [key, found] : registry::load_overrides()) {
    if (!key.starts_with(prefix) || ids.count(key) != 0 || bare_ids.count(last_segment(key)) != 0)
      continue;
    models.push_back(commands::model_from_override(provider, key, found));
  }
  return models;
}

// Turns a failed fetch into an empty list, so that assemble still offers the catalog models. The
// reason reaches only the debug log; the caller cannot tell a failure from a provider with no
// models.
std::vector<commands::FetchedModel> fetch_or_nothing(const ProviderDef& provider, const std::optional<std::string>& key,
                                                     const CancellationToken& token) {
  auto fetched = commands::fetch_models(provider, key, token);
  if (!fetched) {
    logger::debug(kTarget, "[Models] Model list of {} unavailable: {}", provider.id, fetched.error().message);
    return {};
  }
  return std::move(*fetched);
}

} // namespace

namespace registry {

void apply_override_capabilities(ModelCapabilities& capabilities, const ModelOverride& model_override) {
  if (model_override.thinking)
    capabilities.thinking = *model_override.thinking;
  if (model_override.thinking_levels)
    capabilities.supported_thinking_levels = *model_override.thinking_levels;
  // Override flags come in two kinds: a plain bool is copied always, false included, while an
  // optional is copied only when set. An empty optional therefore keeps the capability, and one
  // holding false switches it off.
  each_flag(capabilities, model_override, [](std::string_view, bool& target, const auto& value) {
    // Decided at compile time, because dereferencing a plain bool in the other branch would not
    // compile.
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, bool>)
      target = value;
    else if (value)
      target = *value;
  });
}

} // namespace registry

namespace commands {

// The order of the tests matters: the Gemini kind is recognised first, then a missing key field
// means the local server, and what remains is treated as OpenAI-compatible.
Result<std::vector<FetchedModel>> fetch_models(const ProviderDef& provider, const std::optional<std::string>& key,
                                               const CancellationToken& token) {
  http::Client client;
  if (provider.kind == ProviderKind::Gemini)
    return fetch_gemini(client, key, token);
  if (!provider.api_key_db_field)
    return fetch_local(client, token);
  // A missing key is not refused here but sent as an empty bearer value; get_models and
  // get_models_for_provider return before this point when no key is stored.
  return fetch_openai(client, provider, key.value_or(""), token);
}

// Gives exactly one model per fetched entry, in the same order; duplicates are not removed here.
std::vector<ModelInfo> merge_models(const ProviderDef& provider, std::vector<FetchedModel> fetched) {
  std::vector<ModelInfo> models;
  models.reserve(fetched.size());
  for (auto& entry : fetched)
    models.push_back(merge_one(provider, std::move(entry)));
  return models;
}

// Builds a model from the catalog alone, for one the provider did not list. `key` must be the full
// id, since it becomes the model's id unchanged and its last segment serves for the registry
// lookup and the fallback name.
ModelInfo model_from_override(const ProviderDef& provider, std::string_view key, const ModelOverride& model_override) {
  const std::string_view bare_id = last_segment(key);
  ModelInfo model;
  model.id = std::string(key);
  model.provider = provider.id;
  model.display_name = model_override.display_name.value_or(std::string(bare_id));
  model.description = model_override.description.value_or("");
  model.max_context_length = model_override.max_context_length;
  model.max_output_tokens = model_override.max_output_tokens;
  model.max_images = model_override.max_images;
  model.is_chat = model_override.is_chat;
  if (const auto* entry = global_registry::get_model_info(bare_id))
    apply_registry(model, *entry, bare_id);
  // Must follow the registry step, whose or-ed flags could otherwise switch back on what the
  // override turns off.
  registry::apply_override_capabilities(model.capabilities, model_override);
  if (model_override.pricing) {
    model.pricing = *model_override.pricing;
    model.pricing_source = model_override.pricing_source;
  } else {
    // Nothing has priced the model yet and no free provider is claimed, so the display name alone
    // chooses between free and estimated prices.
    set_unset_prices(model, false, false);
  }
  return model;
}

std::vector<ModelInfo> get_static_only_models(const ProviderDef& provider) {
  std::vector<ModelInfo> models;
  const std::string prefix = provider.id + "/";
  for (const auto& [key, found] : registry::load_overrides())
    if (key.starts_with(prefix))
      models.push_back(model_from_override(provider, key, found));
  return models;
}

Result<std::vector<ModelInfo>> get_models(const user_settings::AppData& app, std::string_view provider_id,
                                          const CancellationToken& token) {
  const ProviderDef* provider = get_provider(provider_id);
  if (provider == nullptr)
    return fail("Unknown provider: {}", provider_id);
  std::optional<std::string> key;
  if (provider->api_key_db_field) {
    auto stored = user_settings::credentials::get_provider_key(app, provider->id);
    // A key that cannot be read is an error, whereas an absent or empty one is not: that case
    // returns the catalog models and leaves the cache as it was.
    if (!stored)
      return fail("Failed to get API key: {}", stored.error().message);
    if (!*stored || (*stored)->empty())
      return get_static_only_models(*provider);
    key = std::move(*stored);
  }
  auto models = assemble(*provider, fetch_or_nothing(*provider, key, token));
  // The list is copied into the cache because it is still returned afterwards. After a failed
  // fetch it holds only catalog models, and those then replace the provider's earlier cached
  // entries.
  cache_models(provider->id, models);
  return models;
}

// Unlike get_models, it cannot report an error: an unreadable key is handled like a missing one,
// so one provider's trouble does not cost get_all_models the lists of the others. It does not
// write to the cache either.
std::vector<ModelInfo> get_models_for_provider(const user_settings::AppData& app, const ProviderDef& provider,
                                               const CancellationToken& token) {
  std::optional<std::string> key;
  if (provider.api_key_db_field) {
    auto stored = user_settings::credentials::get_provider_key(app, provider.id);
    if (!stored || !*stored || (*stored)->empty())
      return get_static_only_models(provider);
    key = std::move(*stored);
  }
  return assemble(provider, fetch_or_nothing(provider, key, token));
}

std::vector<ModelInfo> get_all_models(const user_settings::AppData& app, const CancellationToken& token) {
  return get_all_models(app, provider_list(), token);
}

std::vector<ModelInfo> get_all_models(const user_settings::AppData& app, const std::vector<ProviderDef>& providers,
                                      const CancellationToken& token) {
  // One task per provider, each under a child of the caller's token; every slot is written by its own task only.
  std::vector<std::vector<ModelInfo>> lists(providers.size());
  std::vector<TaskHandle> tasks;
  tasks.reserve(providers.size());
  for (std::size_t i = 0; i < providers.size(); ++i) {
    // The task refers to this function's locals and to the caller's arguments, so each task must
    // have ended before the function returns, and `lists` must keep its size while they run.
    tasks.push_back(Runtime::global().spawn(
        [&app, &providers, &lists, i](const CancellationToken& task_token) {
          lists[i] = get_models_for_provider(app, providers[i], task_token);
        },
        SpawnOptions{.token = token.child()}));
  }
  // The waiting comes before the cancellation check: leaving the function at the check with tasks
  // still running would leave them writing into a destroyed `lists`.
  for (const auto& task : tasks)
    task.wait();
  token.check();
  std::vector<ModelInfo> models;
  // Joined in the order of `providers`, whichever task finished first, so the result does not
  // depend on timing.
  for (auto& list : lists)
    std::move(list.begin(), list.end(), std::back_inserter(models));
  return models;
}

} // namespace commands
} // namespace morvane::providers
