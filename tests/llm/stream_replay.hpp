#pragma once

// Replays a recorded stream the way the agent loop reads one: bytes cut into lines at line feeds, each line trimmed
// and empty ones skipped, the end marker of the OpenAI-style dialects, and each line handed to the parser of the
// dialect (for Interactions: signature removal, slimming into the raw chunks, reading as SseEvent, the handler).

#include <optional>
#include <string>
#include <string_view>

#include "llm/sse_utils.hpp"
#include "llm/stream_state.hpp"

namespace morvane::llm_test {

enum class Dialect { chat, responses, interactions };

struct ReplayOutcome {
  commands::agent::StreamState state;
  // The stream error that ended the reading.
  std::optional<std::string> error;
  // "data: [DONE]" arrived.
  bool done = false;
  std::size_t lines = 0;
};

// `chunk_size` cuts the bytes as a network would deliver them (0: all at once).
ReplayOutcome replay(Dialect dialect, std::string_view bytes, const commands::agent::StreamContext& context,
                     const commands::agent::sse_utils::BillingInfo& billing = {}, std::size_t chunk_size = 0);

} // namespace morvane::llm_test
