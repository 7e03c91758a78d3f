#pragma once

// The argument of `queue_user_message`: a user message handed to a chat's running agent loop.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "json/record.hpp"

namespace morvane::commands::pending_queue {

struct QueueMessageParams {
  std::string chat_id;
  std::string text;
  std::optional<std::string> model;
  std::optional<std::string> service_tier;
  // Attached files, each kept as the interface sent it (`is_remote`, `mime_type`, `path`, `name`, `data`).
  std::optional<std::vector<nlohmann::json>> attachments;

  static constexpr std::string_view json_name = "QueueMessageParams";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{
        field("chatId", &QueueMessageParams::chat_id),
        field("text", &QueueMessageParams::text),
        field("model", &QueueMessageParams::model),
        field("serviceTier", &QueueMessageParams::service_tier),
        field("attachments", &QueueMessageParams::attachments),
    };
  }
};

} // namespace morvane::commands::pending_queue

// The readers are compiled once, in tasks/records.cpp.
namespace morvane::json {
template <class T> Result<T> read_value(const nlohmann::json& value);
extern template Result<commands::pending_queue::QueueMessageParams>
read_value<commands::pending_queue::QueueMessageParams>(const nlohmann::json&);
} // namespace morvane::json
