#pragma once

// What one agent run works with: the application-wide objects it shares with everyone else (RunServices), what set-up
// decided for the whole run (RunPlan) and made for it (RunHandles), neither changed after, and its own state across
// iterations (RunState). The loop, the tool execution, the seeding and the end of the run take these; a stage that
// takes RunState by reference changes it.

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

// How far the stored answer has come: the window's cursor over the parts it handed out (placed after the user's
// turn when the loop adds it), and the recorder that saves them (made at the run's first save).
struct StoredAnswer {
  context_window::PartsCursor cursor;
  std::optional<::morvane::database::AnswerRecorder> recorder;
  // The answer was stored as the user stopped it ("aborted"); nothing of the run is stored after it.
  bool stopped = false;
  // The full disk refused the answer's last save: the recorder went to the kept answers, which store it; the run
  // stores nothing more itself.
  bool kept = false;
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

// What set-up made for the run once its plan and input were known; every later stage takes it `const` and none
// replaces any of it. The shared objects guard their own state, so a stage that holds them `const` still works
// through them: the window and the live stream state change as the run goes on, the handles to them do not.
struct RunHandles {
  std::string chat_id;
  std::string message_id;
  CancellationToken token;
  // The run's window, made once the system prompt and tools are known.
  std::shared_ptr<SharedWindow> window;
  // Raised by Stop to end the provider's stream.
  providers::AbortFlag abort_flag;
  std::shared_ptr<LiveStreamState> live = std::make_shared<LiveStreamState>();
  // Raised however the run leaves: the streaming-update ticker ends.
  std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
  // The user's input as it enters the window (plan notice and attachments applied).
  std::string user_input;
  // The executor of the run's workspace, chosen at its first use (the run's first tool call) and kept for the run.
  std::shared_ptr<workspace_executor::WorkspaceChoice> workspace;
};

// The loop limit a run starts with.
inline constexpr std::uint32_t kDefaultLoopLimit = 100000;

// How many iterations the run may take, raised by the extensions the user grants.
struct LoopLimit {
  std::uint32_t loops = kDefaultLoopLimit;
  // The limit the user was last warned of (0: none yet): a raised limit is warned of again.
  std::uint32_t warned = 0;
};

// The ids of the provider's answers that a provider keeping the conversation continues from.
struct PreviousIds {
  // The latest usable answer's id (at first the one the request names): what the next attempt starts from, what the run
  // reports at its end.
  std::optional<std::string> interaction;
  // What the current attempt's request sends: the latest id, left out or replaced by a real one where the provider
  // needs that.
  std::optional<std::string> for_request;
};

// What the iterations change; a stage that takes it by reference may change any of it.
struct RunState {
  std::uint32_t iteration = 0;
  LoopLimit limit;
  bool finished = false;
  // The first iteration's two steps done once, so that its retries do not repeat them: the stored conversation
  // loaded into the window (tried again while it cannot be read), and the user's turn added after it.
  bool history_seeded = false;
  bool user_turn_added = false;
  PreviousIds previous;
  RetryState retry;
  RunTotals totals;
  // How the latest usable answer ended: the model refused, or the provider cut it at the output token limit.
  ::morvane::database::AnswerEnd answer_end;
  // Reasoning details an answer came with, by the id of its first tool call: sent back with that assistant turn.
  std::map<std::string, nlohmann::json> reasoning_details;
  StoredAnswer stored;
  // The failure that ends the run, reported once what the run had shown is stored and the answer marked failed.
  std::optional<std::string> failure;
};

} // namespace morvane::commands::agent::orchestrator
