#pragma once

// The arguments of `send_message` and `edit_message`, which add a user message and its AI placeholder to a chat.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "json/record.hpp"

namespace morvane::commands::message_tree {

struct SendMessageParams {
  std::string chat_id;
  // May be empty.
  std::string text;
  // Attached files, each kept as the interface sent it; stored with the user message under "uiFiles".
  std::optional<std::vector<nlohmann::json>> attachments;
  // Set: the new user message becomes a sibling of this one instead of a child of the current leaf.
  std::optional<std::string> edit_message_id;
  // Exactly "overwrite" soft-deletes the edited message's subtree; anything else keeps it as a side branch.
  std::optional<std::string> edit_mode;
  std::optional<std::string> model;
  std::optional<std::string> service_tier;
  std::optional<std::string> previous_interaction_id;
  std::optional<bool> is_task_nag;

  static constexpr std::string_view json_name = "SendMessageParams";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{
        field("chatId", &SendMessageParams::chat_id),
        field("text", &SendMessageParams::text),
        field("attachments", &SendMessageParams::attachments),
        field("editMessageId", &SendMessageParams::edit_message_id),
        field("editMode", &SendMessageParams::edit_mode),
        field("model", &SendMessageParams::model),
        field("serviceTier", &SendMessageParams::service_tier),
        field("previousInteractionId", &SendMessageParams::previous_interaction_id),
        field("isTaskNag", &SendMessageParams::is_task_nag),
    };
  }
};

struct EditMessageParams {
  std::string chat_id;
  std::string message_id;
  std::string text;
  // Exactly "overwrite" soft-deletes the old message's subtree; anything else keeps it.
  std::string mode;
  std::optional<std::string> model;
  std::optional<std::string> service_tier;
  std::optional<std::string> previous_interaction_id;

  static constexpr std::string_view json_name = "EditMessageParams";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{
        field("chatId", &EditMessageParams::chat_id),
        field("messageId", &EditMessageParams::message_id),
        field("text", &EditMessageParams::text),
        field("mode", &EditMessageParams::mode),
        field("model", &EditMessageParams::model),
        field("serviceTier", &EditMessageParams::service_tier),
        field("previousInteractionId", &EditMessageParams::previous_interaction_id),
    };
  }
};

} // namespace morvane::commands::message_tree

// The readers are compiled once, in tree/records.cpp.
namespace morvane::json {
template <class T> Result<T> read_value(const nlohmann::json& value);
extern template Result<commands::message_tree::SendMessageParams>
read_value<commands::message_tree::SendMessageParams>(const nlohmann::json&);
extern template Result<commands::message_tree::EditMessageParams>
read_value<commands::message_tree::EditMessageParams>(const nlohmann::json&);
} // namespace morvane::json
