#include "agent/run_commands.hpp"

#include "agent/completion.hpp"
#include "agent/loop.hpp"
#include "agent/sliding_run_window.hpp"
#include "http/client.hpp"
#include "logging/log.hpp"
#include "providers/app_client.hpp"
#include "storage/answer_steps.hpp"
#include "storage/run_rows.hpp"
#include "system/live_tier.hpp"
#include "tasks/pending_queue.hpp"
#include "tools/execute_tool.hpp"

namespace morvane::commands::agent {

namespace orchestrator {

RunServices app_services(const shell::AppHandle& app, const std::string& window_label,
                         std::shared_ptr<providers::AppClient> app_client,
                         std::shared_ptr<tool_executor::ToolState> tool_state,
                         std::shared_ptr<live_tier::LiveTierState> live_tier) {
  RunServices services;
  services.app = app;
  services.emitter = response_handler::EventEmitter(app, window_label);
  services.app_emitter = response_handler::EventEmitter(app);
  services.http = app_client && app_client->http ? app_client->http : http::shared_client();
  services.app_client = std::move(app_client);
  services.tool_state = std::move(tool_state);
  services.live_tier = std::move(live_tier);
  services.pending = app.try_state<pending_queue::PendingMessageQueue>();
  services.tools = app.try_state<tool_executor::AgentToolExecutor>();
  // Without an executor of the application's own, calls run through the tool table's rows.
  if (!services.tools)
    services.tools = std::make_shared<tool_executor::TableToolExecutor>(tool_executor::tool_table());
  services.clock = real_retry_clock();
  services.data = user_settings::AppData{app.data_folder()};
  services.make_window = [](const std::string& model, const std::string& api_key,
                            std::optional<std::uint64_t> max_context) -> std::unique_ptr<RunWindow> {
    return std::make_unique<SlidingRunWindow>(
        context_window::SlidingWindow::new_for_model(model, api_key, max_context));
  };
  return services;
}

} // namespace orchestrator

namespace {

constexpr std::string_view kTarget = "app_lib::commands::agent";

} // namespace

void run_workflow_scoped(orchestrator::RunServices& services, AgentWorkflowParams params,
                         const CancellationToken& token) {
  const std::string message_id = params.message_id;
  auto result = orchestrator::run_agent_loop(services, std::move(params), token);
  if (!result) {
    const std::string& error = result.error().message;
    logger::error(kTarget, "[AgentWorkflow] Task failed: {}", error);
    const std::string failure = "Workflow failed: " + error;
    // A failure the loop reported itself is stored with the loop's text already. An answer the full disk held back
    // is kept to be stored whole: it is not marked failed under it.
    if (!::morvane::database::KeptAnswers::global().holds(message_id))
      (void)::morvane::database::run_rows::mark_failed(message_id, failure);
    services.emitter.emit(response_handler::agent_event::Error{message_id, failure});
    services.emitter.toast("\xE2\x9D\x8C " + failure, "error");
  }
  if (services.app_client)
    services.app_client->runs->remove(message_id, token);
}

TaskHandle start_workflow_task(orchestrator::RunServices services, AgentWorkflowParams params) {
  // The handle is entered before the task can run, so a run that ends at once still finds (and removes) its own
  // entry, and an older run of the same message is cancelled by the insertion.
  CancellationToken token;
  const std::string chat_id = params.chat_id;
  // Every event of the run passes its gate, which its end closes; an abort sends "aborted" through it.
  auto gate = std::make_shared<EventGate>(token);
  services.emitter = services.emitter.gated(gate);
  std::optional<providers::RunningChats::Place> place;
  if (services.app_client) {
    services.app_client->runs->insert(params.message_id, token, chat_id, gate);
    place = services.app_client->running_chats->enter(chat_id, gate);
  }
  // The chat takes queued messages from before the task runs, so one typed as the run starts is not refused.
  // Messages an earlier process left for the chat are this run's to take: every page shows them under its answer.
  if (services.pending && services.pending->open(chat_id))
    pending_queue::emit_queue_state(services.app_emitter, *services.pending, chat_id);
  return Runtime::global().spawn_dedicated(
      [services = std::move(services), params = std::move(params), gate,
       place](const CancellationToken& run_token) mutable {
        // However the task leaves (its end, a failure, a cancellation), it leaves the record of running chats (a run
        // cancelled without an end sent counted as going until then), an abort waiting for it goes on, and the
        // messages still queued go back to the person: a later run never takes them unseen.
        struct Finish {
          std::shared_ptr<EventGate> gate;
          const orchestrator::RunServices& services;
          std::string chat_id;
          std::optional<providers::RunningChats::Place> place;
          ~Finish() {
            if (place)
              services.app_client->running_chats->leave(*place);
            if (services.pending) {
              auto back = services.pending->close(chat_id);
              pending_queue::emit_queue_state(services.app_emitter, *services.pending, chat_id, back);
              services.pending->forget(back);
            }
            gate->finish();
          }
        } finish{gate, services, params.chat_id, place};
        run_workflow_scoped(services, std::move(params), run_token);
      },
      SpawnOptions{token, chat_id, "agent-run"});
}

Result<void> run_agent_workflow(orchestrator::RunServices services, AgentWorkflowParams params) {
  std::optional<providers::ChatHold> hold;
  // A run of the same answer is replaced by this one (its registry entry cancels the earlier), not refused.
  const bool replacing = services.app_client && services.app_client->runs->contains(params.message_id);
  if (auto held = replacing ? Result<void>{} : workflow_launcher::hold_chat(services, params.chat_id, hold); !held) {
    // The exchange is stored already: its answer says why no run came, and then every page hears the end a run's
    // failure sends. A page that read the tree while the answer was still "processing" has joined it as a run, and
    // without an end it would show it running for good.
    (void)::morvane::database::run_rows::mark_failed(params.message_id, held.error().message);
    services.emitter.emit(response_handler::agent_event::Error{params.message_id, held.error().message});
    return held;
  }
  (void)start_workflow_task(std::move(services), std::move(params));
  return {};
}

Result<void> run_agent_workflow(const shell::AppHandle& app, const std::string& window_label,
                                std::shared_ptr<providers::AppClient> app_client,
                                std::shared_ptr<tool_executor::ToolState> tool_state,
                                std::shared_ptr<live_tier::LiveTierState> live_tier, AgentWorkflowParams params) {
  return run_agent_workflow(
      orchestrator::app_services(app, window_label, std::move(app_client), std::move(tool_state), std::move(live_tier)),
      std::move(params));
}

Result<void> extend_agent_loops(const std::string& chat_id, std::uint32_t count,
                                const std::shared_ptr<tool_executor::ToolState>& state) {
  std::lock_guard lock(state->extensions->mutex);
  state->extensions->by_chat[chat_id] = count;
  return {};
}

} // namespace morvane::commands::agent

namespace morvane::commands::agent::workflow_launcher {

Result<void> hold_chat(const orchestrator::RunServices& services, const std::string& chat_id,
                       std::optional<providers::ChatHold>& hold) {
  if (!services.app_client)
    return {};
  auto chats = services.app_client->running_chats;
  auto place = chats->claim(chat_id);
  if (!place)
    return fail_text(std::string(kRunGoingText));
  hold.emplace(std::move(chats), *place);
  return {};
}

} // namespace morvane::commands::agent::workflow_launcher
