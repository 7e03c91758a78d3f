// Chat-completions streams: "data: " lines of "chat.completion.chunk" objects, comment lines that may carry billing
// notices, and "data: [DONE]" at the end.

#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "llm/chat_chunk.hpp"
#include "llm/json_access.hpp"
#include "llm/stream_events.hpp"
#include "llm/stream_parser.hpp"
#include "logging/log.hpp"
#include "json/parse.hpp"

namespace morvane::commands::agent::stream_parser {

namespace {

using nlohmann::json;
using namespace detail;

constexpr std::string_view kLogTarget = "app_lib::commands::agent::stream_parser";
constexpr std::string_view kThinkOpen = "<think>";
constexpr std::string_view kThinkClose = "</think>";

void record(const StreamState& state, json chunk) {
  if (state.raw_chunks)
    state.raw_chunks->push(std::move(chunk));
}

// A billing notice is recorded as a note and reported at once as a diagnostics step of its own.
void report_billing(const StreamContext& context, StreamState& state, const char* type, const json& value) {
  record(state, json{{"object", "provider.comment"}, {"type", type}, {type, value}});
  context.emitter.emit(response_handler::AgentEvent{response_handler::agent_event::Diagnostics{
      .message_id = context.message_id,
      // The loop counts turns from 1; a turn of 0 never reaches here but must not wrap.
      .step = context.turn > 0 ? context.turn - 1 : 0,
      .request_payload = nullptr,
      .response_headers = {},
      .raw_chunks = {},
      .timing = json{{type, value}},
      .context_window_summary = std::nullopt,
  }});
}

void append_thinking(const StreamContext& context, StreamState& state, std::string_view piece) {
  state.thinking += piece;
  emit_thought(context, piece);
}

void append_text(const StreamContext& context, StreamState& state, std::string_view piece) {
  state.text += piece;
  emit_text(context, piece);
}

void remove_all(std::string& text, std::string_view what) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at))
    text.erase(at, what.size());
}

// Models that wrap their reasoning in <think>...</think> inside the answer text: the section may open and close in
// different chunks, so whether we are inside one is carried in the state.
void route_content(const StreamContext& context, StreamState& state, std::string_view piece) {
  std::string without_open; // copied only when an opening tag is taken out
  if (piece.find(kThinkOpen) != std::string_view::npos) {
    state.in_think = true;
    without_open.assign(piece);
    remove_all(without_open, kThinkOpen);
    piece = without_open;
  }
  if (const auto close = piece.find(kThinkClose); close != std::string_view::npos) {
    state.in_think = false;
    // Exactly one closing tag splits the piece; with more the piece goes on whole, tags and all.
    if (piece.find(kThinkClose, close + kThinkClose.size()) == std::string_view::npos) {
      const std::string_view before = piece.substr(0, close);
      const std::string_view after = piece.substr(close + kThinkClose.size());
      if (!before.empty())
        append_thinking(context, state, before);
      if (!after.empty())
        append_text(context, state, after);
      return;
    }
  }
  if (piece.empty())
    return;
  if (state.in_think)
    append_thinking(context, state, piece);
  else
    append_text(context, state, piece);
}

void merge_tool_call(StreamState& state, const json& element) {
  const auto key = static_cast<std::uint32_t>(non_negative(member(element, "index")).value_or(0));
  ToolCallEntry& entry = state.tool_calls[key];
  if (const std::string* id = string_member(element, "id"))
    entry.id = *id;
  const json* function = member(element, "function");
  if (!function || !function->is_object())
    return;
  if (const std::string* name = string_member(*function, "name"))
    entry.name = *name;
  if (const std::string* arguments = string_member(*function, "arguments"))
    entry.arguments += *arguments;
}

// Reasoning details arrive in pieces that share an index: the texts of one index are joined, its other members
// taken from the latest piece that has them.
void merge_reasoning_details(StreamState& state, const json& pieces) {
  if (!state.reasoning_details.is_array())
    state.reasoning_details = json::array();
  for (const json& piece : pieces) {
    if (!piece.is_object())
      continue;
    const json* index = member(piece, "index");
    json* entry = nullptr;
    for (json& kept : state.reasoning_details)
      if (index && kept.value("index", json()) == *index)
        entry = &kept;
    if (!entry) {
      state.reasoning_details.push_back(piece);
      continue;
    }
    for (const auto& [key, value] : piece.items()) {
      const bool joined = key == "text" || key == "summary" || key == "data";
      if (joined && value.is_string() && (*entry)[key].is_string())
        (*entry)[key] = (*entry)[key].get<std::string>() + value.get<std::string>();
      else if (!value.is_null())
        (*entry)[key] = value;
    }
  }
}

void note_finish_reason(StreamState& state, std::string_view reason) {
  if (reason == "length")
    state.cut_at_token_limit = true;
}

void read_delta(const StreamContext& context, StreamState& state, const json& chunk) {
  const json* choices = member(chunk, "choices");
  if (!choices || !choices->is_array() || choices->empty())
    return;
  if (const std::string* reason = string_member(choices->front(), "finish_reason"))
    note_finish_reason(state, *reason);
  const json* delta = member(choices->front(), "delta");
  if (!delta)
    return;
  // A refusal is the answer the model gives in place of one: shown and kept as the answer's text.
  if (const std::string* refusal = string_member(*delta, "refusal"); refusal && !refusal->empty()) {
    mark_first_content(context, state);
    state.refusal = true;
    append_text(context, state, *refusal);
  }
  if (const json* details = member(*delta, "reasoning_details"); details && details->is_array())
    merge_reasoning_details(state, *details);
  for (const char* key : {"reasoning_content", "thinking", "reasoning"}) {
    if (const std::string* piece = string_member(*delta, key); piece && !piece->empty()) {
      mark_first_content(context, state);
      append_thinking(context, state, *piece);
    }
  }
  if (const std::string* content = string_member(*delta, "content"); content && !content->empty()) {
    mark_first_content(context, state);
    route_content(context, state, *content);
  }
  if (const json* calls = member(*delta, "tool_calls"); calls && calls->is_array()) {
    mark_first_content(context, state);
    for (const json& element : *calls)
      merge_tool_call(state, element);
  }
}

// The same reading as read_delta's and the id's, for a chunk read from its text.
void read_chunk(const StreamContext& context, StreamState& state, const ChatChunk& chunk) {
  if (!state.response_id && chunk.id)
    state.response_id = std::string(*chunk.id);
  if (chunk.finish_reason)
    note_finish_reason(state, *chunk.finish_reason);
  if (!chunk.has_delta)
    return;
  for (const auto& piece : chunk.reasoning) {
    if (piece && !piece->empty()) {
      mark_first_content(context, state);
      append_thinking(context, state, *piece);
    }
  }
  if (chunk.content && !chunk.content->empty()) {
    mark_first_content(context, state);
    route_content(context, state, *chunk.content);
  }
  if (chunk.has_tool_calls) {
    mark_first_content(context, state);
    for (const ToolCallPiece& piece : chunk.tool_calls) {
      ToolCallEntry& entry = state.tool_calls[static_cast<std::uint32_t>(piece.index)];
      if (piece.id)
        entry.id = *piece.id;
      if (piece.name)
        entry.name = *piece.name;
      if (piece.arguments)
        entry.arguments += *piece.arguments;
    }
  }
}

void read_usage(const StreamContext& context, StreamState& state, const json& usage) {
  std::uint32_t prompt = 0, completion = 0, total = 0;
  std::optional<std::uint64_t> cached, reasoning;
  if (usage.is_object()) {
    prompt = low_32(non_negative(member(usage, "prompt_tokens"))).value_or(0);
    completion = low_32(non_negative(member(usage, "completion_tokens"))).value_or(0);
    total = low_32(non_negative(member(usage, "total_tokens"))).value_or(0);
    const json* prompt_details = member(usage, "prompt_tokens_details");
    const json* completion_details = member(usage, "completion_tokens_details");
    cached = usage_counter(prompt_details ? non_negative(member(*prompt_details, "cached_tokens")) : std::nullopt,
                           usage, "cached_tokens");
    reasoning =
        usage_counter(completion_details ? non_negative(member(*completion_details, "reasoning_tokens")) : std::nullopt,
                      usage, "reasoning_tokens");
  }
  state.last_prompt_tokens = prompt;
  emit_usage(context, state, prompt, completion, total, low_32(reasoning), low_32(cached));
}

} // namespace

Result<bool> UnifiedStreamParser::parse_line(std::string_view line, const StreamContext& context,
                                             bool is_chat_completions, StreamState& state,
                                             const sse_utils::BillingInfo& billing) {
  if (line.empty() || !is_chat_completions)
    return false;

  if (line.front() == ':') {
    auto notice = sse_utils::parse_billing_comment(line, billing);
    if (notice.energy)
      report_billing(context, state, "energy", *notice.energy);
    else if (notice.cost)
      report_billing(context, state, "cost", *notice.cost);
    return true;
  }

  if (!line.starts_with("data: "))
    return false;
  if (line == "data: [DONE]")
    return true;
  // Past the chunks a request keeps whole, an ordinary chunk is read from its text instead of its tree: this runs
  // for every chunk of an answer.
  if (!state.raw_chunks || !state.raw_chunks->keeps_next()) {
    if (!state.chunk_frame)
      state.chunk_frame = std::make_shared<ChatChunkFrame>();
    if (auto read = state.chunk_frame->read(line.substr(6))) {
      read_chunk(context, state, *read);
      if (state.raw_chunks)
        state.raw_chunks->push_read(*read);
      return false;
    }
  }
  auto parsed = morvane::json::parse(line.substr(6));
  if (!parsed)
    return false;
  json& chunk = *parsed;

  if (const json* error = member(chunk, "error")) {
    const std::string* code = string_member(*error, "code");
    const std::string* message = string_member(*error, "message");
    const std::string* type = string_member(*error, "type");
    std::string text = fmt::format("Server error in SSE stream [{}]: {}", code ? *code : "unknown",
                                   message ? *message : "Unknown error");
    logger::error(kLogTarget, "[StreamParser] SSE error chunk received: code={}, type={}, message={}",
                  code ? *code : "unknown", type ? *type : "error", message ? *message : "Unknown error");
    record(state, std::move(chunk));
    return fail_text(std::move(text));
  }

  if (auto cost = sse_utils::inference_cost_from_chunk(chunk, billing)) {
    report_billing(context, state, "cost", *cost);
    return true;
  }

  // The chunk is recorded after it has been read, so that it moves into the list instead of being copied.
  if (!state.response_id) {
    if (const std::string* id = string_member(chunk, "id"))
      state.response_id = *id;
  }
  if (!chunk.is_object()) {
    record(state, std::move(chunk));
    return false;
  }
  read_delta(context, state, chunk);
  if (const json* usage = member(chunk, "usage"))
    read_usage(context, state, *usage);
  record(state, std::move(chunk));
  return false;
}

} // namespace morvane::commands::agent::stream_parser
