#include "agent/tool_calls.hpp"
#include "agent/log_target.hpp"

#include <fmt/format.h>

#include "agent/completion.hpp"
#include "agent/orchestrator_status.hpp"
#include "llm/tool_result_text.hpp"
#include "logging/log.hpp"
#include "tasks/task_record.hpp"
#include "tools/repair_json.hpp"
#include "json/write.hpp"

namespace morvane::commands::agent::orchestrator {

namespace {

std::optional<TurnEvent> turn_event_of(const tool_executor::ToolTraits& traits, const nlohmann::json& args) {
  switch (traits.milestone ? traits.milestone(args) : tool_executor::Milestone::none) {
  case tool_executor::Milestone::file_write:
    return TurnEvent::FileWrite;
  case tool_executor::Milestone::tool_chain_complete:
    return TurnEvent::ToolChainComplete;
  case tool_executor::Milestone::none:
    break;
  }
  return std::nullopt;
}

// The task a tool answered, as the task-update event carries it; none when the tool answered something else.
std::optional<nlohmann::ordered_json> task_of(const tool_executor::ToolValue& result) {
  const tasks::Task* task = result.get<tasks::Task>();
  if (!task)
    return std::nullopt;
  return json::to_json(*task);
}

} // namespace

nlohmann::json call_arguments(const nlohmann::json& raw) {
  if (!raw.is_string())
    return raw;
  const auto& text = raw.get_ref<const std::string&>();
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_discarded())
    return parsed;
  auto repaired = tool_executor::detail::repair_to_value(text);
  return repaired ? *repaired : raw;
}

std::string window_arguments(const nlohmann::json& raw, const std::string& tool_name) {
  if (raw.is_null())
    return {};
  if (!raw.is_string())
    return raw.dump();
  const auto& text = raw.get_ref<const std::string&>();
  if (auto repaired = tool_executor::repair_json(text))
    return *repaired;
  logger::warn(kOrchestratorLogTarget,
               "[Orchestrator] Irreparable JSON args for tool '{}' ({} chars), replacing with placeholder",
               tool_name.empty() ? "unknown" : tool_name, text.size());
  return std::string(kIrreparableArguments);
}

nlohmann::json window_tool_calls(const std::vector<ToolCall>& calls) {
  nlohmann::json converted = nlohmann::json::array();
  for (const auto& call : calls)
    converted.push_back({{"id", call.id},
                         {"type", "function"},
                         {"function", {{"name", call.name}, {"arguments", window_arguments(call.args, call.name)}}}});
  return converted;
}

void execute_tool_calls(RunServices& services, const RunPlan& plan, const RunHandles& handles, RunState& run,
                        const std::vector<ToolCall>& calls) {
  const tool_executor::ToolContext context{services.app,
                                           plan.params.workspace_path.value_or(""),
                                           plan.params.workspace_profile_id.value_or(1),
                                           handles.chat_id,
                                           services.tool_state,
                                           handles.workspace};
  // The turn's text and its calls are stored before the first call starts and before the interface hears of any:
  // a program killed while a call runs keeps the sentence and the call the person watched (a command may have
  // changed the workspace), and the call without a result reads as stopped.
  save_steps(handles, run);
  for (const auto& call : calls) {
    const std::string& id = call.id;
    const std::string& name = call.name;
    // The one look-up of the call's name: what the loop does around the call comes from the row it found.
    const tool_executor::FoundTool tool = services.tools->find_tool(name);
    const tool_executor::ToolTraits& traits = tool.traits;
    const auto event = turn_event_of(traits, call.args);
    if (event)
      handles.window->tag_newest_turn(*event);
    services.emitter.emit(response_handler::agent_event::ToolCall{handles.message_id, id, name, call.args});

    ToolCall execution = call;
    if (traits.needs_call_id && execution.args.is_object())
      execution.args["call_id"] = id;

    // The call is registered under its id for the run's chat, so an abort of the chat stops it.
    const CancellationToken call_token = handles.token.child();
    if (services.tool_state && !id.empty())
      services.tool_state->calls->insert(id, call_token, handles.chat_id);
    nlohmann::json result;
    // The tool's own value; null when the call failed.
    tool_executor::ToolValue value;
    bool call_failed = false;
    bool tool_error = false;
    const auto started = std::chrono::steady_clock::now();
    try {
      auto executed = services.tools->execute_tool_for_agent(context, tool, execution, call_token);
      call_failed = !executed;
      if (executed) {
        result = std::move(executed->value);
        tool_error = executed->is_error;
        value = std::move(executed->result);
      } else {
        result = nlohmann::json{{"error", executed.error().message}};
      }
    } catch (const Cancelled&) {
      if (services.tool_state && !id.empty())
        services.tool_state->calls->remove(id, call_token);
      if (handles.token.cancelled() && stopped_by_user(handles)) {
        // Stopped with the answer: the call is stored with a result that says so before it is shown, so it never
        // reads as done, live or after a reload.
        const std::string stopped = stopped_call_result(std::chrono::steady_clock::now() - started);
        handles.window->add_tool_result(stopped, event, id);
        save_stopped_answer(services, handles, run);
        services.emitter.emit(
            response_handler::agent_event::ToolResult{handles.message_id, id, name, call.args, stopped, stopped});
        throw;
      }
      if (handles.token.cancelled())
        throw;
      call_failed = true;
      result = nlohmann::json{{"error", "Tool call was aborted"}};
    }
    if (services.tool_state && !id.empty())
      services.tool_state->calls->remove(id, call_token);

    // A call that failed before the tool answered (an unknown server, a refusal, a time-out, an abort) has no
    // MCP result to read: the model gets the error object itself, as for any other tool.
    std::string text = result.is_string()                                 ? result.get<std::string>()
                       : result.is_object() && traits.mcp && !call_failed ? extract_mcp_tool_result_text(result)
                                                                          : result.dump();
    std::string cut = handles.window->add_tool_result(text, event, id);
    // The call and its result are stored before the interface hears of them: what the user saw is what a restart
    // shows, however soon after the program is killed.
    save_steps(handles, run);

    services.emitter.emit(response_handler::agent_event::ToolResult{handles.message_id, id, name, call.args, result,
                                                                    unwrap_tool_result(result)});

    if (traits.task_action) {
      std::optional<nlohmann::ordered_json> task = traits.carries_task ? task_of(value) : std::nullopt;
      services.app_emitter.emit(
          response_handler::agent_event::TaskUpdate{handles.chat_id, std::string(*traits.task_action), task});
    }

    if (cut.size() < text.size())
      emit_status(services.emitter, handles.message_id,
                  fmt::format("⚠️ Tool output for '{}' was truncated to fit context window (original: ~{} chars, "
                              "reduced: ~{} chars)",
                              name, text.size(), cut.size()));
    if (traits.mcp && tool_error)
      emit_status(services.emitter, handles.message_id,
                  fmt::format("⚠️ MCP tool '{}' returned an error. Check the tool result for details.", name));
  }
}

} // namespace morvane::commands::agent::orchestrator
