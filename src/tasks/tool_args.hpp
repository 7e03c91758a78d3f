/*
 * Maps the JSON arguments of the task tools onto plain structs. In each, json_fields ties the JSON
 * keys to the members. The tool functions receive a filled struct by value and pass its members to
 * the task operations. The chat id comes from the run's context, which is why no struct here has a
 * field for it.
 */
#pragma once

// The argument records of the task tools, read leniently (tools/lenient_args.hpp): nothing is refused here, a
// missing text is the empty text and a value of another kind is absent; the task operations judge what they get.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/record.hpp"

namespace morvane::tasks {

// An absent parent and an empty one must stay distinct: create_task may put the first under the
// immune task but makes the second a root.
struct CreateTaskArgs {
  std::string title;
  std::optional<std::string> description;
  std::optional<std::string> parent_id;

  static constexpr std::string_view json_name = "CreateTaskArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() {
    using morvane::json::field;
    // The key is "parent_id" here, while the `Task` record is written with "parentId".
    return std::tuple{field("title", &CreateTaskArgs::title), field("description", &CreateTaskArgs::description),
                      field("parent_id", &CreateTaskArgs::parent_id)};
  }
};

struct UpdateTaskStatusArgs {
  std::string task_id;
  std::string status;
  // Stays optional because other statuses need no reason; update_task_status refuses "skipped"
  // when it is absent or blank.
  std::optional<std::string> skip_reason;

  static constexpr std::string_view json_name = "UpdateTaskStatusArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("task_id", &UpdateTaskStatusArgs::task_id), field("status", &UpdateTaskStatusArgs::status),
                      field("skip_reason", &UpdateTaskStatusArgs::skip_reason)};
  }
};

// An absent member leaves the stored value alone, while an empty text replaces it. With only a
// title given, update_task does not touch the description.
struct UpdateTaskArgs {
  std::string task_id;
  std::optional<std::string> title;
  std::optional<std::string> description;

  static constexpr std::string_view json_name = "UpdateTaskArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("task_id", &UpdateTaskArgs::task_id), field("title", &UpdateTaskArgs::title),
                      field("description", &UpdateTaskArgs::description)};
  }
};

// The tool takes no arguments (any given are ignored).
struct GetTasksArgs {
  static constexpr std::string_view json_name = "GetTasksArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() { return std::tuple{}; }
};

// `delete_task`.
struct TaskIdArgs {
  std::string task_id;

  static constexpr std::string_view json_name = "TaskIdArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("task_id", &TaskIdArgs::task_id)};
  }
};

struct ExportTasksArgs {
  // Passed on as it is, so what an absent flag means is settled in the export and not here.
  std::optional<bool> clear_completed;

  static constexpr std::string_view json_name = "ExportTasksArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("clear_completed", &ExportTasksArgs::clear_completed)};
  }
};

// One text holds several statuses, such as "completed,skipped", and clear_tasks_by_status splits
// it. A missing status arrives empty, yields no piece and is refused there.
struct ClearTasksByStatusArgs {
  std::string status;

  static constexpr std::string_view json_name = "ClearTasksByStatusArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("status", &ClearTasksByStatusArgs::status)};
  }
};

} // namespace morvane::tasks
