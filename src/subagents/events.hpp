/*
 * Ties each event's name to the members and JSON keys of its payload. A sender fills a record and
 * hands it to `app.emit`, as the spawn does once its rows are stored. `json_fields` pairs members
 * with keys through member pointers, so a member can be renamed freely while a changed key changes
 * what the interface receives. A new member stays out of the payload until it is listed there. The
 * group chat post has just a name here, because its payload is the stored `GroupChatMessage`
 * itself.
 */
#pragma once

// The events the sub-agent tools send the interface, as records: the interface's types of their payloads are
// generated from these.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/record.hpp"

namespace morvane::subagents {

// A child chat made and its first message stored; the interface starts its run.
struct SubAgentSpawned {
  static constexpr std::string_view event_name = "sub-agent-spawned";
  // The spawn fills this record by position, and several neighbours share a type. Reordering
  // members would still compile and send values under the wrong keys.
  std::string child_chat_id;
  std::string parent_chat_id;
  std::string group_chat_id;
  std::string title;
  // The full text of the child's first message: the sub-agent notice followed by the parent's
  // instruction, not the bare argument of the tool call.
  std::string initial_instruction;
  std::optional<std::string> workspace_profile_id;
  // This and the next two are the parent's state as read before the child's rows were written.
  std::optional<std::string> parent_last_interaction_id;
  std::optional<std::string> parent_current_leaf_id;
  std::optional<std::string> parent_model;
  std::string mode;
  // Absent when the child works directly in the parent's workspace.
  std::optional<std::string> worktree_path;

  static constexpr std::string_view json_name = "SubAgentSpawned";
  static auto json_fields() {
    using morvane::json::field;
    using S = SubAgentSpawned;
    return std::tuple{field("childChatId", &S::child_chat_id),
                      field("parentChatId", &S::parent_chat_id),
                      field("groupChatId", &S::group_chat_id),
                      field("title", &S::title),
                      field("initialInstruction", &S::initial_instruction),
                      field("workspaceProfileId", &S::workspace_profile_id),
                      field("parentLastInteractionId", &S::parent_last_interaction_id),
                      field("parentCurrentLeafId", &S::parent_current_leaf_id),
                      field("parentModel", &S::parent_model),
                      field("mode", &S::mode),
                      field("worktreePath", &S::worktree_path)};
  }
};

// The question whether a child chat may be deleted, answered through "confirm_mcp_removal".
struct SubAgentDeleteQuestion {
  static constexpr std::string_view event_name = "sub-agent-delete-confirmation";
  std::string request_id;
  std::string child_chat_id;
  std::string title;
  std::string parent_chat_id;
  std::int64_t message_count = 0;

  static constexpr std::string_view json_name = "SubAgentDeleteQuestion";
  static auto json_fields() {
    using morvane::json::field;
    using S = SubAgentDeleteQuestion;
    return std::tuple{field("requestId", &S::request_id), field("childChatId", &S::child_chat_id),
                      field("title", &S::title), field("parentChatId", &S::parent_chat_id),
                      field("messageCount", &S::message_count)};
  }
};

// Names the parent beside the child, so a receiver need not look up a deleted chat to learn whose
// child it was.
struct SubAgentDeleted {
  static constexpr std::string_view event_name = "sub-agent-deleted";
  std::string child_chat_id;
  std::string parent_chat_id;

  static constexpr std::string_view json_name = "SubAgentDeleted";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("childChatId", &SubAgentDeleted::child_chat_id),
                      field("parentChatId", &SubAgentDeleted::parent_chat_id)};
  }
};

// A child chat to run again with a new instruction; the interface starts the run.
struct SubAgentResume {
  static constexpr std::string_view event_name = "sub-agent-resume";
  std::string child_chat_id;
  std::string instruction;

  static constexpr std::string_view json_name = "SubAgentResume";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("childChatId", &SubAgentResume::child_chat_id),
                      field("instruction", &SubAgentResume::instruction)};
  }
};

// A bare name without a record: the payload is passed to `app.emit` as JSON beside it.
inline constexpr std::string_view kGroupChatMessageEvent = "group-chat-message";

} // namespace morvane::subagents
