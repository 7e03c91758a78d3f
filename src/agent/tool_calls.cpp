#include "agent/tool_calls.hpp"

#include <fmt/format.h>

#include "agent/orchestrator_status.hpp"
#include "llm/tool_result_text.hpp"
#include "logging/log.hpp"
#include "tasks/task_record.hpp"
#include "tools/repair_json.hpp"
#include "json/write.hpp"

namespace morvane::commands::agent::orchestrator {

namespace {

constexpr std::string_view kTarget = "app_lib::commands::agent::orchestrator";
constexpr std::string_view kIrreparableArguments =
    R"({"error":"malformed arguments - original was not valid JSON and could not be repaired"})";

std::string text_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object())
    return {};
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool is_mcp_tool(const std::string& name) {
  return name.size() >= 5 && name.rfind("mcp__", 0) == 0;
}

std::optional<TurnEvent> turn_event_of(const std::string& name, const nlohmann::json& args) {
  if (name == "write_file" || name == "create_file")
    return TurnEvent::FileWrite;
  if (name == "run_terminal_command" && args.is_object()) {
    auto command = args.find("command");
    if (command != args.end() && command->is_string()) {
      const auto& text = command->get_ref<const std::string&>();
      for (const char* build : {"cargo check", "cargo test", "cargo build"})
        if (text.find(build) != std::string::npos)
          return TurnEvent::ToolChainComplete;
    }
  }
  return std::nullopt;
}

// The action of a task tool's update event; none for every other tool.
std::optional<std::string_view> task_action(const std::string& name) {
  static const std::pair<std::string_view, std::string_view> kActions[] = {
      {"create_task", "created"},
      {"update_task", "updated"},
      {"update_task_status", "status_changed"},
      {"delete_task", "deleted"},
      {"clear_tasks_by_status", "cleared_by_status"},
      {"export_tasks_to_markdown", "exported"},
  };
  for (const auto& [tool, action] : kActions)
    if (tool == name)
      return action;
  return std::nullopt;
}

bool carries_task(const std::string& name) {
  return name == "create_task" || name == "update_task" || name == "update_task_status" || name == "delete_task";
}

std::optional<nlohmann::ordered_json> task_of(const nlohmann::json& result) {
  if (!result.is_object() || result.contains("error"))
    return std::nullopt;
  auto task = json::read_value<tasks::Task>(result);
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
  logger::warn(kTarget, "[Orchestrator] Irreparable JSON args for tool '{}' ({} chars), replacing with placeholder",
               tool_name.empty() ? "unknown" : tool_name, text.size());
  return std::string(kIrreparableArguments);
}

nlohmann::json window_tool_calls(const std::vector<nlohmann::json>& calls) {
  nlohmann::json converted = nlohmann::json::array();
  for (const auto& call : calls) {
    const std::string name = text_member(call, "name");
    const nlohmann::json arguments = call.is_object() && call.contains("arguments") ? call["arguments"] : nullptr;
    converted.push_back({{"id", text_member(call, "id")},
                         {"type", "function"},
                         {"function", {{"name", name}, {"arguments", window_arguments(arguments, name)}}}});
  }
  return converted;
}

void execute_tool_calls(RunServices& services, RunState& run, const std::vector<nlohmann::json>& calls) {
  tool_executor::AgentToolContext context{run.params.workspace_path.value_or(""),
                                          run.params.workspace_profile_id.value_or(1), run.chat_id,
                                          services.tool_state};
  for (const auto& call : calls) {
    const std::string id = text_member(call, "id");
    const std::string name = text_member(call, "name");
    const nlohmann::json args = call.is_object() && call.contains("arguments") ? call["arguments"] : nullptr;

    const auto event = turn_event_of(name, args);
    if (event) {
      std::lock_guard lock(run.window->mutex);
      run.window->window->tag_newest_turn(*event);
    }
    services.emitter.emit(response_handler::agent_event::ToolCall{run.message_id, id, name, args});

    nlohmann::json execution_args = args;
    if ((name == "execute_command" || name == "execute_python" || name == "save_as") && execution_args.is_object())
      execution_args["call_id"] = id;

    // The call is registered under its id for the run's chat, so an abort of the chat stops it.
    const CancellationToken call_token = run.token.child();
    if (services.tool_state && !id.empty())
      services.tool_state->calls->insert(id, call_token, run.chat_id);
    nlohmann::json result;
    try {
      auto executed = services.tools->execute_tool_for_agent(context, name, execution_args, call_token);
      result = executed ? std::move(*executed) : nlohmann::json{{"error", executed.error().message}};
    } catch (const Cancelled&) {
      if (services.tool_state && !id.empty())
        services.tool_state->calls->remove(id, call_token);
      if (run.token.cancelled())
        throw;
      result = nlohmann::json{{"error", "Tool call was aborted"}};
    }
    if (services.tool_state && !id.empty())
      services.tool_state->calls->remove(id, call_token);

    services.emitter.emit(
        response_handler::agent_event::ToolResult{run.message_id, id, name, args, result, unwrap_tool_result(result)});

    if (auto action = task_action(name)) {
      std::optional<nlohmann::ordered_json> task = carries_task(name) ? task_of(result) : std::nullopt;
      services.app_emitter.emit(response_handler::agent_event::TaskUpdate{run.chat_id, std::string(*action), task});
    }

    std::string text = result.is_string()                        ? result.get<std::string>()
                       : result.is_object() && is_mcp_tool(name) ? extract_mcp_tool_result_text(result)
                                                                 : result.dump();
    std::string cut;
    {
      std::lock_guard lock(run.window->mutex);
      cut = run.window->window->truncate_tool_output(text);
      run.window->window->add_turn("tool", cut, event, std::nullopt, std::nullopt, id);
    }
    if (cut.size() < text.size())
      emit_status(services.emitter, run.message_id,
                  fmt::format("⚠️ Tool output for '{}' was truncated to fit context window (original: ~{} chars, "
                              "reduced: ~{} chars)",
                              name, text.size(), cut.size()));
    if (is_mcp_tool(name)) {
      const bool failed = (result.is_string() && result.get_ref<const std::string&>().rfind("[MCP ERROR]", 0) == 0) ||
                          (result.is_object() && result.contains("isError") && result["isError"].is_boolean() &&
                           result["isError"].get<bool>());
      if (failed)
        emit_status(services.emitter, run.message_id,
                    fmt::format("⚠️ MCP tool '{}' returned an error. Check the tool result for details.", name));
    }
  }
}

} // namespace morvane::commands::agent::orchestrator
