#pragma once

// A chat and the messages of its tree as they cross the command boundary: sent by the interface (`put_chat`,
// `put_message`) and sent back in chat and message lists.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/stored_part.hpp"
#include "json/record.hpp"

namespace morvane::commands::database {

// One node of a chat's message tree. Only the keys the tree and the storage layer need are fields; everything
// else the message carries (text, parts, thoughts, usage, ...) stays untouched in `data`, written after the fields
// in ascending key order.
struct Message {
  std::string id;
  std::string role;
  std::optional<std::string> parent_id;
  // Any JSON value, null included: the core's own messages carry Unix milliseconds, the interface may send more.
  nlohmann::json timestamp;
  std::optional<std::string> status;
  std::optional<std::string> model;
  // Flags kept as integers (0 or 1): booleans are refused, and older rows were written with numbers.
  std::int32_t is_deleted = 0;
  std::int32_t is_summary = 0;
  std::map<std::string, nlohmann::json> data;

  static constexpr std::string_view json_name = "Message";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{
        field("id", &Message::id),
        field("role", &Message::role),
        field("parentId", &Message::parent_id).alias("parent_id"),
        field("timestamp", &Message::timestamp),
        field("status", &Message::status),
        field("model", &Message::model),
        field("is_deleted", &Message::is_deleted).alias("isDeleted").defaulted(),
        field("isSummary", &Message::is_summary).alias("is_summary").defaulted(),
        morvane::json::remainder_known_as<::morvane::database::MessageMembers>(&Message::data),
    };
  }
  friend bool operator==(const Message&, const Message&) = default;
};

// One conversation with its settings and, when loaded, its live and soft-deleted messages.
struct Chat {
  std::string id;
  std::string title;
  std::optional<std::string> current_leaf_id;
  std::optional<std::string> last_interaction_id;
  std::int64_t updated_at = 0;
  std::optional<std::string> active_cache_name;
  // Whatever the interface put there (text or number), written back unchanged; null reads as absent.
  std::optional<nlohmann::json> workspace_profile_id;
  std::optional<std::int64_t> message_count;
  std::optional<bool> task_nag_enabled;
  std::optional<std::string> agent_mode;
  std::optional<std::string> parent_chat_id;
  std::vector<Message> messages;
  std::vector<Message> deleted_messages;
  std::optional<std::string> selected_provider;
  std::optional<std::string> selected_model;

  static constexpr std::string_view json_name = "Chat";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{
        field("id", &Chat::id),
        field("title", &Chat::title),
        field("currentLeafId", &Chat::current_leaf_id),
        field("lastInteractionId", &Chat::last_interaction_id),
        field("updatedAt", &Chat::updated_at),
        field("activeCacheName", &Chat::active_cache_name),
        field("workspaceProfileId", &Chat::workspace_profile_id),
        field("messageCount", &Chat::message_count).skip_if_absent(),
        field("taskNagEnabled", &Chat::task_nag_enabled).skip_if_absent(),
        field("agentMode", &Chat::agent_mode).skip_if_absent(),
        field("parentChatId", &Chat::parent_chat_id).skip_if_absent(),
        field("messages", &Chat::messages).defaulted(),
        field("deletedMessages", &Chat::deleted_messages).defaulted(),
        field("selectedProvider", &Chat::selected_provider).skip_if_absent(),
        field("selectedModel", &Chat::selected_model).skip_if_absent(),
    };
  }
  friend bool operator==(const Chat&, const Chat&) = default;
};

// What only the page knows of a finished answer, added to the answer the core stored: how long it thought, the usage,
// interaction id and cost of its end, and its requests' diagnostics (each step's chunks, request, headers and
// timing, which are moved to their table as a whole save moves them). Absent members leave the stored ones as they
// are. The answer's text, steps, thoughts, text boundaries and status are the core's alone and are not among them.
struct AnswerAdditions {
  std::optional<double> thinking_ms;
  std::optional<nlohmann::json> usage;
  std::optional<std::string> interaction_id;
  std::optional<double> request_cost_usd;
  std::optional<std::vector<nlohmann::json>> diagnostics;
  // The chat's provider and model as the run used them, kept with the chat.
  std::optional<std::string> selected_provider;
  std::optional<std::string> selected_model;

  static constexpr std::string_view json_name = "AnswerAdditions";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("thinkingMs", &AnswerAdditions::thinking_ms).skip_if_absent(),
                      field("usage", &AnswerAdditions::usage).skip_if_absent(),
                      field("interactionId", &AnswerAdditions::interaction_id).skip_if_absent(),
                      field("request_cost_usd", &AnswerAdditions::request_cost_usd).skip_if_absent(),
                      field("diagnostics", &AnswerAdditions::diagnostics).skip_if_absent(),
                      field("selectedProvider", &AnswerAdditions::selected_provider).skip_if_absent(),
                      field("selectedModel", &AnswerAdditions::selected_model).skip_if_absent()};
  }
};

// "chat-list-changed": a chat was stored, renamed or deleted, or every chat cleared, by whichever window or browser.
// Every window and remote browser reads its chat list again, and leaves a chat that was deleted. `change` is "saved",
// "renamed", "deleted" or "cleared"; `chatId` names the chat, null for "cleared" and for a chat saved from its text.
struct ChatListChanged {
  static constexpr std::string_view event_name = "chat-list-changed";
  std::string change;
  std::optional<std::string> chat_id;

  static constexpr std::string_view json_name = "ChatListChanged";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("change", &ChatListChanged::change), field("chatId", &ChatListChanged::chat_id)};
  }
};

} // namespace morvane::commands::database
