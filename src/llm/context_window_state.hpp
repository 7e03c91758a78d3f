#pragma once

// A chat's context-window figures as the interface shows them: one row per chat in `context_window_state`, written
// whole by running agents, read back as a JSON object with camelCase keys, and recomputed from the stored messages
// when no agent runs.
//
// State object keys: summaryPreview, activeTurnCount, totalUnCachedTokens, totalTokens, calibratedTotalTokens,
// calibrationRatio, triggerReason, evictedTurnCount, modelName, safetyNetThreshold, hardLimitThreshold, payloadCap,
// systemPromptTokenCount, toolsSchemaTokenCount. The reader includes a key only when its column is not NULL.
//
// Each operation comes in two forms: on a connection the caller holds (`direct`), and on one taken from the
// process pool.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "llm/sliding_window.hpp"
#include "storage/sqlite.hpp"

namespace morvane::commands::agent::context_window {

// Writes the chat's row from the window's figures; with `zero_live_counts` the four live counts (turns, uncached,
// total, calibrated) are stored as 0 and everything else as it is. A ratio that is absent or not finite is stored
// as NULL. Failures leave the previous row and are not reported as errors (the figures are a display, never a reason
// to stop a run); the answer says whether the row was written, so a caller that skips unchanged figures writes them
// again after a failed write.
bool persist_cw_state(std::string_view chat_id, const WindowStats& stats, bool zero_live_counts);

// The chat's stored state object; none when the chat has no row or it cannot be read.
std::optional<nlohmann::json> get_cw_state_from_db(std::string_view chat_id);

// The state recomputed from the chat's stored messages (the whole conversation path, the latest checkpoint on it,
// the stored ratio and model) with the thresholds of the model's context length; or {"error": ...} when the
// database cannot be reached or the path cannot be read. Writes nothing.
nlohmann::json compute_cw_state_for_chat(std::string_view chat_id, std::string_view model,
                                         std::optional<std::uint64_t> max_context_tokens);

// The commands: the stored state or JSON null; the recomputed state (error objects included), which the
// recalculation also stores as the chat's row, so the figures shown from the row are the recounted ones. Neither
// fails.
Result<nlohmann::json> get_cw_state(std::string chat_id);
Result<nlohmann::json> recalculate_cw_state(std::string chat_id, std::optional<std::string> model,
                                            std::optional<std::uint64_t> max_context_tokens);

namespace direct {
bool persist_cw_state(::morvane::database::Connection& connection, std::string_view chat_id, const WindowStats& stats,
                      bool zero_live_counts);
std::optional<nlohmann::json> get_cw_state_from_db(::morvane::database::Connection& connection,
                                                   std::string_view chat_id);
nlohmann::json compute_cw_state_for_chat(::morvane::database::Connection& connection, std::string_view chat_id,
                                         std::string_view model, std::optional<std::uint64_t> max_context_tokens);
nlohmann::json recalculate_cw_state(::morvane::database::Connection& connection, std::string_view chat_id,
                                    std::string_view model, std::optional<std::uint64_t> max_context_tokens);
} // namespace direct

// --- Small pieces shared with the summarizer. ---

// One live checkpoint row of a chat: columns id, parentId, data, content.
struct SummaryRow {
  std::string id;
  std::optional<std::string> parent_id;
  std::string data;
  std::optional<std::string> content;
};

// Reads the current row of a query whose first columns are id, parentId, data and content (the live checkpoints of
// storage's run rows); a NULL id or data, or a column that is not text, fails with the database's column error.
Result<SummaryRow> read_summary_row(const ::morvane::database::Statement& row);

// The part's "text" when the part is an object and that member a string; none otherwise.
std::optional<std::string> part_text(const nlohmann::json& part);

// `parsed` (the result of a non-throwing parse) unless the parse failed, then `fallback`.
nlohmann::json take_json_value(nlohmann::json parsed, nlohmann::json fallback);

} // namespace morvane::commands::agent::context_window
