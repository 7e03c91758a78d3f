// Result formatters of the sub-agent tools.

#include <fmt/format.h>

#include "subagents/tool_formatters.hpp"
#include "tools/tool_formatter_read.hpp"

namespace morvane::commands::tool_formatter {

using namespace detail;

namespace {

std::string_view wait_icon(std::string_view status) {
  if (status == "errored")
    return "✗";
  if (status == "completed")
    return "✓";
  if (status == "timed_out")
    return "⏱";
  return "•";
}

// Appends `line` filled with the member when it is a string.
void append_if_string(std::string& text, fmt::format_string<std::string_view> line, const json* value) {
  if (const auto member_text = as_string(value))
    fmt::format_to(std::back_inserter(text), line, std::string_view(*member_text));
}

} // namespace

Formatted format_sub_agent_spawn(const json& value) {
  if (!value.is_object())
    return std::nullopt;
  const auto message = as_string(member(value, "message"));
  if (is_false(member(value, "success")) && message)
    return std::string(*message);
  std::string text = "Sub-agent spawned successfully.\n";
  append_if_string(text, "  Chat ID: {}\n", member(value, "chatId"));
  // The spawn itself answers "child_chat_id" and "group_chat_id": the ids the model needs for its next calls.
  append_if_string(text, "  Child Chat ID: {}\n", member_or(value, "childChatId", "child_chat_id"));
  append_if_string(text, "  Group ID: {}\n", member_or(value, "groupId", "group_chat_id"));
  append_if_string(text, "  Title: {}\n", member(value, "title"));
  append_if_string(text, "  Branch: {}\n", member(value, "branchName"));
  append_if_string(text, "  Mode: {}\n", member(value, "mode"));
  return trimmed(std::move(text));
}

Formatted format_sub_agent_list(const json& value) {
  const json* agents = member_or(value, "subAgents", "sub_agents");
  if (!agents || !agents->is_array())
    return std::nullopt;
  if (agents->empty())
    return "No sub-agents found.";
  std::string text = fmt::format("Sub-agents ({}):\n", agents->size());
  for (const json& agent : *agents) {
    fmt::format_to(std::back_inserter(text), "  {} {} ({}) — {} msg(s), status: {}",
                   is_true(member(agent, "isRunning")) ? "▶" : "■", string_or(member(agent, "title"), "?"),
                   string_or(member(agent, "chatId"), "?"), as_count(member(agent, "messageCount")),
                   string_or(member(agent, "status"), "?"));
    append_if_string(text, ", branch: {}", member(agent, "branchName"));
    text += '\n';
  }
  return trimmed(std::move(text));
}

Formatted format_sub_agent_wait(const json& value) {
  if (!value.is_object())
    return std::nullopt;
  const std::string_view status = string_or(member(value, "status"), "?");
  // The wait answers the child's status record, which names the child under "id".
  std::string text =
      fmt::format("{} Sub-agent '{}' ({}) — {}\n  Messages: {} | Commits: {}", wait_icon(status),
                  string_or(member(value, "title"), "?"), string_or(member_or(value, "chatId", "id"), "?"), status,
                  as_count(member(value, "messageCount")), as_count(member(value, "commitCount")));
  append_if_string(text, " | Branch: {}", member(value, "branchName"));
  return text;
}

Formatted format_sub_agent_result(const json& value) {
  if (!value.is_object())
    return std::nullopt;
  std::string text;
  if (const auto content = as_string(member(value, "content"))) {
    text = fmt::format("Sub-agent result:\n{}", *content);
  } else if (const auto message = as_string(member(value, "message"))) {
    text = *message;
  } else if (const auto plain = as_string(member(value, "text"))) {
    text = *plain;
  } else if (const auto summary = as_string(member(value, "summary"))) {
    text = *summary;
  } else {
    append_if_string(text, "Chat ID: {}\n", member(value, "chatId"));
    append_if_string(text, "Status: {}\n", member(value, "status"));
    if (const auto commits = as_exact_count(member(value, "commitCount")))
      fmt::format_to(std::back_inserter(text), "Commits: {}\n", *commits);
    append_if_string(text, "\n{}", member(value, "aiMessage"));
  }
  if (text.empty())
    return std::nullopt;
  return trimmed(std::move(text));
}

Formatted format_sub_agent_status(const json& value) {
  if (!value.is_object())
    return std::nullopt;
  if (!is_true(member(value, "isSubAgent")))
    return "Not a sub-agent (running as parent).";
  std::string text = "Sub-agent status:\n";
  append_if_string(text, "  Chat ID: {}\n", member(value, "chatId"));
  append_if_string(text, "  Parent: {}\n", member(value, "parentChatId"));
  append_if_string(text, "  Branch: {}\n", member(value, "branchName"));
  append_if_string(text, "  Worktree: {}\n", member(value, "worktreePath"));
  return trimmed(std::move(text));
}

} // namespace morvane::commands::tool_formatter
