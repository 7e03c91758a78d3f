#pragma once

// The argument records of the sub-agent and group-chat tools, read leniently (tools/lenient_args.hpp): a key is looked
// up under its first name, and under its second only when the first is absent; a value of another kind is absent.
// The tools refuse a missing id or text themselves, naming the key.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/record.hpp"

namespace morvane::subagents {

// `sub_agent_list` and `check_sub_agent_status`: no arguments (any given are ignored).
struct SubAgentListArgs {
  static constexpr std::string_view json_name = "SubAgentListArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() { return std::tuple{}; }
};

// `sub_agent_abort`, `sub_agent_delete` and `sub_agent_result`.
struct ChildChatArgs {
  std::optional<std::string> child_chat_id;

  static constexpr std::string_view json_name = "ChildChatArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("child_chat_id", &ChildChatArgs::child_chat_id).alias("childChatId")};
  }
};

struct SubAgentResumeArgs {
  std::optional<std::string> child_chat_id;
  std::optional<std::string> instruction;

  static constexpr std::string_view json_name = "SubAgentResumeArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("child_chat_id", &SubAgentResumeArgs::child_chat_id).alias("childChatId"),
                      field("instruction", &SubAgentResumeArgs::instruction)};
  }
};

struct SubAgentWaitArgs {
  std::optional<std::string> child_chat_id;
  std::optional<double> timeout_secs;

  static constexpr std::string_view json_name = "SubAgentWaitArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("child_chat_id", &SubAgentWaitArgs::child_chat_id).alias("childChatId"),
                      field("timeout_secs", &SubAgentWaitArgs::timeout_secs).alias("timeoutSecs")};
  }
};

// `sub_agent_get_messages`.
struct GroupMessagesArgs {
  std::optional<std::string> group_id;

  static constexpr std::string_view json_name = "GroupMessagesArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("groupId", &GroupMessagesArgs::group_id).alias("group_id")};
  }
};

struct PostGroupMessageArgs {
  std::optional<std::string> group_id;
  std::optional<std::string> message;

  static constexpr std::string_view json_name = "PostGroupMessageArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("groupId", &PostGroupMessageArgs::group_id).alias("group_id"),
                      field("message", &PostGroupMessageArgs::message)};
  }
};

} // namespace morvane::subagents
