#pragma once

// The context compression pass of the agent loop: when the run's window asks for it, the oldest turns are
// summarised (the batched summarizer), the summary is stored as a checkpoint of the chat's tree, the interface is
// told through agent events, and the chat's context-window state is stored. Up to 10 passes, for as long as the
// window keeps asking.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "llm/sliding_window.hpp"
#include "llm/stream_state.hpp"
#include "llm/summarizer_records.hpp"
#include "llm/summarizer_request.hpp"
#include "llm/summarizer_support.hpp"
#include "storage/sqlite.hpp"

namespace morvane::commands::agent::orchestrator {

inline constexpr std::uint32_t kMaxCompressionPasses = 10;

// The records of the loop's latest model request, reported again (with the merged chunks) in the diagnostics event
// of each pass. Empty before the first request.
struct LatestRequest {
  nlohmann::json request_payload;
  std::map<std::string, std::string> response_headers;
  // The request's timing record; "usage", "model" and "chunk_count" of the merged chunks are added when it is an
  // object.
  nlohmann::json timing;
  // The request's chunks, merged only when a pass reports them; null before the first request.
  std::shared_ptr<const RawChunkList> raw_chunks;
};

struct CompressionOptions {
  // The user's task as the loop knows it, for the merge prompt.
  std::optional<std::string> current_task;
  // The run's previous interaction id: the checkpoint's parent when the chat holds no earlier answer.
  std::optional<std::string> fallback_parent_id;
  LatestRequest latest_request;
  // 1 for the first model request of this assistant message.
  std::uint32_t current_loop = 1;
  // The task goes into the merge prompt only when this is on and the loop is past its second request.
  bool include_task = true;
  // Off: events and the stored window state only, no rows in the tree.
  bool persist = true;
};

// Runs the compression passes on the run's window. `window_lock` guards `window`; it is taken twice per pass (the
// question, then the work with everything stored and sent after it) and held across the summarizer's requests.
// The session carries the run's ids, emitter, abort flag, HTTP client and task token; `stored_key` reads the
// summarizer provider's key. Answers true when at least one pass took turns out of the window. Throws Cancelled
// when the run's task is cancelled (the window keeps its turns).
bool run_context_compression(const CompressionOptions& options, std::mutex& window_lock,
                             context_window::SlidingWindow& window, const context_window::SummarizerSession& session,
                             const context_window::StoredKey& stored_key);

// --- The pieces of a pass, for the loop's own diagnostics and for tests. ---

// The counts of one summarization as the stored summary message and the diagnostics steps show them.
struct SummarizationFigures {
  std::uint32_t turn = 0;
  std::string trigger_reason; // empty when none
  std::uint64_t evicted_turn_count = 0;
  std::uint64_t evicted_tokens = 0;
  std::uint64_t summary_tokens_added = 0;
  std::uint64_t tokens_before = 0;
  std::uint64_t tokens_after = 0;
  std::uint64_t batch_count = 0;
  std::uint64_t dropped_batch_count = 0;
  std::uint64_t failed_batch_count = 0;
  context_window::SummarizerUsage summarizer_usage;
  std::string summary_preview;
  std::string full_summary;
  std::string model_name;
};

// One diagnostics step of type "summarization" per debug record, in order: step (the record's batch index),
// requestPayload, responseHeaders, rawChunks, timing {totalMs, cost}, the two amounts, and summarizationData.
std::vector<nlohmann::json> summarization_diagnostics(const std::vector<context_window::SummarizerDebugInfo>& records,
                                                      const SummarizationFigures& figures);

// The first `count` characters (not bytes) of a UTF-8 text.
std::string first_characters(std::string_view text, std::size_t count);

} // namespace morvane::commands::agent::orchestrator
