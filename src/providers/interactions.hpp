#pragma once

// Requests to the Gemini API's Interactions resource outside any chat run (status, cancel, the interface's proxied
// requests) and the abort of whatever runs for one assistant message.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "http/client.hpp"
#include "providers/api_keys.hpp"
#include "providers/app_client.hpp"
#include "providers/interaction_records.hpp"
#include "providers/proxy_request.hpp"
#include "settings/settings_dir.hpp"

namespace morvane::commands::interactions {

// The Interactions API revision every request names.
inline constexpr std::string_view kApiRevisionHeader = "Api-Revision";
inline constexpr std::string_view kApiRevision = "2026-05-20";
// Emitted once per proxied response, before its body: {lower-cased header name: value}.
inline constexpr std::string_view kProxyHeadersEvent = "proxy-headers";

// Sends one text to the interface's channel; false when the channel no longer takes messages.
using SendText = std::function<bool(const std::string& text)>;

// A provider answer as an InteractionResponse: a 2xx body that parses ("Failed to parse interaction response: {}"
// otherwise), any other status "Failed to {operation} ({status}): {body}".
Result<InteractionResponse> read_interaction_response(const http::Response& response, std::string_view operation);

// Commands cancel_interaction and get_interaction_status: POST .../interactions/{id}/cancel and GET
// .../interactions/{id} on the Gemini origin, the key in its header. "API Key not found" (nothing sent), the
// transport failure without the URL, or the reading failures above.
Result<InteractionResponse> cancel_interaction(const user_settings::AppData& app, http::Client& client,
                                               std::string_view interaction_id,
                                               const CancellationToken& token = never_cancelled());
Result<InteractionResponse> get_interaction_status(const user_settings::AppData& app, http::Client& client,
                                                   std::string_view interaction_id,
                                                   const CancellationToken& token = never_cancelled());

// Command proxy_request: checks an Interactions body's "tools" and "input" parts, refuses any URL outside the Gemini
// origin in effect (and that origin itself when it is plain http on a non-loopback host), then streams the answer
// on `send` as texts (an incomplete UTF-8 character waits for the next chunk; failures as {"error": text}), after a
// kProxyHeadersEvent. The request is registered in `client.requests` under its message id, so an abort or a later
// request for the same id stops it. Answers when the request has ended; fails only before anything is sent.
Result<void> proxy_request(const user_settings::AppData& app, const providers::AppClient& client,
                           const api_keys::EmitEvent& emit, const SendText& send, ProxyRequest request);

// Sends the "aborted" agent event of a message (the agent events are written above this folder).
using SendAborted = std::function<void(const std::string& message_id)>;

// Command abort_request: sets the stop flag of `message_id`, aborts the agent run and the proxied request
// registered under it and the running tool calls of that run's chat only (other chats' tool calls go on; tool calls
// are left alone when no chat is known for the id), then sends its "aborted" agent event through `send_aborted`
// when there was a run or a request. A run is first left to wind down (EventGate::kWindDown at most), and its
// "aborted" goes through its gate: nothing the run sends comes after it.
void abort_request(const providers::AppClient& client, providers::AbortHandles& tool_calls,
                   const SendAborted& send_aborted, const std::string& message_id);

// Stops every agent run as abort_request stops one (what each had shown is stored, its answer "aborted", its
// running commands ended), all at once, then waits for them to wind down, `limit` at most for all of them together,
// and sends each one's "aborted" through its gate. The program's end: an answer left to the process's end would lose
// all it had streamed since its last stored step. Answers how many runs there were.
std::size_t abort_all_runs(const providers::AppClient& client, providers::AbortHandles& tool_calls,
                           const SendAborted& send_aborted, std::chrono::milliseconds limit);

} // namespace morvane::commands::interactions
