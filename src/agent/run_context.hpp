#pragma once

// What one agent run works with: the application-wide objects it shares with everyone else (RunServices), what set-up
// decided for the whole run (RunPlan, never changed after) and its own state across iterations (RunState). The loop,
// the tool execution, the seeding and the end of the run all take these three.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/provider_request.hpp"
#include "agent/request_diagnostics.hpp"
#include "agent/response_stream.hpp"
#include "agent/retries.hpp"
#include "agent/run_params.hpp"
#include "agent/run_window.hpp"
#include "core/cancellation.hpp"
#include "llm/agent_event.hpp"
#include "providers/app_client.hpp"
#include "settings/settings_dir.hpp"
#include "shell/app_handle.hpp"
#include "storage/answer_steps.hpp"
#include "tools/agent_tool_executor.hpp"
#include "tools/tool_state.hpp"

namespace morvane::http {
class Client;
}
namespace morvane::commands::live_tier {
class LiveTierState;
}
namespace morvane::commands::pending_queue {
class PendingMessageQueue;
}

namespace morvane::commands::agent::orchestrator {

// Makes the run's window for its model, the run's key and the model's context length (none: defaults).
using WindowFactory = std::function<std::unique_ptr<RunWindow>(const std::string& model, const std::string& api_key,
                                                               std::optional<std::uint64_t> max_context)>;

struct RunServices {
  shell::AppHandle app;
  // The window that asked for the run receives its agent events; app-wide events (task updates, the queue count)
  // go to every window.
  response_handler::EventEmitter emitter;
  response_handler::EventEmitter app_emitter;
  std::shared_ptr<providers::AppClient> app_client;
  std::shared_ptr<tool_executor::ToolState> tool_state;
  std::shared_ptr<live_tier::LiveTierState> live_tier;
  // May be null: no queued messages then.
  std::shared_ptr<pending_queue::PendingMessageQueue> pending;
  std::shared_ptr<tool_executor::AgentToolExecutor> tools;
  std::shared_ptr<RetryClock> clock;
  std::shared_ptr<http::Client> http;
  StreamTimeouts timeouts;
  user_settings::AppData data;
  WindowFactory make_window;
  // The period of the streaming-update snapshots.
  std::chrono::milliseconds ticker_period{250};
};

// The services of the running application: its state objects, its settings folder, the real clock.
RunServices app_services(const shell::AppHandle& app, const std::string& window_label,
                         std::shared_ptr<providers::AppClient> app_client,
                         std::shared_ptr<tool_executor::ToolState> tool_state,
                         std::shared_ptr<live_tier::LiveTierState> live_tier);

// What the streaming-update ticker shows; written by the loop while an answer streams.
struct LiveStreamState {
  std::mutex mutex;
  std::string text;
  std::string thought_text;
  std::uint32_t thought_turn = 0;
  std::string pipeline_status;
  std::string prior_text;
};

// How far the stored answer has come: the window's cursor over the parts it handed out, and the recorder that saves
// them (made at the run's first save).
struct StoredAnswer {
  context_window::PartsCursor cursor;
  bool cursor_placed = false;
  std::optional<::morvane::database::AnswerRecorder> recorder;
};

// The run's mode: "regular" (chat without tools of its own), "plan", "autopilot", or another agent mode.
enum class RunMode : std::uint8_t { regular, plan, autopilot, agent };

inline RunMode run_mode(std::string_view mode) {
  if (mode == "regular")
    return RunMode::regular;
  if (mode == "plan")
    return RunMode::plan;
  return mode == "autopilot" ? RunMode::autopilot : RunMode::agent;
}

// What set-up decides for the whole run from one reading of the settings; every later stage reads it, none changes
// it.
struct RunPlan {
  // The effective parameters: the request's own, filled from the settings, with the run's system prompt and tools
  // (the attachments already taken into the input).
  AgentWorkflowParams params;
  RunMode mode = RunMode::regular;
  RequestKey api_key;
  RequestKey request_key;
  ProviderDialect dialect;
  sse_utils::BillingInfo billing;
  std::optional<workspace_settings::OpenAIResponsesSettings> responses_settings;
};

// The loop limit a run starts with.
inline constexpr std::uint32_t kDefaultLoopLimit = 100000;

struct RunState {
  std::string chat_id;
  std::string message_id;
  CancellationToken token;

  std::shared_ptr<SharedWindow> window;
  providers::AbortFlag abort_flag;

  std::uint32_t iteration = 0;
  std::uint32_t loop_limit = kDefaultLoopLimit;
  std::uint32_t warned_limit = 0;
  bool finished = false;
  bool history_seeded = false;
  bool user_turn_added = false;
  std::uint64_t user_turn_mark = 0;
  // The user's input as it enters the window (plan notice and attachments applied).
  std::string user_input;
  std::optional<std::string> previous_interaction_id;
  std::optional<std::string> request_previous_id;
  std::chrono::steady_clock::time_point iteration_start;

  // The executor of the run's workspace, chosen at the run's first tool call and kept for the run.
  std::shared_ptr<workspace_executor::WorkspaceChoice> workspace;

  RetryState retry;
  RunTotals totals;
  // How the latest usable answer ended: the model refused, or the provider cut it at the output token limit.
  bool answer_refused = false;
  bool answer_cut = false;
  // Reasoning details an answer came with, by the id of its first tool call: sent back with that assistant turn.
  std::map<std::string, nlohmann::json> reasoning_details;
  StoredAnswer stored;
  std::shared_ptr<LiveStreamState> live = std::make_shared<LiveStreamState>();
  std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
};

} // namespace morvane::commands::agent::orchestrator
