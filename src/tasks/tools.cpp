// The task tools: the model's side of the task list, on the bodies the interface's commands run. Arguments are
// read key by key and never refused here: a missing text is the empty text, a value of another kind is absent.
// The chat is always the run's own. An SSH workspace's path reaches the export as it is, which refuses it.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "llm/agent_event.hpp"
#include "tasks/task_export.hpp"
#include "tasks/task_operations.hpp"
#include "tasks/tool_rows.hpp"
#include "tools/tool_results.hpp"
#include "tools/tool_table.hpp"

namespace morvane::tasks {

namespace {

using commands::tool_executor::to_result;
using commands::tool_executor::ToolContext;
namespace ops = commands::tasks;

const nlohmann::json* member(const nlohmann::json& args, const char* key) {
  if (!args.is_object())
    return nullptr;
  auto found = args.find(key);
  return found == args.end() ? nullptr : &*found;
}

std::optional<std::string> optional_text(const nlohmann::json& args, const char* key) {
  const auto* value = member(args, key);
  return value && value->is_string() ? std::optional<std::string>(value->get<std::string>()) : std::nullopt;
}

std::string text(const nlohmann::json& args, const char* key) {
  return optional_text(args, key).value_or("");
}

std::optional<bool> flag(const nlohmann::json& args, const char* key) {
  const auto* value = member(args, key);
  return value && value->is_boolean() ? std::optional<bool>(value->get<bool>()) : std::nullopt;
}

commands::response_handler::EventEmitter events_of(const ToolContext& context) {
  return commands::response_handler::EventEmitter(context.app);
}

Result<nlohmann::json> create_task_arm(const ToolContext& context, const nlohmann::json& args,
                                       const CancellationToken&) {
  return to_result(ops::create_task(context.chat_id, text(args, "title"), optional_text(args, "description"),
                                    optional_text(args, "parent_id")));
}

Result<nlohmann::json> update_task_status_arm(const ToolContext&, const nlohmann::json& args,
                                              const CancellationToken&) {
  return to_result(
      ops::update_task_status(text(args, "task_id"), text(args, "status"), optional_text(args, "skip_reason")));
}

Result<nlohmann::json> update_task_arm(const ToolContext&, const nlohmann::json& args, const CancellationToken&) {
  return to_result(
      ops::update_task(text(args, "task_id"), optional_text(args, "title"), optional_text(args, "description")));
}

Result<nlohmann::json> get_tasks_arm(const ToolContext& context, const nlohmann::json&, const CancellationToken&) {
  return to_result(ops::get_tasks(context.chat_id));
}

Result<nlohmann::json> delete_task_arm(const ToolContext&, const nlohmann::json& args, const CancellationToken&) {
  return commands::tool_executor::success_marker(ops::delete_task(text(args, "task_id")));
}

Result<nlohmann::json> export_tasks_to_markdown_arm(const ToolContext& context, const nlohmann::json& args,
                                                    const CancellationToken&) {
  return ops::export_tasks_to_markdown(context.app, context.chat_id, context.workspace_path,
                                       flag(args, "clear_completed"));
}

Result<nlohmann::json> clear_tasks_by_status_arm(const ToolContext& context, const nlohmann::json& args,
                                                 const CancellationToken&) {
  return ops::clear_tasks_by_status(events_of(context), context.chat_id, text(args, "status"));
}

} // namespace

void add_tools(commands::tool_executor::ToolTable& table) {
  using commands::tool_executor::raw_tool;
  using commands::tool_executor::ToolTraits;
  table.add(raw_tool<&create_task_arm>("create_task", ToolTraits{.task_action = "created", .carries_task = true}));
  table.add(raw_tool<&update_task_status_arm>("update_task_status",
                                              ToolTraits{.task_action = "status_changed", .carries_task = true}));
  table.add(raw_tool<&update_task_arm>("update_task", ToolTraits{.task_action = "updated", .carries_task = true}));
  table.add(raw_tool<&get_tasks_arm>("get_tasks"));
  table.add(raw_tool<&delete_task_arm>("delete_task", ToolTraits{.task_action = "deleted", .carries_task = true}));
  table.add(raw_tool<&export_tasks_to_markdown_arm>("export_tasks_to_markdown", ToolTraits{.task_action = "exported"}));
  table.add(
      raw_tool<&clear_tasks_by_status_arm>("clear_tasks_by_status", ToolTraits{.task_action = "cleared_by_status"}));
}

} // namespace morvane::tasks
