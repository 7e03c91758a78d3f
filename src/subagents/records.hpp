#pragma once

// What the sub-agent operations answer: the commands show these records as JSON, the tools render them for the
// model (tool_formatters.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "storage/chat_records.hpp"
#include "json/record.hpp"

namespace morvane::commands::sub_agent {

// A spawned child: the ids the parent needs for its next calls.
struct SpawnedSubAgent {
  bool success = true;
  std::string child_chat_id;
  std::string group_chat_id;
  std::string message;

  static constexpr std::string_view json_name = "SpawnedSubAgent";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{
        field("success", &SpawnedSubAgent::success), field("child_chat_id", &SpawnedSubAgent::child_chat_id),
        field("group_chat_id", &SpawnedSubAgent::group_chat_id), field("message", &SpawnedSubAgent::message)};
  }
};

// A sub-agent as the listing shows it: its chat record with its worktree, the worktree's git counts and the status
// of its newest model message.
struct SubAgentStatus : commands::database::Chat {
  std::string worktree_path;
  std::string branch_name;
  std::uint64_t uncommitted_files = 0;
  std::uint64_t commit_count = 0;
  bool is_running = false;
  std::optional<std::string> last_status;

  static constexpr std::string_view json_name = "SubAgentStatus";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple_cat(commands::database::Chat::json_fields(),
                          std::tuple{field("worktreePath", &SubAgentStatus::worktree_path),
                                     field("branchName", &SubAgentStatus::branch_name),
                                     field("uncommittedFiles", &SubAgentStatus::uncommitted_files),
                                     field("commitCount", &SubAgentStatus::commit_count),
                                     field("isRunning", &SubAgentStatus::is_running),
                                     field("lastStatus", &SubAgentStatus::last_status)});
  }
};

// The end of a wait: the child's record and how the wait ended, "completed", "errored" or "timed_out".
struct WaitedSubAgent : SubAgentStatus {
  bool success = true;
  std::string status;

  static constexpr std::string_view json_name = "WaitedSubAgent";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple_cat(SubAgentStatus::json_fields(), std::tuple{field("success", &WaitedSubAgent::success),
                                                                    field("status", &WaitedSubAgent::status)});
  }
};

// One tool call of a sub-agent's answer: the tool and what it worked on.
struct ToolCallSummary {
  std::string name;
  std::string summary;

  static constexpr std::string_view json_name = "ToolCallSummary";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("name", &ToolCallSummary::name), field("summary", &ToolCallSummary::summary)};
  }
};

// A sub-agent's newest model message; without one, `success` false and the `message` saying so.
struct SubAgentResult {
  bool success = true;
  std::optional<std::string> message;
  std::optional<std::string> title;
  std::optional<std::string> message_id;
  std::optional<std::string> text;
  std::optional<std::string> status;
  std::optional<std::uint64_t> tool_call_count;
  std::optional<std::vector<ToolCallSummary>> tool_calls;

  static constexpr std::string_view json_name = "SubAgentResult";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("success", &SubAgentResult::success),
                      field("message", &SubAgentResult::message).skip_if_absent(),
                      field("title", &SubAgentResult::title).skip_if_absent(),
                      field("message_id", &SubAgentResult::message_id).skip_if_absent(),
                      field("text", &SubAgentResult::text).skip_if_absent(),
                      field("status", &SubAgentResult::status).skip_if_absent(),
                      field("tool_call_count", &SubAgentResult::tool_call_count).skip_if_absent(),
                      field("tool_calls", &SubAgentResult::tool_calls).skip_if_absent()};
  }
};

// Whether a chat is a sub-agent; for one, its parent, worktree folder and branch.
struct SubAgentCheck {
  bool is_sub_agent = false;
  std::optional<std::string> parent_chat_id;
  std::optional<std::string> chat_id;
  std::optional<std::string> worktree_path;
  std::optional<std::string> branch_name;

  static constexpr std::string_view json_name = "SubAgentCheck";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("isSubAgent", &SubAgentCheck::is_sub_agent),
                      field("parentChatId", &SubAgentCheck::parent_chat_id).skip_if_absent(),
                      field("chatId", &SubAgentCheck::chat_id).skip_if_absent(),
                      field("worktreePath", &SubAgentCheck::worktree_path).skip_if_absent(),
                      field("branchName", &SubAgentCheck::branch_name).skip_if_absent()};
  }
};

// The user's answer to a deletion: done (`success`), or refused (`cancelled`), with the user's comment.
struct SubAgentDeletion {
  bool success = false;
  std::optional<bool> cancelled;
  std::string child_chat_id;
  std::optional<std::string> comment;
  std::string message;

  static constexpr std::string_view json_name = "SubAgentDeletion";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("success", &SubAgentDeletion::success),
                      field("cancelled", &SubAgentDeletion::cancelled).skip_if_absent(),
                      field("child_chat_id", &SubAgentDeletion::child_chat_id),
                      field("comment", &SubAgentDeletion::comment), field("message", &SubAgentDeletion::message)};
  }
};

// A stored group post.
struct GroupPost {
  bool success = true;
  std::string message_id;
  std::string message;

  static constexpr std::string_view json_name = "GroupPost";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("success", &GroupPost::success), field("message_id", &GroupPost::message_id),
                      field("message", &GroupPost::message)};
  }
};

} // namespace morvane::commands::sub_agent
