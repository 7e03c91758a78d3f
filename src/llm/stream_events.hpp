#pragma once

// The events the parsers and the Interactions handler send while an answer streams. Private to this folder.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "llm/agent_event.hpp"
#include "llm/stream_parser.hpp"
#include "llm/stream_state.hpp"

namespace morvane::commands::agent::detail {

// Whole milliseconds since `start`, rounded down.
inline std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count() < 0
             ? 0
             : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

inline void emit_status(const StreamContext& context, std::string message) {
  context.emitter.emit(response_handler::AgentEvent{
      response_handler::agent_event::Status{.message_id = context.message_id, .message = std::move(message)}});
}

inline void emit_text(const StreamContext& context, std::string_view piece) {
  context.emitter.emit_piece(response_handler::PieceKind::text, context.message_id, piece);
}

inline void emit_thought(const StreamContext& context, std::string_view piece) {
  context.emitter.emit_piece(response_handler::PieceKind::thought, context.message_id, piece);
}

// The first streamed content of an OpenAI-style request: the latency is taken once and announced with the turn.
inline void mark_first_content(const StreamContext& context, StreamState& state) {
  if (state.first_token_ms)
    return;
  state.first_token_ms = elapsed_ms(context.request_start);
  emit_status(context, fmt::format("Turn {}... Streaming active", context.turn));
}

// Prompt, completion and total counts as the providers report them, shown and kept in the state; the completion
// count the interface shows leaves out the reasoning tokens (see stream_parser::answer_tokens).
inline void emit_usage(const StreamContext& context, StreamState& state, std::uint32_t prompt, std::uint32_t completion,
                       std::uint32_t total, std::optional<std::uint32_t> reasoning,
                       std::optional<std::uint32_t> cached) {
  response_handler::agent_event::Usage usage{
      .message_id = context.message_id,
      .prompt_tokens = prompt,
      .candidates_tokens = stream_parser::answer_tokens(prompt, completion, total, reasoning),
      .total_tokens = total,
      .thought_tokens = reasoning,
      .cached_tokens = cached,
  };
  state.usage = usage;
  context.emitter.emit(response_handler::AgentEvent{std::move(usage)});
}

inline std::optional<std::uint32_t> low_32(std::optional<std::uint64_t> count) {
  if (!count)
    return std::nullopt;
  return static_cast<std::uint32_t>(*count);
}

} // namespace morvane::commands::agent::detail
