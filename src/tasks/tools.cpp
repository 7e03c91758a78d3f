// The task tools: the model's side of the task list, on the bodies the interface's commands run. The chat is always
// the run's own. An SSH workspace's path reaches the export as it is, which refuses it.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "llm/agent_event.hpp"
#include "tasks/task_export.hpp"
#include "tasks/task_operations.hpp"
#include "tasks/tool_args.hpp"
#include "tasks/tool_formatters.hpp"
#include "tasks/tool_rows.hpp"
#include "tools/tool_results.hpp"
#include "tools/tool_table.hpp"

namespace morvane::tasks {

namespace {

using commands::tasks::Task;
using commands::tool_executor::ToolContext;
namespace ops = commands::tasks;

commands::response_handler::EventEmitter events_of(const ToolContext& context) {
  return commands::response_handler::EventEmitter(context.app);
}

Result<Task> create_task_arm(const ToolContext& context, CreateTaskArgs args, const CancellationToken&) {
  return ops::create_task(context.chat_id, args.title, args.description, args.parent_id);
}

Result<Task> update_task_status_arm(const ToolContext&, UpdateTaskStatusArgs args, const CancellationToken&) {
  return ops::update_task_status(args.task_id, args.status, args.skip_reason);
}

Result<Task> update_task_arm(const ToolContext&, UpdateTaskArgs args, const CancellationToken&) {
  return ops::update_task(args.task_id, args.title, args.description);
}

Result<std::vector<Task>> get_tasks_arm(const ToolContext& context, GetTasksArgs, const CancellationToken&) {
  return ops::get_tasks(context.chat_id);
}

Result<commands::tool_executor::Done> delete_task_arm(const ToolContext&, TaskIdArgs args, const CancellationToken&) {
  return commands::tool_executor::success_marker(ops::delete_task(args.task_id));
}

Result<nlohmann::json> export_tasks_to_markdown_arm(const ToolContext& context, ExportTasksArgs args,
                                                    const CancellationToken&) {
  return ops::export_tasks_to_markdown(context.app, context.chat_id, context.workspace_path, args.clear_completed);
}

Result<nlohmann::json> clear_tasks_by_status_arm(const ToolContext& context, ClearTasksByStatusArgs args,
                                                 const CancellationToken&) {
  return ops::clear_tasks_by_status(events_of(context), context.chat_id, args.status);
}

} // namespace

void add_tools(commands::tool_executor::ToolTable& table) {
  namespace tf = commands::tool_formatter;
  using commands::tool_executor::Done;
  using commands::tool_executor::tool;
  using commands::tool_executor::ToolTraits;
  // The changed task goes back to the model as JSON, and to the interface's task-update event as the record.
  const auto changes = [](std::string_view action) { return ToolTraits{.task_action = action, .carries_task = true}; };
  table.add(tool<CreateTaskArgs, Task, &create_task_arm>("create_task", changes("created")).kept_as_json());
  table.add(tool<UpdateTaskStatusArgs, Task, &update_task_status_arm>("update_task_status", changes("status_changed"))
                .kept_as_json());
  table.add(tool<UpdateTaskArgs, Task, &update_task_arm>("update_task", changes("updated")).kept_as_json());
  table.add(tool<GetTasksArgs, std::vector<Task>, &get_tasks_arm>("get_tasks").rendered_by(&tf::format_tasks));
  table.add(tool<TaskIdArgs, Done, &delete_task_arm>("delete_task", changes("deleted"))
                .rendered_by(&commands::tool_executor::render_done));
  // Both bodies answer the interface's commands too, with the JSON objects they build.
  table.add(tool<ExportTasksArgs, &export_tasks_to_markdown_arm>("export_tasks_to_markdown",
                                                                 ToolTraits{.task_action = "exported"})
                .rendered_by(&tf::string_passthrough));
  table.add(tool<ClearTasksByStatusArgs, &clear_tasks_by_status_arm>("clear_tasks_by_status",
                                                                     ToolTraits{.task_action = "cleared_by_status"})
                .rendered_by(&tf::format_ack));
}

} // namespace morvane::tasks
