#pragma once

// One entry of a chat's task list, as the task commands and tools return it and the agent loop reads it back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "json/record.hpp"

namespace morvane::commands::tasks {

struct Task {
  std::string id;
  std::string chat_id;
  std::optional<std::string> parent_id;
  std::string title;
  std::optional<std::string> description;
  // "pending", "in_progress", "completed" or "skipped" by the task tools; the record itself takes any text.
  std::string status;
  std::int32_t order_index = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> completed_at;
  bool is_immune = false;
  std::optional<std::string> skip_reason;

  static constexpr std::string_view json_name = "Task";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{
        field("id", &Task::id),
        field("chatId", &Task::chat_id),
        field("parentId", &Task::parent_id),
        field("title", &Task::title),
        field("description", &Task::description),
        field("status", &Task::status),
        field("orderIndex", &Task::order_index),
        field("createdAt", &Task::created_at),
        field("updatedAt", &Task::updated_at),
        field("completedAt", &Task::completed_at),
        field("isImmune", &Task::is_immune),
        field("skipReason", &Task::skip_reason),
    };
  }
  friend bool operator==(const Task&, const Task&) = default;
};

} // namespace morvane::commands::tasks

// The reader is compiled once, in tasks/records.cpp.
namespace morvane::json {
template <class T> Result<T> read_value(const nlohmann::json& value);
extern template Result<commands::tasks::Task> read_value<commands::tasks::Task>(const nlohmann::json&);
} // namespace morvane::json
