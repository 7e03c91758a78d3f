/*
 * Supports the summarizer's requests from start to finish: it picks the provider, endpoint, model
 * and key, builds the chat payload, and reads the streamed reply one line at a time. The choice
 * made from the config falls back to the catalog's default provider when the wanted one cannot be
 * used. Stream lines add to a summary, a usage record, a chunk list and an error slot that the
 * caller owns, so nothing is remembered between calls here. Small emitters report status and
 * progress to the application.
 */
#include "llm/summarizer_support.hpp"

#include <cctype>
#include <utility>

#include "core/text.hpp"
#include "llm/agent_event.hpp"
#include "llm/json_access.hpp"
#include "logging/log.hpp"
#include "providers/catalog.hpp"
#include "providers/endpoints.hpp"
#include "settings/credentials.hpp"
#include "settings/settings_dir.hpp"
#include "json/parse.hpp"

namespace morvane::commands::agent::context_window {

namespace {

using nlohmann::json;

// Drops every slash at the end so that a path can be appended without doubling it: "host/v1//"
// becomes "host/v1". Text made only of slashes becomes empty.
std::string without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/')
    text.remove_suffix(1);
  return std::string(text);
}

// Provider JSON counts: non-negative integers, kept to their low 32 bits; anything else is 0.
std::uint32_t count_member(const json& object, std::string_view key) {
  // The cast wraps instead of clamping: 4294967297 is stored as 1.
  auto value = detail::non_negative(detail::member(object, key));
  return value ? static_cast<std::uint32_t>(*value) : 0;
}

// Keeps "not reported" apart from a reported 0, which count_member cannot do. process_sse_line
// relies on this to decide whether to look for the cached count in a second place.
std::optional<std::uint32_t> optional_count(const json* value) {
  auto number = detail::non_negative(value);
  if (!number)
    return std::nullopt;
  return static_cast<std::uint32_t>(*number);
}

// The record's amount when it is a number; `otherwise` when it is not.
double amount_or(const json& record, std::string_view key, double otherwise) {
  const json* value = detail::member(record, key);
  return value && value->is_number() ? value->get<double>() : otherwise;
}

// Wraps a billing value in an object that can sit among the parsed chunks, such as {"object":
// "provider.comment", "type": "cost", "cost": ...}; the "object" member tells it apart from a
// model chunk.
json billing_note(std::string_view type, std::string_view key, json value) {
  json note = json::object();
  note["object"] = "provider.comment";
  note["type"] = type;
  note[std::string(key)] = std::move(value);
  return note;
}

} // namespace

StoredKey stored_key_reader(const user_settings::AppData& app) {
  // The application data is captured by value, so the returned reader holds no reference to the
  // caller's argument.
  return [app](const providers::ProviderDef& provider) -> std::string {
    if (!provider.api_key_db_field)
      return {};
    auto key = user_settings::credentials::get_provider_key(app, provider.id);
    // Both layers are checked: a lookup without a result and a result without a key each give the
    // empty string.
    if (!key || !*key)
      return {};
    return **key;
  };
}

// A configured base URL wins and is expected to hold its own version segment, since only
// "/chat/completions" is added. A provider with neither a base URL nor a key field is taken as a
// local server, where "/v1" is added too: "host:1234/" gives "host:1234/v1/chat/completions".
std::string summarizer_endpoint(const providers::ProviderDef& provider,
                                const std::optional<std::string>& local_server_url) {
  if (auto base = providers::base_url(provider))
    return without_trailing_slashes(*base) + "/chat/completions";
  if (provider.api_key_db_field) {
    logger::error(kSummarizerLogTarget,
                  "[SlidingWindow] Provider '{}' has no base_url in YAML. Summarization will fail.", provider.id);
    return "/chat/completions";
  }
  const std::string base = local_server_url ? *local_server_url : providers::ollama_origin();
  return without_trailing_slashes(base) + "/v1/chat/completions";
}

// Order of choice: the provider named for summarization, then the run's own provider if it is
// OpenAI-compatible, then the default fallback. The winner is checked again by id, because a
// configured id may be unknown or of another kind.
SummarizerProvider resolve_summarizer_provider(const SummarizationConfig& config, const StoredKey& stored_key) {
  auto key_of = [&](const providers::ProviderDef& provider) {
    return stored_key ? stored_key(provider) : std::string();
  };

  // Gives the log lines and the returned provider id some text when the catalog has no default
  // fallback.
  std::string fallback_id = "__unknown__";
  std::string fallback_model;
  if (const providers::ProviderDef* fallback = providers::get_default_fallback_provider()) {
    fallback_id = fallback->id;
    fallback_model = fallback->default_model.value_or("");
  } else {
    logger::warn(kSummarizerLogTarget, "[SlidingWindow] No fallback provider found in YAML. Summarization may fail.");
  }

  std::string candidate_id;
  std::string candidate_model;
  const providers::ProviderDef* run_provider =
      config.run_provider ? providers::get_provider(*config.run_provider) : nullptr;
  if (config.summarization_provider) {
    candidate_id = *config.summarization_provider;
    candidate_model = config.summarization_model.value_or("");
  } else if (run_provider && run_provider->kind == providers::ProviderKind::OpenaiCompat) {
    candidate_id = run_provider->id;
    candidate_model = config.run_model;
  } else {
    candidate_id = fallback_id;
    candidate_model = fallback_model;
  }
  // "provider/vendor/name" is sent as "vendor/name".
  if (auto slash = candidate_model.find('/'); slash != std::string::npos)
    candidate_model.erase(0, slash + 1);

  const providers::ProviderDef* candidate = providers::get_provider(candidate_id);
  if (candidate && candidate->kind == providers::ProviderKind::OpenaiCompat)
    return {summarizer_endpoint(*candidate, config.local_server_url), candidate_model, key_of(*candidate),
            candidate_id};

  if (!candidate)
    logger::warn(kSummarizerLogTarget, "[SlidingWindow] Unknown summarization provider '{}'. Falling back to '{}'.",
                 candidate_id, fallback_id);
  else
    logger::warn(kSummarizerLogTarget, "[SlidingWindow] Provider '{}' is not OpenAI-compatible. Falling back to '{}'.",
                 candidate_id, fallback_id);
  const providers::ProviderDef* fallback = providers::get_provider(fallback_id);
  if (!fallback) {
    logger::error(kSummarizerLogTarget,
                  "[SlidingWindow] No fallback provider with base_url found. Summarization will fail.");
    // There is no error result to return, so an empty endpoint and key stand for the failure.
    return {"", fallback_model, "", fallback_id};
  }
  return {summarizer_endpoint(*fallback, config.local_server_url), fallback_model, key_of(*fallback), fallback_id};
}

json build_summarizer_payload(std::string_view model, std::string_view system_text, std::string_view user_text) {
  json payload = json::object();
  payload["model"] = model;
  payload["messages"] =
      json::array({json{{"role", "system"}, {"content", system_text}}, json{{"role", "user"}, {"content", user_text}}});
  payload["max_tokens"] = 4096;
  payload["temperature"] = 0.3;
  // process_sse_line reads the answer as event-stream lines, so the reply has to be streamed.
  payload["stream"] = true;
  return payload;
}

// Takes one line and adds to the caller's outputs. Pass the same outputs for all lines of one
// attempt and fresh ones for a retry: text is appended and stream_error is never cleared here, so
// leftovers of a failed attempt would end up in the next.
void process_sse_line(std::string_view line, std::string& summary_text, SummarizerUsage& usage,
                      std::vector<json>& raw_chunks, std::optional<std::string>& stream_error,
                      const sse_utils::BillingInfo& billing) {
  const std::string_view trimmed = trim_ascii_space(line);
  if (trimmed.empty())
    return;

  // A leading colon marks a comment in an event stream; here it may carry energy or cost notes.
  if (trimmed.front() == ':') {
    sse_utils::BillingNotice notice = sse_utils::parse_billing_comment(trimmed, billing);
    if (notice.energy)
      raw_chunks.push_back(billing_note("energy", "energy", std::move(*notice.energy)));
    if (notice.cost) {
      // An amount missing from the note keeps its earlier value. Both amounts are read before the
      // note is moved into raw_chunks.
      usage.request_cost_usd = amount_or(*notice.cost, "request_cost_usd", usage.request_cost_usd);
      usage.cache_savings_usd = amount_or(*notice.cost, "cache_savings_usd", usage.cache_savings_usd);
      raw_chunks.push_back(billing_note("cost", "cost", std::move(*notice.cost)));
    }
    return;
  }

  if (!trimmed.starts_with("data: "))
    return;
  const std::string_view rest = trim_ascii_space(trimmed.substr(6));
  if (rest == "[DONE]")
    return;
  auto parsed = morvane::json::parse(rest);
  // A line that does not parse is skipped: it is neither recorded nor treated as a stream error.
  if (!parsed)
    return;
  json chunk = std::move(*parsed);

  if (const json* error = detail::member(chunk, "error"); error && !error->is_null()) {
    const std::string* code = detail::string_member(*error, "code");
    const std::string* message = detail::string_member(*error, "message");
    // A code of "busy" with the message "try later" gives "busy: try later". The text is built
    // before the chunk is moved away, because both pointers refer into it.
    stream_error = (code ? *code : std::string("unknown")) + ": " + (message ? *message : std::string("Unknown error"));
    raw_chunks.push_back(std::move(chunk));
    return;
  }

  // Only the first choice adds text. A chunk with an empty choices array still goes on to the
  // usage step below.
  if (const json* choices = detail::member(chunk, "choices"); choices && choices->is_array() && !choices->empty()) {
    if (const json* delta = detail::member(choices->front(), "delta"))
      if (const std::string* content = detail::string_member(*delta, "content"))
        summary_text += *content;
  }

  if (const json* reported = detail::member(chunk, "usage")) {
    // Counts replace the earlier ones instead of adding up: reports of 10 and then 25 leave 25.
    usage.prompt_tokens = count_member(*reported, "prompt_tokens");
    usage.completion_tokens = count_member(*reported, "completion_tokens");
    usage.total_tokens = count_member(*reported, "total_tokens");
    const json* details = detail::member(*reported, "prompt_tokens_details");
    const json* cached = details ? detail::member(*details, "cached_tokens") : nullptr;
    usage.cached_tokens = optional_count(cached);
    // The top-level count is used only when the nested one is absent, so a nested 0 stands.
    if (!usage.cached_tokens)
      usage.cached_tokens = optional_count(detail::member(*reported, "cached_tokens"));
    if (auto cost = sse_utils::cost_from_usage(*reported, billing))
      usage.request_cost_usd = amount_or(*cost, "request_cost_usd", 0.0);
  }
  // Runs after the usage cost, so it wins when one chunk holds both.
  if (auto cost = sse_utils::inference_cost_from_chunk(chunk, billing))
    usage.request_cost_usd = amount_or(*cost, "request_cost_usd", 0.0);

  // Moved last, since the steps above read from the chunk.
  raw_chunks.push_back(std::move(chunk));
}

// An unknown provider id gives default billing info, not an error.
sse_utils::BillingInfo summarizer_billing(std::string_view provider_id) {
  if (const providers::ProviderDef* provider = providers::get_provider(provider_id))
    return {provider->id, provider->energy_billing};
  return {};
}

// Names are lower-cased, so "X-Id" and "x-id" share one entry and the later value replaces the
// earlier.
std::map<std::string, std::string> response_header_map(const http::Headers& headers) {
  std::map<std::string, std::string> map;
  for (const auto& header : headers) {
    std::string name = ascii_lowercase(header.name);
    bool visible = true;
    // A single byte other than tab or 0x20 to 0x7e, as in any UTF-8 accented letter, empties the
    // whole value; the name stays in the map.
    for (unsigned char c : header.value)
      visible = visible && (c == '\t' || (c >= 0x20 && c <= 0x7e));
    map[std::move(name)] = visible ? header.value : std::string();
  }
  return map;
}

void emit_summarizer_status(const response_handler::EventEmitter& emitter, std::string_view message_id,
                            std::string_view message) {
  if (!emitter)
    return;
  emitter.emit(response_handler::agent_event::Status{std::string(message_id), std::string(message)});
}

// Sends one event per call with the numbers as given, so spacing the events out is up to the
// caller.
void emit_summarization_progress(const response_handler::EventEmitter& emitter, std::string_view message_id,
                                 std::string_view chat_id, std::string_view phase, std::uint64_t batch_index,
                                 std::uint64_t batch_count, std::uint64_t chars_received, std::uint64_t elapsed_ms) {
  if (!emitter)
    return;
  emitter.emit(response_handler::agent_event::SummarizationProgress{std::string(message_id), std::string(chat_id),
                                                                    std::string(phase), batch_index, batch_count,
                                                                    chars_received, elapsed_ms});
}

} // namespace morvane::commands::agent::context_window
