#pragma once

// The state of one provider request while its answer streams. The agent loop owns it, creates it fresh for each
// attempt and reads it when the stream ends; the stream parsers and the Interactions handler update it line by
// line and keep nothing of their own.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm/agent_event.hpp"
#include "llm/sse_utils.hpp"
#include "llm/tool_call.hpp"

namespace morvane::commands::agent {

// A tool call being assembled from its pieces. `item_id` is the Responses output item's own id, kept until the
// finished item replaces the entry.
struct ToolCallEntry {
  std::string id;
  std::string name;
  std::string arguments;
  std::optional<std::string> item_id;

  friend bool operator==(const ToolCallEntry&, const ToolCallEntry&) = default;
};

// The chunks of one request as kept for its diagnostics, shared by the parsers, the loop and the request guard.
// Every chunk is merged as it arrives (sse_utils::ChunkMerger); the chunks themselves are kept only when asked for,
// by a dialect whose diagnostics report them as received, and otherwise only the first few, for the report of an
// empty answer. Each member takes the lock for one step only.
class RawChunkList {
public:
  // Chunks kept when not every one is.
  static constexpr std::size_t kFirstKept = 10;

  explicit RawChunkList(bool keep_every_chunk = true) : keep_every_chunk_(keep_every_chunk) {}

  void push(nlohmann::json chunk);
  // A chunk read from its text, merged and counted but never kept: only when keeps_next() said no.
  void push_read(const stream_parser::ChatChunk& chunk);
  // Whether the next chunk pushed is kept whole, so that its reader must build its tree.
  bool keeps_next() const;
  // The chunks kept, in arrival order: every one, or the first kFirstKept.
  std::vector<nlohmann::json> snapshot() const;
  // Every chunk pushed, kept or not.
  std::size_t size() const;
  sse_utils::MergedChunks merged() const;

private:
  mutable std::mutex mutex_;
  bool keep_every_chunk_;
  std::vector<nlohmann::json> chunks_;
  std::size_t pushed_ = 0;
  sse_utils::ChunkMerger merger_;
};

struct StreamState {
  // The whole answer and reasoning text so far.
  std::string text;
  std::string thinking;
  // Whole milliseconds from the request start to the first streamed content; set once.
  std::optional<std::uint64_t> first_token_ms;
  // The completion, response or interaction id; the Responses and Interactions dialects chain the next request to it.
  std::optional<std::string> response_id;
  // Chat completions and Responses: tool calls by index (the Responses output index).
  std::map<std::uint32_t, ToolCallEntry> tool_calls;
  // Interactions: function-call steps started and not yet stopped, by step index. An entry whose stop never
  // arrives is never reported.
  std::map<std::uint64_t, ToolCallEntry> pending_function_calls;
  // Interactions: finished calls in completion order.
  std::vector<ToolCall> function_calls;
  // Chat completions: the answer text is inside a <think> section, across chunk boundaries.
  bool in_think = false;
  // Chat completions: `prompt_tokens` of the last usage member seen.
  std::optional<std::uint32_t> last_prompt_tokens;
  // The answer's text is the model's refusal (chat completions' `delta.refusal`, a Responses refusal part).
  bool refusal = false;
  // The provider stopped the answer at the request's output token limit.
  bool cut_at_token_limit = false;
  // The last usage the answer reported, as the usage event showed it: the output count without the reasoning.
  std::optional<response_handler::agent_event::Usage> usage;
  // Chat completions: `delta.reasoning_details` merged by their index, for providers that want them back with the
  // tool calls they came with.
  nlohmann::json reasoning_details;
  // Null: nothing is recorded.
  std::shared_ptr<RawChunkList> raw_chunks;
  // Chat completions: the last chunk read from its text, which frames the next; made at the first.
  std::shared_ptr<stream_parser::ChatChunkFrame> chunk_frame;
};

// What stays the same for every line of one request.
struct StreamContext {
  response_handler::EventEmitter emitter;
  // The assistant message being streamed; every event carries it.
  std::string message_id;
  // The loop's iteration, shown in the first-content status.
  std::uint32_t turn = 0;
  std::chrono::steady_clock::time_point request_start;
};

} // namespace morvane::commands::agent
