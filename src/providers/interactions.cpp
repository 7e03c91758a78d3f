#include "providers/interactions.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "logging/log.hpp"
#include "providers/endpoints.hpp"
#include "providers/wire.hpp"
#include "json/read.hpp"

namespace morvane::commands::interactions {

using nlohmann::json;
namespace wire = providers::wire;

namespace {

constexpr std::string_view kTarget = "morvane::commands::interactions";

bool is_success(int status) {
  return status >= 200 && status <= 299;
}

Result<InteractionResponse> interaction_request(const user_settings::AppData& app, http::Client& client,
                                                std::string method, std::string path, std::string_view operation,
                                                const CancellationToken& token) {
  auto key = MORVANE_TRY(api_keys::get_gemini_api_key(app));
  http::Request request{.method = std::move(method),
                        .url = providers::gemini_origin() + path,
                        .headers = {{std::string(kApiRevisionHeader), std::string(kApiRevision)},
                                    {std::string(providers::kGeminiKeyHeader), std::move(key)}}};
  auto response = client.send(std::move(request), token);
  if (!response)
    return fail_text(wire::without_url(response.error().message));
  return read_interaction_response(*response, operation);
}

// --- proxy -------------------------------------------------------------------------------------------------------

// Every element of `parts`, when it is an array, must be an object with a "type" member.
bool typed_parts(const json& body, std::string_view member) {
  auto found = body.find(member);
  if (found == body.end() || !found->is_array())
    return true;
  return std::all_of(found->begin(), found->end(),
                     [](const json& part) { return part.is_object() && part.contains("type"); });
}

Result<void> validate(const ProxyRequest& request) {
  if (!request.body || !request.body->is_object() || request.url.find("/interactions") == std::string::npos)
    return {};
  if (!typed_parts(*request.body, "tools"))
    return fail_text("Validation Error: Interaction API tools must have a 'type' field. Check your payload builder.");
  if (!typed_parts(*request.body, "input"))
    return fail_text("Validation Error: Interaction API input parts must have a 'type' field.");
  return {};
}

// The interface may only reach the Gemini API through this command: the stored key must never travel anywhere else,
// nor in the clear to another machine.
Result<void> check_destination(const std::string& url) {
  const std::string gemini = providers::gemini_origin();
  const std::string allowed = wire::origin_of(gemini);
  if (allowed.empty() || (!allowed.starts_with("https://") && !wire::is_loopback_origin(allowed)))
    return fail("Refused: the Gemini address {} is neither https nor a loopback address", gemini);
  if (wire::origin_of(url) != allowed)
    return fail("Refused: proxied requests may only go to the Gemini API at {}", allowed);
  return {};
}

json error_message(const std::string& text) {
  return json{{"error", text}};
}

// A header value made of tabs and visible ASCII characters, else the empty text.
std::string header_value(const std::string& value) {
  const bool plain =
      std::all_of(value.begin(), value.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
  return plain ? value : std::string();
}

// Decodes body chunks as UTF-8: a character cut at the end of a chunk is held back for the next one, any other
// invalid sequence becomes U+FFFD.
class Utf8Chunks {
public:
  std::string decode(std::string_view chunk) {
    std::string bytes = std::exchange(pending_, std::string()) + std::string(chunk);
    const std::size_t whole = bytes.size() - utf8_cut_tail(bytes);
    pending_ = bytes.substr(whole);
    return utf8_lossy(std::string_view(bytes).substr(0, whole));
  }

  // What is still held back when the body ends: a character that never completed.
  std::string finish() {
    return std::exchange(pending_, std::string()).empty() ? std::string() : std::string(kReplacement);
  }

private:
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string pending_;
};

struct ProxyTask {
  std::shared_ptr<http::Client> client;
  std::shared_ptr<providers::AbortHandles> requests;
  api_keys::EmitEvent emit;
  SendText send;
  ProxyRequest request;
  std::string key;
};

void run_proxy_stream(ProxyTask& task, const CancellationToken& token) {
  auto& request = task.request;
  const std::string method = ascii_uppercase(request.method);
  if (method != "GET" && method != "POST") {
    task.send(error_message(fmt::format("Unsupported method: {}", request.method)).dump());
    return;
  }
  http::Request outgoing{.method = method, .url = request.url};
  outgoing.headers.push_back({std::string(kApiRevisionHeader), std::string(kApiRevision)});
  for (const auto& [name, value] : request.headers)
    if (ascii_lowercase(name) != providers::kGeminiKeyHeader)
      outgoing.headers.push_back({name, value});
  if (!task.key.empty())
    outgoing.headers.push_back({std::string(providers::kGeminiKeyHeader), task.key});
  if (request.body) {
    outgoing.headers.push_back({"Content-Type", "application/json"});
    outgoing.body = request.body->dump();
  }

  http::Stream stream = task.client->stream(std::move(outgoing), token);
  http::StreamEvent first = stream.receive();
  if (auto* end = std::get_if<http::End>(&first)) {
    task.send(error_message(end->failure ? end->failure->message : "no response").dump());
    return;
  }
  const auto& head = std::get<http::Head>(first);
  json headers = json::object();
  for (const auto& header : head.headers)
    headers[ascii_lowercase(header.name)] = header_value(header.value);
  if (task.emit)
    task.emit(kProxyHeadersEvent, headers);

  if (!is_success(head.status)) {
    auto body = stream.read_body();
    task.send(
        error_message(fmt::format("HTTP {}: {}", head.status, body ? *body : "Could not read error body")).dump());
    return;
  }
  Utf8Chunks decoder;
  for (;;) {
    http::StreamEvent event = stream.receive();
    if (auto* chunk = std::get_if<http::BodyChunk>(&event)) {
      std::string text = decoder.decode(chunk->bytes);
      if (!text.empty() && !task.send(text))
        break;
      continue;
    }
    if (auto* end = std::get_if<http::End>(&event)) {
      if (std::string rest = decoder.finish(); !rest.empty())
        task.send(rest);
      if (end->failure)
        task.send(error_message(fmt::format("Stream error: {}", end->failure->message)).dump());
    }
    break;
  }
  // Only our own entry: a newer request under the same id must stay abortable.
  task.requests->remove(request.message_id, token);
}

} // namespace

Result<InteractionResponse> read_interaction_response(const http::Response& response, std::string_view operation) {
  if (!is_success(response.status))
    return fail("Failed to {} ({}): {}", operation, response.status, response.body);
  auto parsed = morvane::json::read_text<InteractionResponse>(response.body);
  if (!parsed)
    return fail("Failed to parse interaction response: {}", parsed.error().message);
  return parsed;
}

Result<InteractionResponse> cancel_interaction(const user_settings::AppData& app, http::Client& client,
                                               std::string_view interaction_id, const CancellationToken& token) {
  return interaction_request(app, client, "POST",
                             fmt::format("/v1beta/interactions/{}/cancel", wire::percent_encode(interaction_id)),
                             "cancel interaction", token);
}

Result<InteractionResponse> get_interaction_status(const user_settings::AppData& app, http::Client& client,
                                                   std::string_view interaction_id, const CancellationToken& token) {
  return interaction_request(app, client, "GET",
                             fmt::format("/v1beta/interactions/{}", wire::percent_encode(interaction_id)),
                             "get interaction status", token);
}

Result<void> proxy_request(const user_settings::AppData& app, const providers::AppClient& client,
                           const api_keys::EmitEvent& emit, const SendText& send, ProxyRequest request) {
  if (auto valid = validate(request); !valid)
    return valid;
  if (auto allowed = check_destination(request.url); !allowed)
    return allowed;
  std::string key;
  if (auto stored = api_keys::get_provider_api_key(app, "gemini"); stored && *stored)
    key = std::move(**stored);

  const std::string message_id = request.message_id;
  auto task = std::make_shared<ProxyTask>(ProxyTask{client.http ? client.http : http::shared_client(), client.requests,
                                                    emit, send, std::move(request), std::move(key)});
  // The handle is registered before the task starts, so the task's own removal at its end always finds it.
  CancellationToken token;
  if (client.requests->insert(message_id, token))
    logger::debug(kTarget, "[Proxy] Replaced and aborted old request for message_id: {}", message_id);
  TaskHandle handle = Runtime::global().spawn([task](const CancellationToken& own) { run_proxy_stream(*task, own); },
                                              SpawnOptions{.token = token});
  handle.wait();
  return {};
}

namespace {

// Sets the stop flag of `message_id` and cancels its run and proxied request and its chat's tool calls; `gate` gets
// the run's gate. Whether there was a run or a request.
bool stop_message(const providers::AppClient& client, providers::AbortHandles& tool_calls,
                  const std::string& message_id, std::shared_ptr<EventGate>& gate) {
  client.abort_flags->set(message_id);
  // The run knows its chat; a proxied request may not.
  std::optional<std::string> chat = client.runs->chat_of(message_id);
  if (!chat)
    chat = client.requests->chat_of(message_id);
  const bool run_aborted = client.runs->abort(message_id, &gate);
  const bool request_aborted = client.requests->abort(message_id);
  if (chat)
    tool_calls.abort_chat(*chat);
  return run_aborted || request_aborted;
}

// Sends the end of a stopped message: through its run's gate once the run has wound down (`limit` at most), so that
// nothing the run sends comes after it.
void send_stopped(const std::shared_ptr<EventGate>& gate, std::chrono::milliseconds limit,
                  const SendAborted& send_aborted, const std::string& message_id) {
  const auto send = [&] {
    if (send_aborted)
      send_aborted(message_id);
  };
  if (gate)
    gate->end_when_finished(limit, EventGate::Ending::finished, send);
  else
    send();
}

} // namespace

void abort_request(const providers::AppClient& client, providers::AbortHandles& tool_calls,
                   const SendAborted& send_aborted, const std::string& message_id) {
  std::shared_ptr<EventGate> gate;
  if (stop_message(client, tool_calls, message_id, gate)) {
    send_stopped(gate, EventGate::kWindDown, send_aborted, message_id);
    logger::debug(kTarget, "[Proxy] Explicitly aborted request for message_id: {}", message_id);
  }
}

std::size_t abort_all_runs(const providers::AppClient& client, providers::AbortHandles& tool_calls,
                           const SendAborted& send_aborted, std::chrono::milliseconds limit) {
  // All are stopped before any is waited for: they wind down together, within the one limit.
  std::vector<std::pair<std::string, std::shared_ptr<EventGate>>> stopped;
  for (const auto& message_id : client.runs->ids()) {
    std::shared_ptr<EventGate> gate;
    if (stop_message(client, tool_calls, message_id, gate))
      stopped.emplace_back(message_id, std::move(gate));
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (const auto& [message_id, gate] : stopped) {
    const auto left =
        std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                 std::chrono::milliseconds(0));
    send_stopped(gate, left, send_aborted, message_id);
  }
  return stopped.size();
}

} // namespace morvane::commands::interactions
