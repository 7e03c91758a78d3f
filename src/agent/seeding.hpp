#pragma once

// Loading a chat's stored conversation into a new run's window: the path from the chat's current leaf (a
// sub-agent on chat completions also gets its parent's conversation first), cut at the latest checkpoint, each
// message turned into user, assistant and tool turns, the tool steps rebuilt from the message's stored parts.
//
// Tool calls that a stored message asked for and that never got a result are answered with a placeholder result,
// never executed: a call left behind by an aborted or failed run may run commands, delete files or push, and
// nobody asked for it again.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/run_context.hpp"
#include "storage/chat_records.hpp"

namespace morvane::commands::agent::orchestrator {

// The tool result given to a call that was never executed.
inline constexpr std::string_view kInterruptedToolResult =
    "[Tool execution interrupted \xE2\x80\x94 the agentic loop was aborted or errored before this tool call could be "
    "executed. Please retry if needed.]";

// The checkpoint the replay cuts at, if any.
struct ReplayCheckpoint {
  std::optional<std::string> parent_id;
  std::uint64_t evicted_turns = 0;
};

// Replays one stored message into `window`. `skip_id` is the run's own user message (added by the loop itself).
// Answers whether the message was replayed (false: skipped, no progress counted). The reasoning details stored with
// a tool call go into `reasoning_details` by the call's id, when given.
bool replay_message(RunWindow& window, const database::Message& message, const std::optional<std::string>& skip_id,
                    const ReplayCheckpoint& checkpoint,
                    std::map<std::string, nlohmann::json>* reasoning_details = nullptr);

// The first iteration's load (sets run.history_seeded when it finished). Publishes and stores the window's
// figures afterwards.
void seed_conversation(RunServices& services, const RunPlan& plan, const RunHandles& handles, RunState& run);

} // namespace morvane::commands::agent::orchestrator
